// bench-deps: synth-core base
// One 256-frame block of a sounding modular voice at 48 kHz: noise through
// a VCA driven by an envelope, a performance signal and a unit-delay loop
// into a mixer and the output, with one modulated mixer gain. Each of the
// four block kernels (poly or mono, untimed or timed) at quality 0, and the
// binary64 graph; the argument is the quality byte (1, 2 or 4 graph runs
// per frame).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace {

constexpr std::size_t kBlock = 256;

struct Rig {
  std::shared_ptr<const synth::CompiledPatch> program;
  synth::VoiceStoragePlan plan;
  synth::PreparedResources resources;
};

Rig make_rig(bool mono, bool timed, bool wide, std::uint8_t quality) {
  using synth::NodeKind;
  using synth::NodeType;
  synth::PatchPrecision precision;
  if (wide) {
    precision.signals = precision.parameters = precision.targets = precision.mappings = synth::ValuePrecision::Binary64;
  }
  const synth::MappingValue one = wide ? synth::MappingValue::binary64(1.0) : synth::MappingValue::binary32(1.0f);
  const synth::MappingValue zero = wide ? synth::MappingValue::binary64(0.0) : synth::MappingValue::binary32(0.0f);
  synth::ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Noise}, {}, 3).node(2, NodeKind{NodeType::Envelope});
  b.node(3, NodeKind{NodeType::Vca}).node(4, NodeKind{NodeType::Performance});
  b.node(5, NodeKind{NodeType::UnitDelay}).node(6, NodeKind{NodeType::Mixer});
  b.node(7, NodeKind{NodeType::Output}).output(7).quality(quality);
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).cable({3, 0}, {6, 0}).cable({4, 2}, {6, 1});
  b.cable({6, 0}, {5, 0}, synth::MappingValue::binary32(0.5f)).cable({5, 0}, {6, 2}).cable({6, 0}, {7, 0});
  b.modulation({1, 0}, {6, synth::parameter_id(synth::ParameterCode::Gain2)}, one, zero);
  if (timed) b.cable({3, 0}, {7, 1}, one, zero, 3);
  synth::CompiledPatch program = b.build();
  if (mono) program.monophonic = synth::MonophonicConfig{synth::GlideLaw{synth::GlideKind::Linear, 100.0f, 100.0f}};
  Rig r;
  r.resources.internal_rate = 48000.0f * static_cast<float>(quality >= 2 ? 4 : quality == 1 ? 2 : 1);
  r.plan = *synth::VoiceStoragePlan::build(program, r.resources.internal_rate);
  r.program = std::make_shared<const synth::CompiledPatch>(std::move(program));
  return r;
}

void render_voice(benchmark::State& state, bool mono, bool timed, bool wide) {
  const Rig r = make_rig(mono, timed, wide, static_cast<std::uint8_t>(state.range(0)));
  synth::ModularVoice voice = synth::ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
  synth::ModularVoiceSettings settings = voice.settings();
  settings.envelope.sustain = 1.0f;
  voice.set_voice_settings(settings);
  voice.note_on(60, 0.0f, 1.0f);
  std::vector<float> left(kBlock, 0.0f);
  std::vector<float> right(kBlock, 0.0f);
  for (auto _ : state) {
    voice.render_block(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}

void BM_VoicePolyUntimed(benchmark::State& state) { render_voice(state, false, false, false); }
void BM_VoiceMonoUntimed(benchmark::State& state) { render_voice(state, true, false, false); }
void BM_VoicePolyTimed(benchmark::State& state) { render_voice(state, false, true, false); }
void BM_VoiceMonoTimed(benchmark::State& state) { render_voice(state, true, true, false); }
void BM_VoiceBinary64(benchmark::State& state) { render_voice(state, false, false, true); }

BENCHMARK(BM_VoicePolyUntimed)->Arg(0)->Arg(2);
BENCHMARK(BM_VoiceMonoUntimed)->Arg(0);
BENCHMARK(BM_VoicePolyTimed)->Arg(0);
BENCHMARK(BM_VoiceMonoTimed)->Arg(0);
BENCHMARK(BM_VoiceBinary64)->Arg(0)->Arg(2);

}  // namespace
