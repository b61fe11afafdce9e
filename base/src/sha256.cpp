/*
 * Computes SHA-256 through OpenSSL's EVP interface, fed in pieces and returned as bytes or
 * lowercase hex. The object owns one context, which the constructor sets up and the destructor
 * frees. Finishing ends the computation and nothing here sets the context up again, so all updates
 * come first and only one finish call follows.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include "base/invariant.hpp"

namespace base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    base::invariant_failure("SHA-256 digest could not be initialised");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const char> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  Digest out{};
  for (std::size_t i = 0; i < out.size() && i < length; ++i) out[i] = digest[i];
  return out;
}

std::string Sha256::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  const Digest digest = finish();
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // The high four bits come first: 0xA7 gives "a7".
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string sha256_hex(std::span<const char> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

} // namespace base
