// bench-deps: synth-instruments
// One 256-frame block of the plucked string loop, alone and through the
// guitar body, at 48 kHz, re-plucked about every second so that every timed
// block rings (a loop left alone decays into subnormals within half a minute).
#include <benchmark/benchmark.h>

#include "synth/generation/guitar_body.hpp"
#include "synth/generation/waveguide.hpp"

namespace {

constexpr int kLoopBlock = 256;
constexpr int kLoopRepluckBlocks = 187;

void BM_WaveguideBlock(benchmark::State& state) {
  synth::Waveguide string = synth::Waveguide::create(48000.0f, 20.0f, 1);
  string.excite(110.0f, 1.0f, 0.8f, 0.2f);
  float sink = 0.0f;
  int block = 0;
  for (auto _ : state) {
    if (++block == kLoopRepluckBlocks) {
      state.PauseTiming();
      string.excite(110.0f, 1.0f, 0.8f, 0.2f);
      block = 0;
      state.ResumeTiming();
    }
    for (int i = 0; i < kLoopBlock; ++i) sink += string.render_sample();
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(state.iterations() * kLoopBlock);
}
BENCHMARK(BM_WaveguideBlock);

void BM_WaveguideThroughBodyBlock(benchmark::State& state) {
  synth::Waveguide string = synth::Waveguide::create(48000.0f, 20.0f, 1);
  synth::GuitarBody body = synth::GuitarBody::create(48000.0f, 1.0f);
  string.excite(110.0f, 1.0f, 0.8f, 0.2f);
  float sink = 0.0f;
  int block = 0;
  for (auto _ : state) {
    if (++block == kLoopRepluckBlocks) {
      state.PauseTiming();
      string.excite(110.0f, 1.0f, 0.8f, 0.2f);
      block = 0;
      state.ResumeTiming();
    }
    for (int i = 0; i < kLoopBlock; ++i) sink += body.process(string.render_sample(), 0.6f);
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(state.iterations() * kLoopBlock);
}
BENCHMARK(BM_WaveguideThroughBodyBlock);

void BM_WaveguideExcite(benchmark::State& state) {
  synth::Waveguide string = synth::Waveguide::create(48000.0f, 20.0f, 1);
  for (auto _ : state) {
    string.excite(82.41f, 1.0f, 0.8f, 0.2f);
    benchmark::DoNotOptimize(string.energy());
  }
}
BENCHMARK(BM_WaveguideExcite);

}  // namespace
