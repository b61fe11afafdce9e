// bench-deps: synth-core synth-test-support
// The modular instrument at 48 kHz with eight voices sounding a subtractive
// patch (a saw and a pulse oscillator, a mixer, a state-variable filter
// with an LFO on its cutoff, a VCA driven by an envelope, the output):
// `render` of one 256-frame block (the budget is 533 us, a tenth of the
// block's 5.33 ms), on the binary32 and the binary64 path, at x1 and x2.
// And the cold admission of that instrument against a resource pool: plan,
// reserve, prepare the resources and build the eight voices.
// With the checkpoint flag: one staged block of 256 frames, each captured
// into the cold twin, attempted and committed (the same 533 us budget), and
// the worst case, where every frame is discarded once and attempted again.
#include <benchmark/benchmark.h>

#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instrument/contract/staged.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth_test/modular_patches.hpp"

namespace {

constexpr std::size_t kBlock = 256;
constexpr std::uint64_t kVoices = 8;
constexpr float kRate = 48000.0f;

// Arguments: binary64 path (0 or 1), quality byte (0 x1, 1 x2).
void BM_ModularInstrumentRender(benchmark::State& state) {
  const auto patch = synth_test::subtractive_modular_patch(state.range(0) != 0, static_cast<std::uint8_t>(state.range(1)));
  synth::ModularInstrument instrument = synth::ModularInstrument::build(patch, kRate, kVoices);
  synth::VoiceSettings held = instrument.parameters().voice;
  held.envelope.sustain = 1.0f;
  instrument.apply_control(synth::ModularControl{held});
  for (std::uint64_t v = 0; v < kVoices; ++v) instrument.note_on(static_cast<std::uint8_t>(48 + 3 * v), 0.0f, 1.0f);
  if (instrument.active_voice_count() != kVoices) return state.SkipWithError("not every voice sounds");
  std::vector<float> left(kBlock, 0.0f);
  std::vector<float> right(kBlock, 0.0f);
  for (auto _ : state) {
    instrument.render(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}

BENCHMARK(BM_ModularInstrumentRender)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_ModularInstrumentAdmit(benchmark::State& state) {
  const auto patch = synth_test::subtractive_modular_patch(false, 0);
  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 34, 1u << 20});
  for (auto _ : state) {
    auto admitted = synth::ModularInstrument::admit(patch, kRate, kVoices, pool, false);
    if (!admitted) return state.SkipWithError("admission refused");
    benchmark::DoNotOptimize(admitted->active_voice_count());
  }
}

BENCHMARK(BM_ModularInstrumentAdmit)->Unit(benchmark::kMicrosecond);

// Argument: 0 attempt and commit each frame, 1 attempt, discard, attempt
// and commit each frame.
void BM_ModularInstrumentStagedBlock(benchmark::State& state) {
  const bool retry = state.range(0) != 0;
  const auto patch = synth_test::subtractive_modular_patch(false, 0);
  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 34, 1u << 20});
  auto admitted = synth::ModularInstrument::admit(patch, kRate, kVoices, pool, true);
  if (!admitted) return state.SkipWithError("admission refused");
  synth::ModularInstrument& instrument = *admitted;
  synth::VoiceSettings held = instrument.parameters().voice;
  held.envelope.sustain = 1.0f;
  instrument.apply_control(synth::ModularControl{held});
  for (std::uint64_t v = 0; v < kVoices; ++v) instrument.note_on(static_cast<std::uint8_t>(48 + 3 * v), 0.0f, 1.0f);
  if (instrument.active_voice_count() != kVoices) return state.SkipWithError("not every voice sounds");
  synth::StagedBlockRender* staged = instrument.staged_block_render();
  if (staged == nullptr) return state.SkipWithError("no staged renderer");
  for (auto _ : state) {
    staged->begin_block(instrument.state().clock, static_cast<std::uint32_t>(kBlock));
    for (std::size_t f = 0; f < kBlock; ++f) {
      if (retry) {
        if (!staged->attempt_frame().succeeded()) return state.SkipWithError("frame failed");
        staged->discard_frame();
      }
      if (!staged->attempt_frame().succeeded()) return state.SkipWithError("frame failed");
      staged->commit_frame();
    }
    benchmark::DoNotOptimize(staged->rendered_frames().left.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}

BENCHMARK(BM_ModularInstrumentStagedBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
