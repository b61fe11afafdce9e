// The checkpoint copy of a whole voice into its twin and back: for every
// node kind, both graph precisions, the four block-render instances and the
// checked render, a voice copied into a twin and restored from it renders
// the same bits (and probes the same values) as one that was never
// interrupted; a twin of another binding is refused untouched, and every
// structural difference stops with its message.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../nodes/single_node.hpp"
#include "base/invariant.hpp"
#include "modular/program_helpers.hpp"
#include "source_resources.hpp"
#include "synth/generator_return/plan.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;

using modular_test::binary64;

MappingValue mapping(const PatchPrecision& p, double v) {
  return p.mappings == ValuePrecision::Binary64 ? MappingValue::binary64(v)
                                                : MappingValue::binary32(static_cast<float>(v));
}

ParameterValue control_value(const ModularVoice& v, std::size_t node, double x) {
  return v.nodes()[node].has_wide_controls() ? ParameterValue::binary64(x)
                                             : ParameterValue::binary32(static_cast<float>(x));
}

// A program with its plan and shared resources; voices of it are twins.
struct CheckpointRig {
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;
  float rate = 48000.0f;

  ModularVoice voice(std::uint64_t index = 0) const {
    return ModularVoice::create(program, rate, index, 4, resources, plan);
  }
};

// With `filtered`, the voices return through the filtered return with a
// gain delay of three sub-samples instead of the legacy decimators.
CheckpointRig checkpoint_rig(CompiledPatch program, float rate = 48000.0f, bool filtered = false) {
  const float factor = static_cast<float>(program.quality >= 2 ? 4 : program.quality == 1 ? 2 : 1);
  CheckpointRig r{nullptr, {}, voice_test::source_resources(rate * factor), rate};
  if (filtered) {
    static const auto plan = std::make_shared<const GeneratorReturnPlan>(GeneratorReturnPlan::prepare());
    r.resources.return_law = ReturnLaw::FilteredCounted;
    r.resources.output_return = ReturnResources{plan, 3};
  }
  program.assets = {1, 1, 0};
  auto plan = VoiceStoragePlan::build(program, r.resources.internal_rate);
  EXPECT_TRUE(plan) << static_cast<int>(plan.error());
  if (!plan) return r;
  r.plan = std::move(*plan);
  for (const NodePlan& n : r.plan.nodes) {
    if (n.comb_layout) r.resources.comb_layout = n.comb_layout;
  }
  r.program = std::make_shared<const CompiledPatch>(std::move(program));
  return r;
}

using modular_test::index_of;

// --- the node kinds and the four instances ---

struct Kind {
  std::string name;
  NodeKind kind;
  NodeLaws laws{};
  // Runs only in binary64 graphs.
  bool wide_only = false;
  // Renders only through the checked frame render.
  bool checked_only = false;
};

NodeLaws oscillator(std::uint8_t variant) {
  NodeLaws l;
  l.oscillator_variant = variant;
  return l;
}

