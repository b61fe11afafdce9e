#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/runtime/mapping_install.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/wavetable/bank.hpp"
#include "test_support/alloc_counter.hpp"
#include "modular/program_helpers.hpp"
#include "modular/runtime/voice_render.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// noise (1) and a constant (2) modulating an envelope (3) into the output
// (4): the envelope's attack by `scale` x the constant, and its decay too
// when `two_targets`.
CompiledPatch modulated(float scale, bool two_targets = false) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Noise}, {}, 3).node(2, NodeKind{NodeType::Constant}).node(3, NodeKind{NodeType::Envelope});
  b.node(4, NodeKind{NodeType::Output}).output(4);
  b.parameter({2, parameter_id(C::Value)}, 0.5);
  b.cable({1, 0}, {4, 0}).cable({3, 0}, {4, 1});
  b.modulation({2, 0}, {3, parameter_id(C::Attack)}, MappingValue::binary32(scale), MappingValue::binary32(0.0f));
  if (two_targets) {
    b.modulation({2, 0}, {3, parameter_id(C::Decay)}, MappingValue::binary32(scale), MappingValue::binary32(0.0f));
  }
  return b.build();
}

using modular_test::index_of;

// The voices of a patch on resources with a shared backing of their own.
struct Instrument {
  std::shared_ptr<const CompiledPatch> program;
  PreparedResources resources;
  std::vector<ModularVoice> voices;

  explicit Instrument(CompiledPatch patch, std::size_t count = 2, PreparedResources prepared = {})
      : program(std::make_shared<const CompiledPatch>(std::move(patch))), resources(std::move(prepared)) {
    resources.owner.emplace(dsp::SharedBacking<PoolHandleCell>::create(std::nullopt, PoolHandleCell{}));
    const VoiceStoragePlan plan = *VoiceStoragePlan::build(*program, resources.internal_rate);
    for (std::size_t v = 0; v < count; ++v) voices.push_back(ModularVoice::create(program, 48000.0f, v, count, resources, plan));
  }
  MappingHost host() {
    return {program, 48000.0f, voices.size(), program->node_count(), program->node_count(), &*resources.owner, voices};
  }
};

// A mapping from the instrument's program to `next`, both slots prepared,
// the new overlays made from the plans of `overlays_from`.
PreparedMapping prepare(const Instrument& instrument, std::shared_ptr<const CompiledPatch> next,
                        const CompiledPatch* overlays_from = nullptr) {
  const CompiledPatch& source = overlays_from != nullptr ? *overlays_from : *next;
  const VoiceStoragePlan plan = *VoiceStoragePlan::build(source, 48000.0);
  PreparedMapping m;
  m.old_program = instrument.program;
  m.new_program = next;
  const std::uint32_t envelope = static_cast<std::uint32_t>(index_of(*next, 3));
  m.nodes = {envelope};
  m.sample_rate = 48000.0f;
  m.internal_rate = 48000.0f;
  m.voices_per_slot = instrument.voices.size();
  m.slot_programs = {next, next};
  for (std::size_t r = 0; r < 2 * instrument.voices.size(); ++r) {
    MappingInstallRecord record{next, {}};
    const CompiledNode& row = source.nodes[envelope];
    record.overlays.push_back(EffectiveOverlay::create(row.modulation, plan.modulation[envelope],
                                                       parameter_descriptors(row.kind), 48000.0, base::CpuFeatures{}));
    m.records.push_back(std::move(record));
  }
  return m;
}

using modular_test::render;

TEST(MappingInstall, InstallSwapsOverlaysAndProgramsWithoutAllocating) {
  Instrument inst(modulated(1.0f));
  const auto next = std::make_shared<const CompiledPatch>(modulated(2.0f));
  PreparedMapping m = prepare(inst, next);
  const std::size_t envelope = index_of(*inst.program, 3);
  const std::size_t attack = *parameter_slot(inst.program->nodes[envelope].kind, parameter_id(C::Attack));
  for (ModularVoice& v : inst.voices) {
    v.note_on(60, 0.0f, 1.0f);
    render(v, 8);
    // The overlay left the attack modulated.
    EXPECT_NE(v.nodes()[envelope].controls[attack], v.nodes()[envelope].target(attack));
  }
  const std::shared_ptr<const CompiledPatch> old = inst.program;
  MappingHost host = inst.host();
  test_support::AllocationCounter counter;
  ASSERT_TRUE(mapping_install::preflight(host, m, 0));
  mapping_install::install(host, m, 0);
  EXPECT_EQ(counter.count(), 0u);

  EXPECT_EQ(inst.program, next);
  EXPECT_EQ(m.slot_programs[0], old);
  for (std::size_t v = 0; v < inst.voices.size(); ++v) {
    ModularVoice& voice = inst.voices[v];
    const NodeRuntime& node = voice.nodes()[envelope];
    EXPECT_EQ(&voice.program(), next.get());
    EXPECT_FALSE(voice.rendered());
    // The bases came back before the swap; the new overlay belongs to the new plan.
    EXPECT_EQ(node.controls[attack], node.target(attack));
    ASSERT_TRUE(node.overlay.has_value());
    EXPECT_EQ(&node.overlay->plan(), &next->nodes[envelope].modulation);
    EXPECT_FALSE(node.overlay->saved());
    // The record holds what the voice gave up.
    EXPECT_EQ(m.records[v].program, old);
    ASSERT_TRUE(m.records[v].overlays[0].has_value());
    EXPECT_EQ(&m.records[v].overlays[0]->plan(), &old->nodes[envelope].modulation);
  }
  // The voices render under the new mapping.
  render(inst.voices[0], 4);
  EXPECT_NE(inst.voices[0].nodes()[envelope].controls[attack], inst.voices[0].nodes()[envelope].target(attack));
}

