#pragma once
// SHA-256 through OpenSSL's EVP interface.
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace update::release {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const char> bytes);
  // 64 lower-case hexadecimal characters; the state is spent.
  std::string finish_hex();

private:
  evp_md_ctx_st* ctx_;
};

// The 64 lower-case hexadecimal characters of the digest of bytes.
std::string sha256_hex(std::span<const char> bytes);

} // namespace update::release
