// bench-deps: fx-core
// The true-peak limiter on a 256-frame stereo block of loud noise at
// 48 kHz: the target is under 3 % of the 5.33 ms callback, 160 µs a block.
// Both the AVX2 and the portable sums are measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fx/loudness/reconstruction.hpp"

namespace {

void run_true_peak(benchmark::State& state, bool portable) {
  fx::TruePeakLimiter limiter(48000.0f, {});
  limiter.force_portable_sums(portable);
  std::vector<float> left(256), right(256);
  std::uint32_t seed = 1;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return 4.0f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  };
  for (std::size_t i = 0; i < 256; ++i) {
    left[i] = noise();
    right[i] = noise();
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < 256; ++i) {
      const auto y = limiter.process_frame(left[i], right[i]);
      benchmark::DoNotOptimize(y);
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

void BM_TruePeakLimiterBlock(benchmark::State& state) { run_true_peak(state, false); }
void BM_TruePeakLimiterBlockPortable(benchmark::State& state) { run_true_peak(state, true); }

} // namespace

BENCHMARK(BM_TruePeakLimiterBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TruePeakLimiterBlockPortable)->Unit(benchmark::kMicrosecond);