std::vector<Kind> kinds() {
  NodeLaws accurate_lfo;
  accurate_lfo.lfo_phase = AccuracyLaw::Accurate;
  NodeLaws accurate_envelope;
  accurate_envelope.envelope = AccuracyLaw::Accurate;
  NodeLaws cubic;
  cubic.sync_law = 1;
  NodeLaws precise_filter;
  precise_filter.filter_numerics = NumericPrecision::Binary64;
  NodeLaws wide_function;
  wide_function.function_numerics = NumericPrecision::Binary64;
  NodeLaws native_fm;
  native_fm.fm_numerics = NumericPrecision::Binary64;
  NodeLaws moment;
  moment.phase_source = PhaseSourceLaw::Moment20;
  NodeLaws reconstructed;
  reconstructed.phase_source = PhaseSourceLaw::Reconstructed20;
  return {
      {"performance", NodeKind{NodeType::Performance}},
      {"oscillator 0", NodeKind{NodeType::Oscillator, 1}, oscillator(0)},
      {"oscillator 1", NodeKind{NodeType::Oscillator, 3}, oscillator(1)},
      {"oscillator 2", NodeKind{NodeType::Oscillator, 2}, oscillator(2)},
      {"oscillator 3", NodeKind{NodeType::Oscillator, 0}, oscillator(3)},
      {"sync oscillator", NodeKind{NodeType::SyncOscillator, 1}},
      {"multi-wave", NodeKind{NodeType::MultiWaveOscillator}, cubic},
      {"wavefolder", NodeKind{NodeType::Wavefolder}},
      {"comb", NodeKind{.type = NodeType::CombResonator, .minimum_frequency_hz = 40}},
      {"unison", NodeKind{NodeType::Unison, 1, 0, 5}},
      {"fm operator", NodeKind{NodeType::FmOperator}},
      {"fm operator native", NodeKind{NodeType::FmOperator}, native_fm, true},
      {"fm operator reconstructed", NodeKind{NodeType::FmOperator}, reconstructed, false, true},
      {"additive", NodeKind{NodeType::Additive, 0, 0, 3}},
      {"wavetable point", NodeKind{NodeType::Wavetable}},
      {"wavetable moment", NodeKind{NodeType::Wavetable}, moment, false, true},
      {"lfo", NodeKind{NodeType::Lfo}},
      {"lfo accurate", NodeKind{NodeType::Lfo}, accurate_lfo},
      {"envelope", NodeKind{NodeType::Envelope}},
      {"envelope accurate", NodeKind{NodeType::Envelope}, accurate_envelope},
      {"filter", NodeKind{.type = NodeType::Filter, .mode = 1}},
      {"state-variable filter", NodeKind{NodeType::StateVariableFilter}},
      {"state-variable filter precise", NodeKind{NodeType::StateVariableFilter}, precise_filter, true},
      {"ladder", NodeKind{NodeType::LadderFilter}},
      {"ladder precise", NodeKind{NodeType::LadderFilter}, precise_filter, true},
      {"filter bank", NodeKind{NodeType::FilterBank}},
      {"mixer", NodeKind{NodeType::Mixer}},
      {"vca", NodeKind{NodeType::Vca}},
      {"math", NodeKind{.type = NodeType::Math, .mode = 2}},
      {"noise", NodeKind{NodeType::Noise}},
      {"colored noise", NodeKind{NodeType::ColoredNoise, 0, 0, 16}},
      {"physical noise", NodeKind{NodeType::PhysicalNoise, 0, 0, 8}},
      {"sample and hold", NodeKind{NodeType::SampleHold}},
      {"hold bank", NodeKind{NodeType::SampleHoldBank, 0, 0, 3}},
      {"trigger delay", NodeKind{NodeType::TriggerDelay, 0, 0, 3}},
      {"slew linear", NodeKind{.type = NodeType::Slew, .mode = 0}},
      {"slew exponential", NodeKind{.type = NodeType::Slew, .mode = 1}},
      {"step sequencer", NodeKind{NodeType::StepSequencer}},
      {"musical clock", NodeKind{NodeType::MusicalClock}},
      {"sequential switch", NodeKind{NodeType::SequentialSwitch, 0, 0, 4}},
      {"control sequencer", NodeKind{NodeType::ControlSequencer, 0, 0, 4}},
      {"unit delay", NodeKind{NodeType::UnitDelay}},
      {"constant", NodeKind{NodeType::Constant}},
      {"contour", NodeKind{NodeType::ContourEnvelope}},
      {"function generator", NodeKind{NodeType::FunctionGenerator, 0, 1, 4}},
      {"function generator binary64", NodeKind{NodeType::FunctionGenerator, 0, 1, 3}, wide_function, true},
      {"spectral morph", NodeKind{NodeType::SpectralMorph, 0, 0, 2}},
  };
}

enum class Instance { Poly, Mono, PolyTimed, MonoTimed };
constexpr Instance kInstances[] = {Instance::Poly, Instance::Mono, Instance::PolyTimed, Instance::MonoTimed};

