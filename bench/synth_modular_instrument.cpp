// bench-deps: synth-modular synth-test-modular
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
// And `apply_mapping` of a prepared install with eight voices sounding: each
// voice takes its record, the patch is swapped, the credits move, a macro
// update and an instrument-parameter record are applied and every effective
// value is recomputed (preparing each install runs with the timer paused).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instruments/contract/staged.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/mapping.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth_test/mapping_install.hpp"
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

namespace mapping_bench {

using synth::MappingValue;
using synth::NodeKind;
using synth::NodeType;
using C = synth::ParameterCode;

// A saw into a state-variable filter and a VCA driven by an envelope, an
// LFO on the cutoff, and a macro on the envelope's attack and the cutoff.
std::shared_ptr<const synth::CompiledPatch> mapped_patch(float lfo_depth, float macro_depth) {
  synth::ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Oscillator}).node(2, NodeKind{NodeType::StateVariableFilter});
  b.node(3, NodeKind{NodeType::Envelope}).node(4, NodeKind{NodeType::Vca}).node(5, NodeKind{NodeType::Lfo});
  b.node(6, NodeKind{NodeType::Output}).output(6);
  b.cable({1, 0}, {2, 0}).cable({2, 0}, {4, 0}).cable({3, 0}, {4, 1}).cable({4, 0}, {6, 0});
  b.modulation({5, 0}, {2, synth::parameter_id(C::Cutoff)}, MappingValue::binary32(lfo_depth),
               MappingValue::binary32(0.0f));
  b.keys(synth::equal_temperament_keys(), 440.0, true);
  b.macro(1, 0, MappingValue::binary32(0.5f));
  b.macro_route(1, {3, synth::parameter_id(C::Attack)}, MappingValue::binary32(macro_depth));
  b.macro_route(1, {2, synth::parameter_id(C::Cutoff)}, MappingValue::binary32(macro_depth * 10.0f));
  return std::make_shared<const synth::CompiledPatch>(b.build());
}

void BM_ApplyMappingEightVoices(benchmark::State& state) {
  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 40, 1u << 20});
  const auto a = mapped_patch(200.0f, 20.0f);
  const auto b = mapped_patch(400.0f, 40.0f);
  auto instrument = synth::ModularInstrument::admit(a, 48000.0f, 8, pool, false);
  if (!instrument) {
    state.SkipWithError("the instrument is not admitted");
    return;
  }
  for (std::uint8_t k = 0; k < 8; ++k) instrument->note_on(static_cast<std::uint8_t>(48 + 3 * k), 0.0f, 0.8f);
  if (instrument->active_voice_count() != 8) {
    state.SkipWithError("eight voices do not sound");
    return;
  }
  std::vector<float> left(256), right(256);
  instrument->render(left, right);
  bool to_b = true;
  for (auto _ : state) {
    state.PauseTiming();
    const synth::InstrumentParameters base = instrument->parameters();
    synth::InstrumentParameters target = base;
    (void)target.set(3, to_b ? 400.0 : 300.0);
    auto install = synth_test::prepare_mapping(
        *instrument, to_b ? b : a,
        {.controls = {{synth::MacroValueControl32{1, to_b ? 0.75f : 0.25f}}},
         .states = synth::MappingStates{base, target},
         .staged_credit = {64, 1},
         .new_credit = {64, 1}});
    state.ResumeTiming();
    const auto applied = synth::apply_mapping(*instrument, *install);
    benchmark::DoNotOptimize(applied);
    if (!applied) {
      state.SkipWithError("the install was refused");
      break;
    }
    to_b = !to_b;
    state.PauseTiming();
    install.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyMappingEightVoices)->Unit(benchmark::kMicrosecond);

}  // namespace mapping_bench