TEST(MappingInstall, PreflightRefusesWhatDiffersBeyondTheMappings) {
  Instrument inst(modulated(1.0f));
  const auto next = std::make_shared<const CompiledPatch>(modulated(2.0f));
  const CompiledPatch wider = modulated(2.0f, true);
  struct Case {
    const char* what;
    void (*change)(PreparedMapping&, MappingHost&);
  };
  static const auto other = std::make_shared<const CompiledPatch>(modulated(1.0f));
  // A backing the voices do not hold.
  static const auto foreign = dsp::SharedBacking<PoolHandleCell>::create(std::nullopt, PoolHandleCell{});
  const Case cases[] = {
      {"prepared against another program", [](PreparedMapping& m, MappingHost&) { m.old_program = other; }},
      {"prepared at 44100 Hz", [](PreparedMapping& m, MappingHost&) { m.sample_rate = 44100.0f; }},
      {"slot not prepared", [](PreparedMapping& m, MappingHost&) { m.slot_programs[0] = nullptr; }},
      {"another voice count", [](PreparedMapping&, MappingHost& h) { h.voice_count = 3; }},
      {"per-node tables of another length", [](PreparedMapping&, MappingHost& h) { h.node_tables = 3; }},
      {"voices on another backing", [](PreparedMapping&, MappingHost& h) { h.backing = &foreign; }},
      {"voices on no backing", [](PreparedMapping&, MappingHost& h) { h.backing = nullptr; }},
      {"internal rate", [](PreparedMapping& m, MappingHost&) { m.internal_rate = 96000.0f; }},
      {"list longer than the records", [](PreparedMapping& m, MappingHost&) { m.nodes.push_back(0); }},
      {"node beyond the voice", [](PreparedMapping& m, MappingHost&) { m.nodes[0] = 99; }},
  };
  for (const Case& c : cases) {
    PreparedMapping m = prepare(inst, next);
    MappingHost host = inst.host();
    c.change(m, host);
    EXPECT_FALSE(mapping_install::preflight(host, m, 0)) << c.what;
  }
  // A record whose overlay has the shape of another plan.
  PreparedMapping wrong = prepare(inst, next, &wider);
  MappingHost host = inst.host();
  EXPECT_FALSE(mapping_install::preflight(host, wrong, 1));
  // Nothing changed.
  EXPECT_EQ(&inst.voices[0].program(), inst.program.get());
  EXPECT_TRUE(mapping_install::preflight(host, prepare(inst, next), 1));
}

// The modulated patch with a wavetable node (5) reading wavetable 1 of
// `tables`.
CompiledPatch modulated_with_wavetable(float scale, const std::vector<CompiledWavetable>& tables) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Noise}, {}, 3).node(2, NodeKind{NodeType::Constant}).node(3, NodeKind{NodeType::Envelope});
  b.node(4, NodeKind{NodeType::Output}).output(4);
  NodeKind wavetable{NodeType::Wavetable};
  wavetable.asset = 1;
  b.node(5, wavetable);
  for (const CompiledWavetable& table : tables) b.wavetable(table);
  b.parameter({2, parameter_id(C::Value)}, 0.5);
  b.cable({1, 0}, {4, 0}).cable({3, 0}, {4, 1});
  b.modulation({2, 0}, {3, parameter_id(C::Attack)}, MappingValue::binary32(scale), MappingValue::binary32(0.0f));
  return b.build();
}

std::shared_ptr<const WavetableBank> flat_bank(float value) {
  return std::make_shared<const WavetableBank>(
      *WavetableBank::create({WavetableBankLevel{8.0f, {std::vector<float>(8, value)}}}));
}

