// bench-deps: fx-core
// Per-frame cost of the simple effect processors through the node dispatch,
// parameters steady: each should stay under 50 ns per stereo frame.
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

using Node = bench_support::FxNode;

using bench_support::make_fx_node;

// The node is taken by value, so the state its processor builds up stays within one benchmark. One
// iteration is one stereo frame.
void run_dispatch(benchmark::State& state, Node node) {
  std::vector<float> input(256);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.05 * double(i)));
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask acts as a modulo only because the buffer holds 256 samples, a power of two; a new
    // size needs a new mask.
    const float x = input[i++ & 255];
    // The unchanged slots are applied again before each frame, so the timing includes the cost of
    // steady parameters.
    node.processor.apply_parameters(node.slots);
    // The right input is -0.5 times the left, so neither the sum nor the difference of the
    // channels vanishes and stereo processing has both to work on.
    const fx::StereoFrame y = node.processor.process({x, -0.5f * x}, node.slots, 120.0);
    benchmark::DoNotOptimize(y);
  }
  // An item is a frame, so 50 ns per frame reads as 20 million items per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_Gain(benchmark::State& state) { run_dispatch(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::gain), {{K::pan, 0.25}})); }
void BM_Mixer(benchmark::State& state) { run_dispatch(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::mixer), {{K::level, 0.8}})); }
void BM_Equalizer(benchmark::State& state) {
  run_dispatch(state, make_fx_node(EffectNodeKind::equalizer(fx::EqualizerMode::peak), {{K::frequency, 800.0}, {K::gain_db, 4.0}}));
}
void BM_StereoImage(benchmark::State& state) {
  run_dispatch(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::stereo_width),
                  {{K::width, 1.4}, {K::image_bass_hz, 120.0}, {K::side_shelf_db, 3.0}, {K::mid_trim_db, -1.0}}));
}
// With no overrides this gives a baseline for the case above, which sets four parameters.
void BM_StereoImageDefaults(benchmark::State& state) {
  run_dispatch(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::stereo_width), {}));
}

BENCHMARK(BM_Gain);
BENCHMARK(BM_Mixer);
BENCHMARK(BM_Equalizer);
BENCHMARK(BM_StereoImage);
BENCHMARK(BM_StereoImageDefaults);

} // namespace
