// The self-test's observed render of 20 s at 48 kHz in 1,024-frame blocks
// (trace, interleaving, final checks) beside the offline renderer's own
// observed render of the same performance into an unused trace. The first
// may be at most 5 % slower than the second.
// bench-deps: tavrino-engine
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/infra/audio/runtime/renderer.hpp"
#include "engine/service/acceptance/observed.hpp"

namespace {

using namespace engine::audio;

// Compares two ways of rendering the same prepared performance: the self-test's
// render_observed_case, which hands back the finished PCM, and a bare loop over
// PerformanceRenderer that keeps no audio. Both take their input from twenty_seconds, prepared
// before the timing starts, and the same frame count and block size, so the difference is what the
// self-test adds. A failed render ends the run with an error and gives no figure.
constexpr std::uint32_t kRenderRate = 48000;
constexpr std::uint64_t kRenderFrames = 20 * kRenderRate;
constexpr std::size_t kRenderBlock = 1024;

// Ten four-beat strums at 120 BPM: 20 seconds of six sounding strings.
PreparedPerformance twenty_seconds() {
  engine::domain::Document d;
  // At 120 BPM a beat lasts 0.5 s, so ten steps of four beats make 20 s, or 960,000 frames. Tempo,
  // steps and kRenderFrames have to change together.
  d.bpm = 120;
  d.cursor = std::nullopt;
  d.draft.chord = std::nullopt;
  fret::Frets open{};
  for (auto& f : open) f = fret::StringFret::open();
  d.draft.frets = open;
  for (int i = 0; i < 10; ++i) {
    engine::domain::Step step;
    step.shape.chord = std::nullopt;
    fret::Frets barre{};
    // One fret across all six strings, going 1 to 5 and then round again, so neighbouring steps
    // differ in pitch.
    for (auto& f : barre) f = fret::StringFret::at(static_cast<std::uint8_t>(1 + i % 5));
    step.shape.frets = barre;
    step.beats = 4;
    d.steps.push_back(step);
  }
  auto p = performance::prepare_performance(d, PerformanceOptions{PerformanceScope::Progression, 0, 4, 1},
                                            PlayStyle::Strum, kRenderRate, engine::SoundSettings{});
  // There is no benchmark state here to report an error through, so a failed preparation stops the
  // program.
  if (!p) std::abort();
  return std::move(*p);
}

void BM_RenderObservedCase(benchmark::State& state) {
  const PreparedPerformance p = twenty_seconds();
  for (auto _ : state) {
    auto r = engine::acceptance::render::render_observed_case(p, kRenderFrames, kRenderBlock, std::nullopt);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->pcm.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRenderFrames));
}
BENCHMARK(BM_RenderObservedCase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RendererObservedNoOp(benchmark::State& state) {
  const PreparedPerformance p = twenty_seconds();
  std::vector<float> left(kRenderBlock), right(kRenderBlock);
  for (auto _ : state) {
    // Made anew in each iteration so that every pass starts at the beginning of the performance;
    // its creation is therefore timed too.
    auto renderer = PerformanceRenderer::create(p);
    if (!renderer) {
      state.SkipWithError(renderer.error().c_str());
      return;
    }
    synth::AppliedCommandTrace unused;
    for (std::uint64_t done = 0; done < kRenderFrames; done += kRenderBlock) {
      // 960,000 frames are 937 full blocks and one of 512, so the last call gets shortened spans.
      const std::size_t n = kRenderFrames - done < kRenderBlock ? kRenderFrames - done : kRenderBlock;
      if (!renderer->render_observed(p, std::span<float>(left).first(n), std::span<float>(right).first(n), unused)) {
        state.SkipWithError("render failed");
        return;
      }
    }
    benchmark::DoNotOptimize(left.data());
  }
  // Items are frames, so the reported rate divided by 48,000 gives the speed relative to real
  // time.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRenderFrames));
}
BENCHMARK(BM_RendererObservedNoOp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