bool timed(Instance i) { return i == Instance::PolyTimed || i == Instance::MonoTimed; }
bool mono(Instance i) { return i == Instance::Mono || i == Instance::MonoTimed; }

// The node under test (1) driven by an LFO (3) plus noise (4) summed in a
// mixer (5) into every port whose default is neither the voice frequency
// nor the voice gate, its last control modulated by the LFO, its first and
// last outputs into the output (2). The
// timed instances feed the node back into the mixer three samples late.
CompiledPatch node_program(const Kind& k, const PatchPrecision& precision, Instance instance) {
  const auto build = [&](bool cabled) {
    ProgramBuilder b(precision);
    b.node(1, k.kind, k.laws, 11).node(2, NodeKind{NodeType::Output}).output(2);
    b.node(3, NodeKind{NodeType::Lfo}).node(4, NodeKind{NodeType::Noise}, {}, 5).node(5, NodeKind{NodeType::Mixer});
    b.quality(instance == Instance::Poly ? 0 : instance == Instance::Mono ? 2 : 1);
    b.parameter({3, parameter_id(C::Rate)}, 23.0);
    b.cable({3, 0}, {5, 0}).cable({4, 0}, {5, 1}, mapping(precision, 0.2));
    if (timed(instance)) b.cable({1, 0}, {5, 2}, mapping(precision, 0.5), mapping(precision, 0.0), 3);
    if (!cabled) return b.build();
    const CompiledPatch bare = b.build();
    const CompiledNode& row = bare.nodes[index_of(bare, 1)];
    for (std::uint32_t port = 0; port < row.input_count; ++port) {
      const PortDefaultKind d = row.ports[port].default_value.kind;
      if (d == PortDefaultKind::Frequency || d == PortDefaultKind::Gate) continue;
      b.cable({5, 0}, {1, port});
    }
    // The LFO also modulates the node's last control.
    const std::span<const ParameterDomain> rows = parameter_descriptors(k.kind);
    if (!rows.empty()) b.modulation({3, 0}, {1, rows.back().id}, mapping(precision, 0.125), mapping(precision, 0.0));
    if (row.output_count > 0) {
      b.cable({1, 0}, {2, 0}, mapping(precision, 0.25));
      b.cable({1, row.output_count - 1}, {2, 1}, mapping(precision, 0.25));
    }
    return b.build();
  };
  CompiledPatch p = build(true);
  if (mono(instance)) p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Exponential, 20.0f, 30.0f}};
  return p;
}

// --- rendering with a fixed script of events, traced bit for bit ---

constexpr std::size_t kBlock = 16;
constexpr std::size_t kBefore = 128;
constexpr std::size_t kAfter = 112;

// Copies are taken at frame kBefore, while the note is held and a control
// still moves, or after the note's release.
enum class Script { Held, Released };

void write_control(ModularVoice& v, std::size_t node, std::size_t control, double x) {
  if (control < v.nodes()[node].controls.size()) v.write_control(node, control, control_value(v, node, x));
}

// The events of a script at the start of the block that begins at `frame`:
// a note, a control write and the release around the copy, then a second
// note and its release.
void events(ModularVoice& v, std::size_t frame, std::size_t node, Script script) {
  const bool held = script == Script::Held;
  if (frame == 0) v.start_note(ModularNote{60, 10.0f, 0.8f, std::nullopt}, 0);
  if (frame == (held ? 112u : 160u)) write_control(v, node, 0, 0.375);
  if (frame == (held ? 144u : 96u)) v.release();
  if (frame == 192) {
    v.start_note(ModularNote{64, -20.0f, 0.6f, std::nullopt}, note_start_flags::kLegato | note_start_flags::kGlideLegato);
  }
  if (frame == 224) v.release();
}

