// bench-deps: synth-instruments
// One 256-frame block at 48 kHz of each pooled model with every voice
// sounding: the default polyphony (pluck, guitar and FM 16, additive 8 with
// 32 partials) and 64 voices.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth/instruments/guitar/guitar_synth.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/pluck.hpp"

namespace {

// One shared loop times every model through the common instrument interface, so the results differ
// by model and not by harness. Each benchmark fills in its settings, creates a model with the
// requested number of voices and hands it to the loop with a lowest key. The loop strikes all
// voices, renders one stereo block per iteration and strikes again when voices have ended. The
// models stay owned by the benchmark functions and must outlive the call.
constexpr std::size_t kPooledBlock = 256;

// Starts a note on every voice, on distinct keys from `first_key`.
void strike_all(synth::InstrumentContract& instrument, std::uint64_t voices, std::uint8_t first_key) {
  for (std::uint64_t i = 0; i < voices; ++i) {
    // Consecutive keys give each voice its own note. The largest sum used here is 24 + 63 = 87, so
    // the narrowing cast loses nothing.
    instrument.note_on(static_cast<std::uint8_t>(first_key + i), 0.0f, 0.9f);
  }
}

void run_pooled(benchmark::State& state, synth::InstrumentContract& instrument, std::uint64_t voices,
         std::uint8_t first_key) {
  strike_all(instrument, voices, first_key);
  std::vector<float> left(kPooledBlock, 0.0f), right(kPooledBlock, 0.0f);
  for (auto _ : state) {
    // Keeps the load at the full voice count: a single ended voice triggers a new strike of every
    // key, outside the measured time.
    if (instrument.active_voice_count() < voices) {
      state.PauseTiming();
      strike_all(instrument, voices, first_key);
      state.ResumeTiming();
    }
    instrument.render(left, right);
    benchmark::DoNotOptimize(left.data());
    // Forces the rendered samples to count as written to memory, so the compiler cannot drop the
    // stores of a block nobody reads.
    benchmark::ClobberMemory();
  }
  // Taken after the last block, so a value below the argument shows that voices ended during that
  // block.
  state.counters["voices"] = static_cast<double>(instrument.active_voice_count());
  state.SetItemsProcessed(state.iterations() * kPooledBlock);
}

void BM_PluckBlock(benchmark::State& state) {
  const auto voices = static_cast<std::uint64_t>(state.range(0));
  synth::PluckSettings settings;
  // 20 s is 3750 blocks at this rate, long enough that restrikes should be rare.
  settings.decay_s = 20.0f;
  auto model = std::make_unique<synth::PluckSynth>(synth::PluckSynth::create(48000.0f, voices, settings));
  run_pooled(state, *model, voices, 24);
}
BENCHMARK(BM_PluckBlock)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_GuitarBlock(benchmark::State& state) {
  const auto voices = static_cast<std::uint64_t>(state.range(0));
  synth::GuitarSynthSettings settings;
  settings.decay_s = 20.0f;
  auto model = std::make_unique<synth::GuitarSynth>(synth::GuitarSynth::create(48000.0f, voices, settings));
  run_pooled(state, *model, voices, 24);
}
BENCHMARK(BM_GuitarBlock)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_FmBlock(benchmark::State& state) {
  const auto voices = static_cast<std::uint64_t>(state.range(0));
  synth::FmSettings settings;
  settings.algorithm = 0;
  settings.feedback = 0.3f;
  auto model = std::make_unique<synth::FmSynth>(synth::FmSynth::create(48000.0f, voices, settings));
  run_pooled(state, *model, voices, 24);
}
BENCHMARK(BM_FmBlock)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_AdditiveBlock(benchmark::State& state) {
  const auto voices = static_cast<std::uint64_t>(state.range(0));
  synth::AdditiveSettings settings;
  // With 64 voices from key 8 the top key is 71, about 494 Hz, so partial 32 lies near 15.8 kHz,
  // below the limit of 21.6 kHz. Starting at key 24 as the other models do would put the top key
  // at 87, about 1245 Hz, and its partial 32 near 39.8 kHz.
  settings.partial_count = 32;
  settings.partial_damping = 0.0f;
  auto model = std::make_unique<synth::AdditiveSynth>(synth::AdditiveSynth::create(48000.0f, voices, settings));
  // Keys low enough that all 32 partials stay below 0.45 x rate.
  run_pooled(state, *model, voices, 8);
}
BENCHMARK(BM_AdditiveBlock)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
