// bench-deps: update-kit crypto
// Re-checking a saved 256 MiB installer (65536-byte reads through SHA-256)
// beside one SHA-256 call over the same bytes already in memory.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/release/download.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;

struct Installer {
  std::filesystem::path folder;
  std::string bytes;
  update::Download record;

  Installer() : bytes(kSize, '\0') {
    std::uint32_t x = 1;
    for (char& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrino-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::ofstream(folder / "installer", std::ios::binary) << bytes;
    record.size = kSize;
    record.sha256 = hex(bytes);
  }
  ~Installer() { std::filesystem::remove_all(folder); }

  static std::string hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }
};

Installer& installer() {
  static Installer instance;
  return instance;
}

void BM_VerifyInstaller(benchmark::State& state) {
  auto& inst = installer();
  for (auto _ : state) {
    if (!update::download::verify_installer(inst.folder / "installer", inst.record)) state.SkipWithError("not verified");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyInstaller)->Unit(benchmark::kMillisecond);

void BM_OneShotSha256InMemory(benchmark::State& state) {
  auto& inst = installer();
  for (auto _ : state) benchmark::DoNotOptimize(Installer::hex(inst.bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OneShotSha256InMemory)->Unit(benchmark::kMillisecond);

} // namespace
