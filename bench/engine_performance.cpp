// Performance preparation and offline rendering of the project's sound.
// Preparation of the largest progression (64 barre steps, 16 repeats) is cold
// work with a target of 50 ms on one core. The offline render of 1,024-frame
// blocks with all six strings sounding reports ns per frame and the speed
// against real time (a target of 200x, reported, not a gate); the engine's
// own budget is six strings in under 2 % of a 5.33 ms callback.
// bench-deps: tavrino-engine
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "engine/infra/audio/runtime/renderer.hpp"
#include "support/large_document.hpp"

namespace {

using namespace engine::audio;

constexpr std::uint32_t kPerformanceRate = 48000;
constexpr std::uint32_t kPerformanceBlock = 1024;

PerformanceOptions progression_options(std::uint8_t repeats) {
  return PerformanceOptions{PerformanceScope::Progression, 0, 4, repeats};
}

void BM_PrepareLargeProgression(benchmark::State& state) {
  const engine::domain::Document document = bench_support::large_document();
  std::uint64_t attacks = 0;
  for (auto _ : state) {
    auto prepared = performance::prepare_performance(document, progression_options(16), PlayStyle::Strum, kPerformanceRate,
                                                     engine::SoundSettings{});
    if (!prepared) {
      state.SkipWithError(prepared.error().c_str());
      return;
    }
    attacks = 0;
    for (const auto& notes : prepared->compiled.notes) attacks += notes.size();
    benchmark::DoNotOptimize(prepared->timeline.identity());
  }
  state.counters["attacks"] = benchmark::Counter(static_cast<double>(attacks));
}
BENCHMARK(BM_PrepareLargeProgression)->Unit(benchmark::kMillisecond);

void BM_RenderSixStrings(benchmark::State& state) {
  const engine::domain::Document document = bench_support::large_document();
  // Together: every step strikes all six strings at once, so they all sound.
  auto prepared = performance::prepare_performance(document, progression_options(16), PlayStyle::Together, kPerformanceRate,
                                                   engine::SoundSettings{});
  if (!prepared) {
    state.SkipWithError(prepared.error().c_str());
    return;
  }
  std::optional<PerformanceRenderer> renderer(*PerformanceRenderer::create(*prepared));
  std::vector<float> left(kPerformanceBlock), right(kPerformanceBlock);
  std::uint64_t voices = 0;
  for (auto _ : state) {
    if (!renderer->render(*prepared, left, right) || !renderer->cursor().running()) {
      state.PauseTiming();
      renderer.emplace(*PerformanceRenderer::create(*prepared));
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    voices += renderer->engine().telemetry()->active_voices.load(std::memory_order_relaxed);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double seconds_per_block = kPerformanceBlock / static_cast<double>(kPerformanceRate);
  state.counters["sounding_strings"] = benchmark::Counter(static_cast<double>(voices) / iterations);
  state.counters["seconds_per_frame"] =
      benchmark::Counter(iterations * kPerformanceBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Seconds of audio per second of rendering; the offline target is 200.
  state.counters["realtime_x"] = benchmark::Counter(iterations * seconds_per_block, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderSixStrings)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
