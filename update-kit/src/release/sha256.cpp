/*
 * Computes a SHA-256 digest through OpenSSL's EVP interface and returns it as lowercase hex, from
 * bytes given in pieces or in one call. Feed the bytes first and finish last: the final step
 * closes the context for further updates.
 */
#include "update/release/sha256.hpp"

#include <openssl/evp.h>

#include "base/invariant.hpp"

namespace update::release {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    base::invariant_failure("SHA-256 digest could not be initialised");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const char> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0x0f gives "0f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::span<const char> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

} // namespace update::release
