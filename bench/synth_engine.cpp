// The default performance offline: six guitar-string tracks (no effect bus)
// playing a four-chord progression (C, G, Am, F), strummed low to high on
// every beat at 96 BPM for 60 s, rendered in 256-frame blocks through the
// checked engine render. Targets: every string sounding, under 2 % of the
// 5.33 ms callback (107 us) per block; offline, 200 times real time on one
// core.
// bench-deps: synth-engine synth-test-engine
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/callback_share.hpp"
#include "support/strummed_guitar.hpp"

namespace {

using namespace synth;

constexpr std::uint64_t kSeconds = 60;

SynthEngine guitar_engine() { return synth_test::guitar_string_engine(bench_support::kStrumRate, synth_test::kStandardOpenKeys); }

void BM_DefaultPerformance(benchmark::State& state) {
  const auto blocks = bench_support::strummed_performance(kSeconds);
  SynthEngine engine = guitar_engine();
  std::vector<float> left(bench_support::kStrumBlock), right(bench_support::kStrumBlock);
  StagedBlockRecord staged;
  std::size_t next = 0;
  std::uint64_t sounding = 0;
  std::uint64_t all_six = 0;
  for (auto _ : state) {
    engine.process_block_checked(left, right, blocks[next], staged);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    const std::uint64_t voices = engine.telemetry()->active_voices.load(std::memory_order_relaxed);
    sounding += voices;
    all_six += voices == 6;
    if (++next == blocks.size()) next = 0;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["sounding_strings"] = benchmark::Counter(static_cast<double>(sounding) / iterations);
  state.counters["all_six_share"] = benchmark::Counter(static_cast<double>(all_six) / iterations);
  bench_support::report_strum_speed(state);
  bench_support::report_callback_share(state, static_cast<double>(bench_support::kStrumBlock), static_cast<double>(bench_support::kStrumRate));
}
BENCHMARK(BM_DefaultPerformance)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
