// bench-deps: synth-modular synth-test-modular base
// One 256-frame block of a sounding modular voice at 48 kHz: noise through
// a VCA driven by an envelope, a performance signal and a unit-delay loop
// into a mixer and the output, with one modulated mixer gain. Each of the
// four block kernels (poly or mono, untimed or timed) at quality 0, and the
// binary64 graph; the argument is the quality byte (1, 2 or 4 graph runs
// per frame).
//
// A synthesiser patch of eight held voices: a saw and a pulse oscillator
// into a state-variable filter and a VCA driven by an envelope, with an LFO
// on the cutoff and on five consecutive controls of the saw (one dense
// overlay group), the overlay kernels scalar and vector, binary32 and
// binary64 graphs at x1, x2 and x4. The same patch with a sync oscillator
// in place of the saw, modulated on nine consecutive controls (a group
// long enough for the 512-bit kernel where the processor has it).
//
// One dense overlay group of single-term modulations from one signal, the
// overlay kernel scalar and vector, alone: 256 samples of putting the bases
// back and applying, from binary32 and binary64 signals.
//
// Each node kind that has a state, alone: ns per sample of one node through
// the binary32 dispatcher (and the binary64 one for the native kinds).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/cpu.hpp"
#include "support/voice_rig.hpp"
#include "synth/modular/runtime/modulation/overlay.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/storage/construction.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth_test/modular_patches.hpp"

