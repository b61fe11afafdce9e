#pragma once
// SHA-256 through OpenSSL's EVP interface (libcrypto stays private to base:
// only the context type is named here).
#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace base {

class Sha256 {
public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const char> bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The 32 digest bytes; the state is spent.
  Digest finish();
  // 64 lower-case hexadecimal characters; the state is spent.
  std::string finish_hex();

private:
  evp_md_ctx_st* ctx_;
};

// The 64 lower-case hexadecimal characters of the digest of bytes.
std::string sha256_hex(std::span<const char> bytes);

} // namespace base