// Every probed signal and control of every node, as bits.
void probe_all(const ModularVoice& v, std::vector<std::uint64_t>& trace) {
  for (std::size_t i = 0; i < v.nodes().size(); ++i) {
    for (std::uint32_t k = 0; k < v.program().nodes[i].output_count; ++k) {
      trace.push_back(std::bit_cast<std::uint64_t>(v.probe_signal(i, k).value));
    }
    for (std::size_t c = 0; c < v.nodes()[i].controls.size(); ++c) {
      trace.push_back(std::bit_cast<std::uint64_t>(v.probe_control(i, c).value));
    }
  }
}

// Frames [from, from + count) with the script's events; the output and the
// probes after each block.
std::vector<std::uint64_t> run(ModularVoice& v, std::size_t from, std::size_t count, bool checked, std::size_t node,
                               Script script = Script::Held) {
  std::vector<std::uint64_t> trace;
  std::vector<float> left(kBlock);
  std::vector<float> right(kBlock);
  for (std::size_t frame = from; frame < from + count; frame += kBlock) {
    events(v, frame, node, script);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    if (checked) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        const FrameResult r = v.render_checked_frame(left[i], right[i]);
        trace.push_back(r ? (r->sounding ? 1u : 2u) : 3u);
      }
    } else {
      v.render_block(left, right);
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
      trace.push_back(std::uint64_t{std::bit_cast<std::uint32_t>(left[i])} << 32 | std::bit_cast<std::uint32_t>(right[i]));
    }
    probe_all(v, trace);
  }
  return trace;
}

// The first entry where two traces differ, or -1.
long first_difference(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return -1;
}

// A twin that has played something else: another note with expression,
// another control moving, other voice settings, glide and tuning, then a
// choke.
void play_elsewhere(ModularVoice& twin, std::size_t node, bool checked) {
  twin.set_voice_settings(ModularVoiceSettings{AdsrSettings{2.0f, 20.0f, 0.3f, 40.0f}, 0.5f, 0.9f});
  twin.set_glide_law(GlideLaw{GlideKind::Linear, 7.0f, 9.0f});
  twin.set_tuning_offset(0.7);
  twin.set_global_expression({0.3f, 0.6f, 0.1f, 0.9f});
  twin.start_note(ModularNote{30, 40.0f, 0.3f, PerformanceSignals::Values{0.2f, 0.4f, 0.6f, 0.8f}}, 0);
  write_control(twin, node, 1, 0.9);
  (void)run(twin, 1, 48, checked, node);
  twin.choke();
  (void)run(twin, 1, 16, checked, node);
}

// Render N frames; copy the voice into a twin that played something else;
// render M frames; restore the voice from the twin; render the same M
// frames again, and the twin too. Every run equals the last M frames of an
// uninterrupted render. With `proved`, the twin and the voice were copied
// once before the twin played, so that both copies are those of a pair
// already checked; else the first copy checks the pair and the copy back
// does not.
void expect_resumes(const CheckpointRig& r, std::size_t node, bool checked, const std::string& what,
                    const std::function<void(const ModularVoice&)>& at_copy = {}, Script script = Script::Held,
                    bool proved = false) {
  ModularVoice reference = r.voice(1);
  (void)run(reference, 0, kBefore, checked, node, script);
  const std::vector<std::uint64_t> expected = run(reference, kBefore, kAfter, checked, node, script);

  ModularVoice v = r.voice(1);
  ModularVoice twin = r.voice(1);
  if (proved) EXPECT_FALSE(NodeStates::copy_from_checkpoint(twin, v).raised) << what;
  play_elsewhere(twin, node, checked);
  (void)run(v, 0, kBefore, checked, node, script);
  if (at_copy) at_copy(v);
  EXPECT_EQ(NodeStates::structures_proved(v, twin), proved) << what;
  test_support::AllocationCounter counter;
  EXPECT_FALSE(NodeStates::copy_from_checkpoint(twin, v).raised) << what;
  const std::size_t copy_allocations = counter.count();
  const std::vector<std::uint64_t> first = run(v, kBefore, kAfter, checked, node, script);
  // The copy back is one of a pair already checked: it skips the checks.
  EXPECT_TRUE(NodeStates::structures_proved(v, twin)) << what;
  counter.reset();
  EXPECT_FALSE(NodeStates::copy_from_checkpoint(v, twin).raised) << what;
  EXPECT_EQ(copy_allocations + counter.count(), 0u) << what << ": the copies allocate nothing";
  const std::vector<std::uint64_t> again = run(v, kBefore, kAfter, checked, node, script);
  const std::vector<std::uint64_t> from_twin = run(twin, kBefore, kAfter, checked, node, script);
  EXPECT_EQ(first_difference(first, expected), -1) << what << ": the run after the copy into the twin";
  EXPECT_EQ(first_difference(again, expected), -1) << what << ": the run after the restore";
  EXPECT_EQ(first_difference(from_twin, expected), -1) << what << ": the twin's run";
}

