#pragma once
// A program-like stereo signal and the per-frame block loop shared by the
// effect benchmarks that run one node through the dispatch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fx/graph/document.hpp"
#include "fx_node.hpp"

namespace bench_support {

// Two seconds of a bass line, chords and a decaying noisy attack every beat.
inline std::vector<fx::StereoFrame> fx_program(float rate = 48000.0f) {
  std::vector<fx::StereoFrame> frames(96000);
  std::uint32_t seed = 12345;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const double t = double(n) / rate;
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

// Runs `block` frames of the program through the node per iteration.
inline void run_fx_program(benchmark::State& state, FxNode& node, std::size_t block) {
  const std::vector<fx::StereoFrame> input = fx_program();
  std::size_t i = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < block; ++k) {
      node.processor.apply_parameters(node.slots);
      const fx::StereoFrame y = node.processor.process(input[i], node.slots, 120.0);
      benchmark::DoNotOptimize(y);
      i = i + 1 == input.size() ? 0 : i + 1;
    }
  }
  state.SetItemsProcessed(state.iterations() * block);
}

} // namespace bench_support
