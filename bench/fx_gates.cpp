// bench-deps: fx-core
// Cost of the expander, de-esser, transient shaper, envelope filter and
// dynamic equalizer through the node dispatch at their defaults, per
// 256-frame stereo block at 48 kHz. Each should stay under 65 µs per block
// (about 250 ns per frame) inside a track chain's 533 µs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <vector>

#include "fx/graph/document.hpp"
#include "fx/graph/node_processor.hpp"

namespace {

using fx::EffectNodeKind;
constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 256;

struct Node {
  std::vector<fx::EffectParameterSlot> slots;
  fx::NodeProcessor processor;
};

Node make(EffectNodeKind kind) {
  const fx::EffectNode node{1, kind, {}, {}};
  auto params = fx::runtime_parameters(node, fx::node_parameter_descriptors(kind), kRate);
  std::vector<fx::EffectParameterSlot> slots;
  std::vector<double> initial;
  for (const auto& p : params.value()) {
    slots.push_back(fx::EffectParameterSlot::make(p.value, p.smoothing_ms, p.descriptor, kRate));
    initial.push_back(p.value);
  }
  return {std::move(slots), fx::NodeProcessor::construct(kind, kRate, initial)};
}

// Two seconds of a bass line, chords and a decaying noisy attack every beat.
std::vector<fx::StereoFrame> program() {
  std::vector<fx::StereoFrame> frames(96000);
  std::uint32_t seed = 12345;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const double t = double(n) / kRate;
    const double beat = std::fmod(t, 0.5);
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double(seed >> 8) / 8388608.0 - 1.0) * std::exp(-beat * 40.0);
    const double tone = 0.4 * std::sin(2.0 * 3.141592653589793 * 82.4 * t) +
                        0.2 * std::sin(2.0 * 3.141592653589793 * 329.6 * t) +
                        0.1 * std::sin(2.0 * 3.141592653589793 * 1318.5 * t);
    frames[n] = {float(tone + 0.3 * noise), float(0.9 * tone - 0.25 * noise)};
  }
  return frames;
}

void run(benchmark::State& state, EffectNodeKind kind) {
  Node node = make(kind);
  const std::vector<fx::StereoFrame> input = program();
  std::size_t i = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kBlock; ++k) {
      node.processor.apply_parameters(node.slots);
      const fx::StereoFrame y = node.processor.process(input[i], node.slots, 120.0);
      benchmark::DoNotOptimize(y);
      i = i + 1 == input.size() ? 0 : i + 1;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_ExpanderBlock(benchmark::State& state) { run(state, EffectNodeKind::expander(fx::ExpanderLookahead::short_)); }
void BM_DeEsserBlock(benchmark::State& state) { run(state, EffectNodeKind::of(fx::EffectKind::de_esser)); }
void BM_TransientShaperBlock(benchmark::State& state) {
  run(state, EffectNodeKind::of(fx::EffectKind::transient_shaper));
}
void BM_EnvelopeFilterBlock(benchmark::State& state) { run(state, EffectNodeKind::of(fx::EffectKind::envelope_filter)); }
void BM_DynamicEqualizerBlock(benchmark::State& state) {
  run(state, EffectNodeKind::of(fx::EffectKind::dynamic_equalizer));
}

BENCHMARK(BM_ExpanderBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeEsserBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransientShaperBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeFilterBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DynamicEqualizerBlock)->Unit(benchmark::kMicrosecond);

} // namespace