TEST(VoiceCheckpoint, EveryKindResumesBitExactlyInEveryInstance) {
  for (const Kind& k : kinds()) {
    for (const PatchPrecision& precision : {PatchPrecision{}, binary64()}) {
      if (k.wide_only && precision.signals != ValuePrecision::Binary64) continue;
      for (const Instance instance : kInstances) {
        // The moment law costs a millisecond a frame: one instance suffices.
        if (k.checked_only && instance != Instance::Poly) continue;
        const CheckpointRig r = checkpoint_rig(node_program(k, precision, instance));
        ASSERT_TRUE(r.program) << k.name;
        const std::string what = k.name + (precision.signals == ValuePrecision::Binary64 ? " binary64" : " binary32") +
                                 " instance " + std::to_string(static_cast<int>(instance));
        const std::size_t node = index_of(*r.program, 1);
        for (const bool proved : {false, true}) {
          const std::string how = proved ? " (a checked pair)" : "";
          if (!k.checked_only) expect_resumes(r, node, false, what + how, {}, Script::Held, proved);
          if (k.checked_only || instance == Instance::Poly || instance == Instance::MonoTimed) {
            expect_resumes(r, node, true, what + " checked" + how, {}, Script::Held, proved);
          }
        }
      }
    }
  }
}

// An envelope in its release, a linear slew carrying a compensation term
// and a contour still in its delay stage when the copy is taken.
TEST(VoiceCheckpoint, ReleasingEnvelopeCompensatedSlewAndDelayedContourResume) {
  for (const PatchPrecision& precision : {PatchPrecision{}, binary64()}) {
    ProgramBuilder b(precision);
    b.node(1, NodeKind{NodeType::Envelope}).node(2, NodeKind{.type = NodeType::Slew, .mode = 0});
    b.node(3, NodeKind{NodeType::ContourEnvelope}).node(4, NodeKind{NodeType::Lfo});
    b.node(5, NodeKind{NodeType::Mixer}).node(6, NodeKind{NodeType::Output}).output(6);
    b.node(7, NodeKind{NodeType::Constant}).parameter({7, parameter_id(C::Value)}, 1.0);
    // The contour's own gate rises with the first sample and stays high.
    b.cable({7, 0}, {3, 0});
    b.parameter({2, parameter_id(C::RiseRate)}, 3.7).parameter({2, parameter_id(C::FallRate)}, 2.9);
    b.parameter({3, parameter_id(C::Delay)}, 4.0).parameter({4, parameter_id(C::Rate)}, 31.0);
    b.cable({4, 0}, {2, 0}).cable({1, 0}, {5, 0}).cable({2, 0}, {5, 1}).cable({3, 0}, {5, 2}).cable({5, 0}, {6, 0});
    const CheckpointRig r = checkpoint_rig(b.build());
    const std::size_t envelope = index_of(*r.program, 1);
    const std::size_t slew = index_of(*r.program, 2);
    const std::size_t contour = index_of(*r.program, 3);
    std::size_t checked_states = 0;
    expect_resumes(r, slew, false, "three states", [&](const ModularVoice& v) {
      const EnvelopeNodeState* e = v.nodes()[envelope].state.get<EnvelopeNodeState>();
      ASSERT_NE(e, nullptr);
      ASSERT_NE(e->envelope.legacy(), nullptr);
      EXPECT_EQ(e->envelope.legacy()->stage(), AdsrEnvelope::Stage::Release);
      const SlewState* s = v.nodes()[slew].state.get<SlewState>();
      if (s != nullptr) {
        EXPECT_NE(s->compensation, 0.0);
        ++checked_states;
      }
      const ContourNodeState* c = v.nodes()[contour].state.get<ContourNodeState>();
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->stages.stage, ContourStage::Delay);
      ++checked_states;
    }, Script::Released);
    EXPECT_GE(checked_states, 1u);
  }
}