// The host compares the assets a node binds by identity: the same bank at
// another index is the same resource; another bank at the same index is
// not.
TEST(MappingInstall, PreflightComparesNodeResourcesByIdentity) {
  const auto a = flat_bank(0.5f);
  PreparedResources resources;
  resources.wavetable_banks = {a};
  Instrument inst(modulated_with_wavetable(1.0f, {CompiledWavetable{WavetableId{1}, a}}), 2, std::move(resources));
  ASSERT_EQ(NodeResourceBinding::of(*inst.program, index_of(*inst.program, 5)).wavetable, a.get());
  struct Case {
    const char* what;
    std::vector<CompiledWavetable> tables;
    bool fits;
  };
  const Case cases[] = {
      {"the same bank", {CompiledWavetable{WavetableId{1}, a}}, true},
      {"the same bank at another index", {CompiledWavetable{WavetableId{2}, flat_bank(0.1f)}, CompiledWavetable{WavetableId{1}, a}}, true},
      {"another bank at the same index", {CompiledWavetable{WavetableId{1}, flat_bank(0.5f)}}, false},
  };
  for (const Case& c : cases) {
    const auto next = std::make_shared<const CompiledPatch>(modulated_with_wavetable(2.0f, c.tables));
    MappingHost host = inst.host();
    EXPECT_EQ(mapping_install::preflight(host, prepare(inst, next), 0), c.fits) << c.what;
  }
}

// The checkpoint copy skips the structure checks of a pair it checked
// before; an install changes a voice's overlays, so the next copy checks
// again and stops where the two now differ.
// A live voice of `program` that sounds and its twin, copied once, so that
// the pair is proved.
struct ProvedPair {
  PreparedResources resources;
  ModularVoice live;
  ModularVoice twin;

  explicit ProvedPair(const std::shared_ptr<const CompiledPatch>& program)
      : live(voice_of(program, resources)), twin(voice_of(program, resources)) {
    live.note_on(60, 0.0f, 1.0f);
    render(live, 8);
    EXPECT_FALSE(NodeStates::copy_from_checkpoint(twin, live).raised);
    EXPECT_TRUE(NodeStates::structures_proved(live, twin));
  }
  static ModularVoice voice_of(const std::shared_ptr<const CompiledPatch>& program, const PreparedResources& r) {
    return ModularVoice::create(program, 48000.0f, 0, 1, r, *VoiceStoragePlan::build(*program, r.internal_rate));
  }
};

TEST(MappingInstallDeathTest, AnInstalledVoiceIsCheckedAgainByTheCheckpointCopy) {
  const auto program = std::make_shared<const CompiledPatch>(modulated(1.0f));
  const auto next = std::make_shared<const CompiledPatch>(modulated(2.0f));
  const CompiledPatch wider = modulated(2.0f, true);
  ProvedPair pair(program);
  ModularVoice& live = pair.live;
  ModularVoice& twin = pair.twin;

  // Both take the new program; the twin's overlay has the shape of a plan
  // with two targets, which only a broken install gives.
  const std::uint32_t envelope = static_cast<std::uint32_t>(index_of(*next, 3));
  const std::uint32_t nodes[] = {envelope};
  const auto record = [&](const CompiledPatch& source) {
    const VoiceStoragePlan p = *VoiceStoragePlan::build(source, 48000.0);
    const CompiledNode& row = source.nodes[envelope];
    MappingInstallRecord r{next, {}};
    r.overlays.push_back(EffectiveOverlay::create(row.modulation, p.modulation[envelope], parameter_descriptors(row.kind),
                                                  48000.0, base::CpuFeatures{}));
    return r;
  };
  MappingInstallRecord for_live = record(*next);
  MappingInstallRecord for_twin = record(wider);
  MappingInstall::apply_targets(live, for_live, nodes, 1);
  MappingInstall::apply_targets(twin, for_twin, nodes, 1);
  EXPECT_FALSE(NodeStates::structures_proved(live, twin));
  EXPECT_DEATH((void)NodeStates::copy_from_checkpoint(twin, live), "assertion failed: checkpoint modulation bases");
}

// The node records are read-only; a change through the edit access gives
// the voice a new structure, so the pair is checked again and the changed
// record is seen.
static_assert(std::is_same_v<decltype(std::declval<ModularVoice&>().nodes()), std::span<const NodeRuntime>>);

TEST(MappingInstallDeathTest, AnEditedVoiceIsCheckedAgainByTheCheckpointCopy) {
  const auto program = std::make_shared<const CompiledPatch>(modulated(1.0f));
  ProvedPair pair(program);
  ModularVoice& live = pair.live;
  ModularVoice& twin = pair.twin;
  const std::size_t envelope = index_of(*program, 3);
  ASSERT_TRUE(twin.nodes()[envelope].overlay.has_value());
  NodeRuntime& edited = twin.edit_nodes()[envelope];
  edited.overlay.reset();
  edited.has_overlay = false;
  EXPECT_FALSE(NodeStates::structures_proved(live, twin));
  EXPECT_DEATH((void)NodeStates::copy_from_checkpoint(twin, live), "checkpoint construction shape");
}

}  // namespace
}  // namespace synth
