// bench-deps: base update-kit
// Re-checking a saved 256 MiB installer (65536-byte reads through SHA-256)
// beside one SHA-256 call over the same bytes already in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/sha256.hpp"
#include "update/installer/download.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;

// The saved file, the same bytes in memory and the record verified against them. All three come
// from one fill, so size and hash match.
struct Installer {
  std::filesystem::path folder;
  std::string bytes;
  update::Download record;

  Installer() : bytes(kSize, '\0') {
    // The fixed start value gives the same bytes on every run. The top byte is taken because the
    // low bits of such a generator repeat quickly: the first x is 1015568748, which gives byte 60.
    std::uint32_t x = 1;
    for (char& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrino-bench-XXXXXX").string();
    // Replaces the X characters in place, so pattern then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    // The temporary stream closes at the end of this statement, so the file is flushed before it
    // is read.
    std::ofstream(folder / "installer", std::ios::binary) << bytes;
    record.size = kSize;
    record.sha256 = base::sha256_hex(bytes);
  }
  ~Installer() { std::filesystem::remove_all(folder); }
};

// Built on the first call and shared by both benchmarks, outside their timed loops.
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
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256_hex(inst.bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OneShotSha256InMemory)->Unit(benchmark::kMillisecond);

} // namespace
