// bench-deps: synth-core synth-test-support
// A mapping install applied to an admitted modular instrument of eight
// sounding voices at 48 kHz: every voice takes its record (one overlay per
// node), the patch is swapped, the credits move, one macro update and an
// instrument-parameter record are applied and every effective value is
// recomputed with the new patch. Preparing each install runs with the timer
// paused.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/mapping.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_ids.hpp"
#include "synth_test/mapping_install.hpp"

namespace {

using synth::MappingValue;
using synth::NodeKind;
using synth::NodeType;
using C = synth::ParameterCode;

// A saw into a state-variable filter and a VCA driven by an envelope, an
// LFO on the cutoff, and a macro on the envelope's attack and the cutoff.
std::shared_ptr<const synth::CompiledPatch> patch(float lfo_depth, float macro_depth) {
  synth::ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Oscillator}).node(2, NodeKind{NodeType::StateVariableFilter});
  b.node(3, NodeKind{NodeType::Envelope}).node(4, NodeKind{NodeType::Vca}).node(5, NodeKind{NodeType::Lfo});
  b.node(6, NodeKind{NodeType::Output}).output(6);
  b.cable({1, 0}, {2, 0}).cable({2, 0}, {4, 0}).cable({3, 0}, {4, 1}).cable({4, 0}, {6, 0});
  b.modulation({5, 0}, {2, synth::parameter_id(C::Cutoff)}, MappingValue::binary32(lfo_depth),
               MappingValue::binary32(0.0f));
  b.macro(1, 0, MappingValue::binary32(0.5f));
  b.macro_route(1, {3, synth::parameter_id(C::Attack)}, MappingValue::binary32(macro_depth));
  b.macro_route(1, {2, synth::parameter_id(C::Cutoff)}, MappingValue::binary32(macro_depth * 10.0f));
  return std::make_shared<const synth::CompiledPatch>(b.build());
}

void BM_ApplyMappingEightVoices(benchmark::State& state) {
  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 40, 1u << 20});
  const auto a = patch(200.0f, 20.0f);
  const auto b = patch(400.0f, 40.0f);
  auto instrument = synth::ModularInstrument::admit(a, 48000.0f, 8, pool, false);
  if (!instrument) {
    state.SkipWithError("the instrument is not admitted");
    return;
  }
  for (std::uint8_t k = 0; k < 8; ++k) instrument->note_on(static_cast<std::uint8_t>(48 + 3 * k), 0.0f, 0.8f);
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

}  // namespace
