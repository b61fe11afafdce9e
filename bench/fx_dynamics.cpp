// bench-deps: fx-core
// Cost of the dynamics processors through the node dispatch at their
// defaults on a program-like signal, per 256-frame stereo block at 48 kHz.
// A track chain must fit 533 µs per block: the compressor and the linked bus
// dynamics should each stay under 65 µs per block, the multiband under 130.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <vector>

#include "fx/graph/document.hpp"
#include "fx/graph/node_processor.hpp"
#include "support/fx_node.hpp"

namespace {

using fx::EffectNodeKind;
using K = fx::EffectParameterKey;
constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 256;

using Node = bench_support::FxNode;

Node make(EffectNodeKind kind, std::map<K, double> values) { return bench_support::make_fx_node(kind, std::move(values)); }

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

void run(benchmark::State& state, Node node) {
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

void BM_CompressorBlock(benchmark::State& state) {
  run(state, make(EffectNodeKind::of(fx::EffectKind::compressor), {}));
}
void BM_LinkedBusDynamicsBlock(benchmark::State& state) {
  run(state, make(EffectNodeKind::of(fx::EffectKind::linked_bus_dynamics), {}));
}
void BM_LinkedBusDynamicsCompressingBlock(benchmark::State& state) {
  run(state, make(EffectNodeKind::of(fx::EffectKind::linked_bus_dynamics), {{K::compressor_enabled, 1.0}}));
}
void BM_MultibandBlock(benchmark::State& state) {
  run(state, make(EffectNodeKind::of(fx::EffectKind::multiband_compressor), {}));
}

BENCHMARK(BM_CompressorBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkedBusDynamicsBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkedBusDynamicsCompressingBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultibandBlock)->Unit(benchmark::kMicrosecond);

} // namespace