// --- the binding ---

TEST(VoiceCheckpoint, ATwinOfAnotherBindingIsRefusedBeforeAnyFieldIsTouched) {
  const Kind k{"state-variable filter", NodeKind{NodeType::StateVariableFilter}};
  const CompiledPatch program = node_program(k, {}, Instance::PolyTimed);
  const CheckpointRig r = checkpoint_rig(program);
  const CheckpointRig same_patch = checkpoint_rig(program);
  const CheckpointRig other_rate = checkpoint_rig(program, 44100.0f);
  const std::size_t node = index_of(*r.program, 1);
  ModularVoice reference = r.voice(1);
  (void)run(reference, 0, kBefore, false, node);
  const std::vector<std::uint64_t> expected = run(reference, kBefore, kAfter, false, node);

  struct Case {
    const char* name;
    ModularVoice twin;
  };
  Case cases[] = {{"another program", same_patch.voice(1)}, {"another voice", r.voice(2)},
                  {"another rate", other_rate.voice(1)}};
  for (Case& c : cases) {
    (void)run(c.twin, 0, 64, false, node);
    ModularVoice v = r.voice(1);
    (void)run(v, 0, kBefore, false, node);
    EXPECT_TRUE(NodeStates::copy_from_checkpoint(v, c.twin).raised) << c.name;
    EXPECT_EQ(first_difference(run(v, kBefore, kAfter, false, node), expected), -1) << c.name << ": the voice is untouched";
  }
}

// A pair checked once is not checked again while both keep their
// structures; a voice that moved has a new one and is checked again.
TEST(VoiceCheckpoint, AMovedVoiceIsCheckedAgain) {
  const Kind k{"state-variable filter", NodeKind{NodeType::StateVariableFilter}};
  const CheckpointRig r = checkpoint_rig(node_program(k, {}, Instance::Poly));
  ModularVoice v = r.voice(1);
  ModularVoice twin = r.voice(1);
  EXPECT_FALSE(NodeStates::structures_proved(v, twin));
  ASSERT_FALSE(NodeStates::copy_from_checkpoint(twin, v).raised);
  EXPECT_TRUE(NodeStates::structures_proved(v, twin));
  EXPECT_TRUE(NodeStates::structures_proved(twin, v));
  ModularVoice moved = std::move(v);
  EXPECT_FALSE(NodeStates::structures_proved(moved, twin));
  ASSERT_FALSE(NodeStates::copy_from_checkpoint(moved, twin).raised);
  EXPECT_TRUE(NodeStates::structures_proved(moved, twin));
}

// --- structural differences behind one binding ---

// Two voices holding one program object whose structure changed between
// their builds: what only a broken twin construction can produce.
struct BrokenTwins {
  std::shared_ptr<CompiledPatch> program;
  CheckpointRig first;
  CheckpointRig second;
  std::optional<ModularVoice> live;
  std::optional<ModularVoice> twin;
};

