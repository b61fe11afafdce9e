// The guitar with its effect chain offline: the six guitar-string tracks of
// the default performance (C, G, Am, F strummed on every beat at 96 BPM for
// 60 s) through the guitar track chain on the master bus (peak equalizer,
// compressor, stereo chorus, echo, plate reverb, linked bus dynamics, all at
// their defaults), rendered in 256-frame blocks through the checked engine
// render. `realtime_x` is seconds of audio per second of work on one core (a
// target of 60x, reported, not a gate).
// bench-deps: synth-engine synth-test-engine
#include <benchmark/benchmark.h>

#include <vector>

#include "support/guitar_chain.hpp"
#include "support/strummed_guitar.hpp"
#include "synth/engine/effects/handoff.hpp"

namespace {

using namespace synth;

void BM_GuitarWithEffectChain(benchmark::State& state) {
  const auto blocks = bench_support::strummed_performance(60);
  auto installed = install_insert_effects(
      synth_test::guitar_string_engine(bench_support::kStrumRate, synth_test::kStandardOpenKeys),
      EffectScene{{fx::EffectBus::master(), bench_support::guitar_track_chain()}});
  if (!installed) {
    state.SkipWithError(installed.error().display_text().c_str());
    return;
  }
  SynthEngine engine = std::move(*installed);
  std::vector<float> left(bench_support::kStrumBlock), right(bench_support::kStrumBlock);
  StagedBlockRecord staged;
  std::size_t next = 0;
  for (auto _ : state) {
    engine.process_block_checked(left, right, blocks[next], staged);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    if (++next == blocks.size()) next = 0;
  }
  bench_support::report_strum_speed(state);
}
BENCHMARK(BM_GuitarWithEffectChain)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
