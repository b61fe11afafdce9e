// bench-deps: synth-instruments base
// Physical noise with 32 sections retuned on every frame of a glide, per
// coefficient kernel; a 16-oscillator unison block; the subtractive model with
// a moving filter envelope at 16 and 64 voices. Blocks are 256 frames at 48 kHz.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/cpu.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/noise/source.hpp"
#include "synth/unison/voice.hpp"

namespace {

// Three independent benchmark cases, each of which builds its generator before the timed loop,
// renders one block per iteration and reports frames as processed items, so rates compare per
// frame. The noise case also overrides the reported CPU features, which has to happen before its
// source is created and be undone before it returns. The subtractive case needs its voices started
// first and struck again whenever some have ended.
constexpr std::size_t kNoiseBlock = 256;

// 0 scalar, 1 AVX (4 lanes), 2 AVX-512F (8 lanes).
void BM_PhysicalNoiseGlide(benchmark::State& state) {
  // Read before the override is installed, so the skip test below judges the real processor. A
  // skipped path returns with no override left to undo.
  const base::CpuFeatures real = base::cpu_features();
  base::CpuFeatures forced = real;
  const auto path = state.range(0);
  if ((path == 1 && !real.avx) || (path == 2 && !real.avx512f)) {
    state.SkipWithError("this processor lacks the path");
    return;
  }
  // Path 2 leaves AVX on as well, path 0 turns both flags off, and all other features keep their
  // detected values.
  forced.avx = path >= 1;
  forced.avx512f = path == 2;
  base::override_cpu_features_for_testing(&forced);
  synth::NoiseSource source =
      synth::NoiseSource::create(48000.0f, 32, 1, synth::NoiseSpectrumParams{-3.0103f, 20.0f, 20000.0f, 1000.0f}, true);
  float slope = -6.0f;
  float sink = 0.0f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kNoiseBlock; ++i) {
      // The slope gains about 0.0256 per block, so the climb from -6 to 6 takes roughly 120000
      // frames, or 469 blocks, before it wraps. Each retune therefore gets a slope different from
      // the one before.
      slope += 1e-4f;
      if (slope > 6.0f) slope = -6.0f;
      source.retune(synth::NoiseSpectrumParams{slope, 20.0f, 20000.0f, 1000.0f});
      sink += source.next_sample().first;
    }
    benchmark::DoNotOptimize(sink);
  }
  // Clears the override while the local it points to is still alive, so the benchmarks that follow
  // see the detected features again.
  base::override_cpu_features_for_testing(nullptr);
  state.SetItemsProcessed(state.iterations() * kNoiseBlock);
}
BENCHMARK(BM_PhysicalNoiseGlide)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_UnisonBlock(benchmark::State& state) {
  synth::UnisonBank bank = synth::UnisonBank::create(48000.0f, synth::Waveform::Saw, 16);
  const synth::UnisonBank::Parameters parameters{};
  const synth::UnisonControls controls{};
  float sink = 0.0f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kNoiseBlock; ++i) sink += bank.render(220.0f, 0.0f, 0.0f, controls, parameters).left;
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(state.iterations() * kNoiseBlock);
}
BENCHMARK(BM_UnisonBlock)->Unit(benchmark::kMicrosecond);

void BM_SubtractiveBlock(benchmark::State& state) {
  const auto voices = static_cast<std::uint64_t>(state.range(0));
  synth::SubtractiveSettings settings;
  settings.filter_envelope.decay_ms = 20000.0f;  // the cutoff keeps moving
  settings.filter_envelope.sustain = 0.0f;
  settings.noise_level = 0.2f;
  settings.lfo_pitch_cents = 10.0f;
  auto model = std::make_unique<synth::SubtractiveSynth>(synth::SubtractiveSynth::create(48000.0f, voices, settings));
  auto strike = [&] {
    // The keys are distinct: 24 to 39 for 16 voices and 24 to 87 for 64, which stays inside the
    // MIDI range of 0 to 127.
    for (std::uint64_t i = 0; i < voices; ++i) model->note_on(static_cast<std::uint8_t>(24 + i), 0.0f, 0.9f);
  };
  strike();
  std::vector<float> left(kNoiseBlock, 0.0f), right(kNoiseBlock, 0.0f);
  for (auto _ : state) {
    // Ended voices would make later blocks cheaper and the mean misleading. The whole set is
    // struck again, not just the missing notes, with the clock stopped so that note starts are not
    // counted.
    if (model->active_voice_count() < voices) {
      state.PauseTiming();
      strike();
      state.ResumeTiming();
    }
    model->render(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  state.counters["voices"] = static_cast<double>(model->active_voice_count());
  state.SetItemsProcessed(state.iterations() * kNoiseBlock);
}
BENCHMARK(BM_SubtractiveBlock)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
