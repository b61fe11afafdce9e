// bench-deps: fx-core
// Cost of the expander, de-esser, transient shaper, envelope filter and
// dynamic equalizer through the node dispatch at their defaults, per
// 256-frame stereo block at 48 kHz. Each should stay under 65 µs per block
// (about 250 ns per frame) inside a track chain's 533 µs.
#include <benchmark/benchmark.h>

#include "fx/graph/document.hpp"
#include "fx/graph/node_processor.hpp"
#include "support/fx_node.hpp"
#include "support/fx_program.hpp"

namespace {

using fx::EffectNodeKind;
constexpr float kGateRate = 48000.0f;
constexpr std::size_t kGateBlock = 256;

void run_gate(benchmark::State& state, EffectNodeKind kind) {
  bench_support::FxNode node = bench_support::make_fx_node(kind, {}, kGateRate);
  bench_support::run_fx_program(state, node, kGateBlock);
}

void BM_ExpanderBlock(benchmark::State& state) { run_gate(state, EffectNodeKind::expander(fx::ExpanderLookahead::short_)); }
void BM_DeEsserBlock(benchmark::State& state) { run_gate(state, EffectNodeKind::of(fx::EffectKind::de_esser)); }
void BM_TransientShaperBlock(benchmark::State& state) {
  run_gate(state, EffectNodeKind::of(fx::EffectKind::transient_shaper));
}
void BM_EnvelopeFilterBlock(benchmark::State& state) { run_gate(state, EffectNodeKind::of(fx::EffectKind::envelope_filter)); }
void BM_DynamicEqualizerBlock(benchmark::State& state) {
  run_gate(state, EffectNodeKind::of(fx::EffectKind::dynamic_equalizer));
}

BENCHMARK(BM_ExpanderBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeEsserBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransientShaperBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeFilterBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DynamicEqualizerBlock)->Unit(benchmark::kMicrosecond);

} // namespace
