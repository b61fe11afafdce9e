// bench-deps: fx-core
// The effect graph runtime on a 256-frame stereo block at 48 kHz: (a) a
// guitar track chain at its defaults (input, equalizer, compressor, stereo
// chorus, echo, plate, linked bus dynamics; target under 533 µs a block,
// 10 % of the 5.33 ms callback), (b) one node of every kind in a chain, and
// each kind alone behind an input node (ns per frame per kind).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "fx/graph/runtime.hpp"
#include "fx/graph/setup.hpp"
#include "support/guitar_chain.hpp"

namespace {

using namespace fx;

constexpr float kGraphRate = 48000.0f;
constexpr std::size_t kGraphBlock = 256;

EffectNodeKind runnable(std::uint8_t n) {
  const auto tag = static_cast<EffectKind>(n);
  if (tag == EffectKind::echo) return EffectNodeKind::echo(2000.0f);
  if (tag == EffectKind::phaser) return EffectNodeKind::phaser(6);
  return EffectNodeKind::of(tag);
}

std::vector<float> tone() {
  std::vector<float> x(kGraphBlock);
  for (std::size_t n = 0; n < kGraphBlock; ++n) {
    x[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(n) / kGraphRate));
  }
  return x;
}

void run_graph(benchmark::State& state, const EffectGraphDocument& d) {
  auto prepared = fx_graph::prepare_runtime(d, kGraphRate);
  if (!prepared) {
    state.SkipWithError(prepared.error().display_text().c_str());
    return;
  }
  EffectGraphRuntime runtime = EffectGraphRuntime::construct(*prepared);
  const std::vector<float> x = tone();
  std::vector<float> left(kGraphBlock), right(kGraphBlock);
  for (auto _ : state) {
    for (std::size_t n = 0; n < kGraphBlock; ++n) {
      left[n] = x[n];
      right[n] = -x[n];
    }
    runtime.process(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kGraphBlock,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GuitarTrackChain(benchmark::State& state) {
  run_graph(state, bench_support::guitar_track_chain());
}
BENCHMARK(BM_GuitarTrackChain)->Unit(benchmark::kMicrosecond);

void BM_EveryKindChain(benchmark::State& state) {
  std::vector<EffectNodeKind> kinds;
  for (std::uint8_t n = 1; n < kEffectKindCount; ++n) kinds.push_back(runnable(n));
  run_graph(state, bench_support::effect_chain(kinds));
}
BENCHMARK(BM_EveryKindChain)->Unit(benchmark::kMicrosecond);

void BM_OneKind(benchmark::State& state) {
  const auto n = static_cast<std::uint8_t>(state.range(0));
  state.SetLabel(std::string(kind_name(static_cast<EffectKind>(n))));
  run_graph(state, bench_support::effect_chain({runnable(n)}));
}
BENCHMARK(BM_OneKind)->DenseRange(1, kEffectKindCount - 1)->Unit(benchmark::kMicrosecond);

} // namespace