namespace {

constexpr std::size_t kVoiceBlock = 256;

using Rig = bench_support::VoiceRig;

Rig make_voice_rig(bool mono, bool timed, bool wide, std::uint8_t quality) {
  using synth::NodeKind;
  using synth::NodeType;
  const synth::PatchPrecision precision = synth_test::patch_precision(wide);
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
  const Rig r = make_voice_rig(mono, timed, wide, static_cast<std::uint8_t>(state.range(0)));
  synth::ModularVoice voice = synth::ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
  synth::ModularVoiceSettings settings = voice.settings();
  settings.envelope.sustain = 1.0f;
  voice.set_voice_settings(settings);
  voice.note_on(60, 0.0f, 1.0f);
  std::vector<float> left(kVoiceBlock, 0.0f);
  std::vector<float> right(kVoiceBlock, 0.0f);
  for (auto _ : state) {
    voice.render_block(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kVoiceBlock));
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

constexpr std::size_t kVoiceCount = 8;

Rig make_patch(bool wide, std::uint8_t quality, bool long_group = false) {
  using synth::NodeKind;
  using synth::NodeType;
  using synth::ParameterCode;
  const synth::PatchPrecision precision = synth_test::patch_precision(wide);
  const auto value = [&](double v) {
    return wide ? synth::MappingValue::binary64(v) : synth::MappingValue::binary32(static_cast<float>(v));
  };
  synth::ProgramBuilder b(precision);
  b.node(1, NodeKind{long_group ? NodeType::SyncOscillator : NodeType::Oscillator,
                     static_cast<std::uint8_t>(synth::Waveform::Saw)});
  b.node(2, NodeKind{NodeType::Oscillator, static_cast<std::uint8_t>(synth::Waveform::Pulse)});
  b.node(3, NodeKind{NodeType::Mixer}).node(4, NodeKind{NodeType::StateVariableFilter});
  b.node(5, NodeKind{NodeType::Vca}).node(6, NodeKind{NodeType::Envelope}).node(7, NodeKind{NodeType::Lfo});
  b.node(8, NodeKind{NodeType::Output}).output(8).quality(quality);
  b.parameter({4, synth::parameter_id(ParameterCode::Cutoff)}, 1500.0);
  b.parameter({7, synth::parameter_id(ParameterCode::Rate)}, 3.0);
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).cable({3, 0}, {4, 0}).cable({4, 0}, {5, 0});
  b.cable({6, 0}, {5, 1}).cable({5, 0}, {8, 0});
  b.modulation({7, 0}, {4, synth::parameter_id(ParameterCode::Cutoff)}, value(800.0), value(0.0));
  const std::vector<ParameterCode> short_codes{ParameterCode::Ratio, ParameterCode::Coarse, ParameterCode::Fine,
                                               ParameterCode::Level, ParameterCode::PulseWidth};
  const std::vector<ParameterCode> long_codes{ParameterCode::Ratio,        ParameterCode::Coarse,
                                              ParameterCode::Fine,         ParameterCode::Level,
                                              ParameterCode::PulseWidth,   ParameterCode::Phase,
                                              ParameterCode::Retrigger,    ParameterCode::FollowerRatio,
                                              ParameterCode::FollowerCoarse};
  for (ParameterCode code : long_group ? long_codes : short_codes) {
    b.modulation({7, 0}, {1, synth::parameter_id(code)}, value(0.01), value(0.0));
  }
  synth::CompiledPatch program = b.build();
  Rig r;
  r.resources.internal_rate = 48000.0f * static_cast<float>(quality >= 2 ? 4 : quality == 1 ? 2 : 1);
  r.plan = *synth::VoiceStoragePlan::build(program, r.resources.internal_rate);
  r.program = std::make_shared<const synth::CompiledPatch>(std::move(program));
  return r;
}

// Arguments: vector overlay kernels (0 scalar, 1 the processor's, 2 the
// processor's without AVX-512), binary64 graph (0 or 1), quality byte (0,
// 1, 2).
void render_patch_voices(benchmark::State& state, bool long_group) {
  const bool vector = state.range(0) != 0;
  const Rig r = make_patch(state.range(1) != 0, static_cast<std::uint8_t>(state.range(2)), long_group);
  base::CpuFeatures cpu = vector ? base::cpu_features() : base::CpuFeatures{};
  if (state.range(0) == 2) cpu.avx512f = cpu.avx512vl = false;
  std::vector<synth::ModularVoice> voices;
  for (std::size_t v = 0; v < kVoiceCount; ++v) {
    voices.push_back(synth::ModularVoice::create(r.program, 48000.0f, v, kVoiceCount, r.resources, r.plan, cpu));
    synth::ModularVoiceSettings settings = voices.back().settings();
    settings.envelope.sustain = 1.0f;
    voices.back().set_voice_settings(settings);
    voices.back().note_on(static_cast<std::uint8_t>(48 + 3 * v), 0.0f, 1.0f);
  }
  std::vector<float> left(kVoiceBlock, 0.0f);
  std::vector<float> right(kVoiceBlock, 0.0f);
  for (auto _ : state) {
    for (synth::ModularVoice& voice : voices) {
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      voice.render_block(left, right);
      benchmark::DoNotOptimize(left.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kVoiceBlock * kVoiceCount));
}

void BM_PatchEightVoices(benchmark::State& state) { render_patch_voices(state, false); }
void BM_PatchEightVoicesLongGroup(benchmark::State& state) { render_patch_voices(state, true); }

BENCHMARK(BM_PatchEightVoices)->ArgsProduct({{0, 1}, {0, 1}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchEightVoicesLongGroup)->ArgsProduct({{0, 1, 2}, {0}, {0, 2}})->Unit(benchmark::kMicrosecond);

// Arguments: vector overlay kernel (0 or 1), binary64 signals (0 or 1),
// group length.
void BM_OverlayDenseGroup(benchmark::State& state) {
  const bool vector = state.range(0) != 0;
  const bool wide = state.range(1) != 0;
  const auto length = static_cast<std::uint32_t>(state.range(2));
  synth::ModulationPlan plan;
  plan.dense.push_back({0, length, 0});
  for (std::uint32_t j = 0; j < length; ++j) {
    plan.expressions.push_back({j, 1});
    plan.terms.push_back({synth::MappingValue::binary32(0.01f), synth::MappingValue::binary32(0.0f), 0});
    plan.dense_members.push_back({j, j});
  }
  std::vector<synth::ParameterDomain> domains(length);
  for (synth::ParameterDomain& d : domains) {
    d.minimum = -10.0f;
    d.maximum = 10.0f;
  }
  const synth::ModulationLayout layout{length, false, false, 0};
  const base::CpuFeatures cpu = vector ? base::cpu_features() : base::CpuFeatures{};
  std::optional<synth::EffectiveOverlay> overlay = synth::EffectiveOverlay::create(plan, layout, domains, 48000.0, cpu);
  std::vector<float> controls(length, 0.5f);
  std::vector<float> signals{0.0f};
  std::vector<double> wide_signals{0.0};
  for (auto _ : state) {
    for (std::size_t n = 0; n < kVoiceBlock; ++n) {
      overlay->load_bases(controls);
      if (wide) {
        wide_signals[0] = static_cast<double>(n) * 0.001;
        overlay->apply_from_wide(controls, wide_signals);
      } else {
        signals[0] = static_cast<float>(n) * 0.001f;
        overlay->apply(controls, signals);
      }
    }
    benchmark::DoNotOptimize(controls.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kVoiceBlock));
}

BENCHMARK(BM_OverlayDenseGroup)->ArgsProduct({{0, 1}, {0, 1}, {4, 5, 9, 16}});

// One node kind alone; argument 0 is the node type, argument 1 the
// binary64 graph with binary64 filter and function numerics.
void BM_NodeKind(benchmark::State& state) {
  using synth::NodeKind;
  using synth::NodeType;
  const auto type = static_cast<NodeType>(state.range(0));
  const bool wide = state.range(1) != 0;
  const synth::PatchPrecision precision = synth_test::patch_precision(wide);
  NodeKind kind{type};
  kind.count = 4;
  kind.minimum_frequency_hz = 20;
  synth::NodeLaws laws;
  if (wide) {
    laws.filter_numerics = laws.function_numerics = synth::NumericPrecision::Binary64;
    laws.oscillator_variant = 3;
  }
  synth::ProgramBuilder b(precision);
  b.node(1, kind, laws, 7).node(2, NodeKind{NodeType::Output}).output(2).cable({1, 0}, {2, 0});
  const synth::CompiledPatch program = b.build();
  auto plan = synth::VoiceStoragePlan::build(program, 48000.0);
  if (!plan) return state.SkipWithError("no state for this kind");
  synth::PreparedResources resources;
  for (const synth::NodePlan& n : plan->nodes) {
    if (n.comb_layout) resources.comb_layout = n.comb_layout;
  }
  std::vector<synth::NodeRuntime> nodes =
      synth::prepared_resources::build_node_runtimes(*plan, program, 0, 1, 48000.0, resources, base::cpu_features());
  std::size_t index = 0;
  for (std::size_t i = 0; i < program.node_count(); ++i) {
    if (program.nodes[i].identity == 1) index = i;
  }
  const synth::CompiledNode& row = program.nodes[index];
  if (wide && !plan->nodes[index].signal_law.native) return state.SkipWithError("not native in binary64 graphs");
  synth::VoiceTransport transport{0, 1.5, 120.0, 48000.0, 1};
  std::vector<float> in(row.input_count), out(row.output_count);
  std::vector<double> win(row.input_count), wout(row.output_count);
  std::vector<float> a(row.input_count + 1), c(row.output_count + 1);
  const synth::VoiceFrame frame{&transport, 220.0f, 57.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const synth::WideVoiceFrame wframe{&transport, 220.0, 57.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0};
  for (auto _ : state) {
    for (std::size_t n = 0; n < kVoiceBlock; ++n) {
      const float x = (n & 64) != 0 ? 0.5f : -0.25f;
      if (!in.empty()) in[0] = row.kind.type == NodeType::Oscillator ? 220.0f : x;
      if (wide) {
        for (std::size_t k = 0; k < in.size(); ++k) win[k] = in[k];
        (void)synth::dispatch_node_wide(nodes[index], win, false, wframe, false, 48000.0f, wout, a, c, {}, false);
      } else {
        (void)synth::dispatch_node_f32(nodes[index], in, false, frame, false, 48000.0f, out, {});
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(wout.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kVoiceBlock));
}

void node_kinds(benchmark::internal::Benchmark* b) {
  for (int t = 0; t < synth::kNodeTypeCount; ++t) {
    b->Args({t, 0});
    b->Args({t, 1});
  }
}
BENCHMARK(BM_NodeKind)->Apply(node_kinds);

}  // namespace