std::unique_ptr<BrokenTwins> broken_twins(CompiledPatch a, CompiledPatch b) {
  auto t = std::make_unique<BrokenTwins>();
  t->first = checkpoint_rig(std::move(a));
  t->second = checkpoint_rig(std::move(b));
  t->program = std::make_shared<CompiledPatch>(*t->first.program);
  t->live.emplace(ModularVoice::create(t->program, 48000.0f, 0, 1, t->first.resources, t->first.plan));
  *t->program = *t->second.program;
  t->twin.emplace(ModularVoice::create(t->program, 48000.0f, 0, 1, t->second.resources, t->second.plan));
  return t;
}

CompiledPatch one_node(NodeKind kind, NodeLaws laws = {}, PatchPrecision precision = {}) {
  ProgramBuilder b(precision);
  b.node(1, kind, laws).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  return b.build();
}

// The same program with a delayed cable from node 1 into the output's
// second input, or played monophonically.
CompiledPatch delayed(const CompiledPatch& p) {
  ProgramBuilder b;
  b.node(1, p.nodes[index_of(p, 1)].kind).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 2);
  return b.build();
}

CompiledPatch monophonic(CompiledPatch p) {
  p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 40.0f, 60.0f}};
  return p;
}

TEST(VoiceCheckpointDeathTest, EachStructuralDifferenceStopsWithItsMessage) {
  NodeLaws accurate_lfo;
  accurate_lfo.lfo_phase = AccuracyLaw::Accurate;
  PatchPrecision wide_parameters;
  wide_parameters.parameters = wide_parameters.targets = ValuePrecision::Binary64;
  PatchPrecision wide_signals;
  wide_signals.signals = ValuePrecision::Binary64;
  struct Case {
    CompiledPatch live;
    CompiledPatch twin;
    const char* message;
  };
  const Case cases[] = {
      {one_node(NodeKind{NodeType::Constant}), one_node(NodeKind{NodeType::Noise}), "checkpoint node kind"},
      {one_node(NodeKind{NodeType::Lfo}), one_node(NodeKind{NodeType::Lfo}, accurate_lfo), "checkpoint LFO phase law"},
      {one_node(NodeKind{NodeType::Constant}), one_node(NodeKind{NodeType::Constant}, {}, wide_parameters),
       "checkpoint construction precision"},
      {one_node(NodeKind{NodeType::Constant}), one_node(NodeKind{NodeType::Constant}, {}, wide_signals),
       "same program binds graph signal domain"},
      {one_node(NodeKind{NodeType::SampleHold}), one_node(NodeKind{NodeType::SampleHold}, {}, wide_signals),
       "checkpoint signal precision"},
      {one_node(NodeKind{NodeType::Constant}), delayed(one_node(NodeKind{NodeType::Constant})),
       "same program and resources bind transport shape"},
      {one_node(NodeKind{NodeType::Constant}), monophonic(one_node(NodeKind{NodeType::Constant})),
       "same program binds play mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::unique_ptr<BrokenTwins> t;
    try { t = broken_twins(c.live, c.twin); } catch (const base::InvariantFailure& e) { FAIL() << e.message(); }
    EXPECT_DEATH((void)NodeStates::copy_from_checkpoint(*t->live, *t->twin),
                 std::string("internal error: entered unreachable code: ") + c.message);
  }
}

// Utility members of equal shape differ only in their state, so the
// member check is seen on the node states themselves.
TEST(VoiceCheckpointDeathTest, UtilityMembersMustAgree) {
  node_test::SingleNode math = node_test::single(NodeKind{NodeType::Math});
  node_test::SingleNode vca = node_test::single(NodeKind{NodeType::Vca});
  EXPECT_DEATH(node_state_copy::copy_node_state(math.node().state, vca.node().state),
               "internal error: entered unreachable code: checkpoint utility kind");
  NodeLaws native;
  native.fm_numerics = NumericPrecision::Binary64;
  node_test::SingleNode fm = node_test::single(NodeKind{NodeType::FmOperator}, {}, {}, binary64());
  node_test::SingleNode native_fm = node_test::single(NodeKind{NodeType::FmOperator}, native, {}, binary64());
  ASSERT_NE(fm.node().state.kernel(), native_fm.node().state.kernel());
  EXPECT_DEATH(node_state_copy::copy_node_state(fm.node().state, native_fm.node().state),
               "internal error: entered unreachable code: checkpoint native FM law");
}

// --- random programs ---

TEST(VoiceCheckpoint, RandomProgramsResumeBitExactly) {
  const std::vector<Kind> all = kinds();
  std::mt19937 random(73);
  for (int program = 0; program < 24; ++program) {
    const PatchPrecision precision = program % 2 == 1 ? binary64() : PatchPrecision{};
    const bool checked = program % 4 == 0;
    std::vector<const Kind*> eligible;
    for (const Kind& k : all) {
      if ((k.wide_only && precision.signals != ValuePrecision::Binary64) || (k.checked_only && !checked)) continue;
      eligible.push_back(&k);
    }
    ProgramBuilder b(precision);
    const int count = 3 + static_cast<int>(random() % 5);
    std::vector<NodeKind> chosen;
    for (int i = 0; i < count; ++i) {
      const Kind& k = *eligible[random() % eligible.size()];
      b.node(static_cast<NodeId>(i + 1), k.kind, k.laws, static_cast<std::uint32_t>(random() % 100 + 1));
      chosen.push_back(k.kind);
    }
    const NodeId out = static_cast<NodeId>(count + 1);
    b.node(out, NodeKind{NodeType::Output}).output(out).quality(static_cast<std::uint8_t>(random() % 3));
    const CompiledPatch bare = b.build();
    for (int c = 0; c < 3 * count; ++c) {
      const int from = static_cast<int>(random() % count);
      const int to = static_cast<int>(random() % count);
      const CompiledNode& source = bare.nodes[index_of(bare, static_cast<NodeId>(from + 1))];
      const CompiledNode& target = bare.nodes[index_of(bare, static_cast<NodeId>(to + 1))];
      if (source.output_count == 0 || target.input_count == 0) continue;
      const std::uint32_t delay = from < to ? 0 : 1 + static_cast<std::uint32_t>(random() % 4);
      const double gain = std::uniform_real_distribution<double>(-2.0, 2.0)(random);
      b.cable({static_cast<NodeId>(from + 1), static_cast<std::uint32_t>(random() % source.output_count)},
              {static_cast<NodeId>(to + 1), static_cast<std::uint32_t>(random() % target.input_count)},
              mapping(precision, gain), mapping(precision, 0.0), delay);
    }
    for (int i = 0; i < count; ++i) {
      const CompiledNode& row = bare.nodes[index_of(bare, static_cast<NodeId>(i + 1))];
      if (row.output_count > 0) b.cable({static_cast<NodeId>(i + 1), 0}, {out, static_cast<std::uint32_t>(i % 2)});
      const std::span<const ParameterDomain> rows = parameter_descriptors(chosen[i]);
      if (rows.empty()) continue;
      const ParameterDomain& d = rows[random() % rows.size()];
      const double t = std::uniform_real_distribution<double>(0.0, 1.0)(random);
      b.parameter({static_cast<NodeId>(i + 1), d.id}, d.minimum + t * (d.maximum - d.minimum));
      if (random() % 2 == 0) {
        const ParameterDomain& m = rows[random() % rows.size()];
        b.modulation({static_cast<NodeId>(1 + random() % count), 0}, {static_cast<NodeId>(i + 1), m.id},
                     mapping(precision, 0.25), mapping(precision, 0.0));
      }
    }
    CompiledPatch p = b.build();
    if (program % 3 == 2) p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 40.0f, 60.0f}};
    const CheckpointRig r = checkpoint_rig(std::move(p), 48000.0f, program % 3 == 1);
    ASSERT_TRUE(r.program) << program;
    // Every other pair of programs copies between twins already checked.
    const bool proved = (program / 2) % 2 == 1;
    expect_resumes(r, random() % r.program->node_count(), checked, "program " + std::to_string(program), {},
                   Script::Held, proved);
  }
}

}  // namespace
}  // namespace synth
