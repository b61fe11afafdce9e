/*
 * Checks how values are read out of a sounding voice on request. A request places targets at
 * numbered positions, and the answer puts its readings at the same positions. The rig keeps a
 * patch, a voice pool, and authored and effective parameter columns side by side, so changing one
 * of them shows which source a reading came from. A voice has to be started and then rendered
 * before it can answer, so the tests go through note, render and probe in that order, or stop
 * early to get the matching error.
 */
#include "synth/modular/host/probe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modular/program_helpers.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using Pool = VoicePool<ModularVoice>;

// constant (3, value 0.1) and noise (5) into the output (8).
CompiledPatch program(PatchPrecision precision = {}, std::uint8_t quality = 0) {
  ProgramBuilder b(precision);
  b.node(3, NodeKind{NodeType::Constant}).node(5, NodeKind{NodeType::Noise}, {}, 3);
  b.node(8, NodeKind{NodeType::Output}).output(8).quality(quality);
  // 0.1 has no exact binary form, so its binary32 and binary64 values differ. The compact test
  // depends on this to show that a binary64 value is narrowed.
  b.parameter({3, parameter_id(C::Value)}, 0.1);
  b.cable({3, 0}, {8, 1}).cable({5, 0}, {8, 0});
  return b.build();
}

using modular_test::binary64;

// Holds what a probe reads from. The parameter columns belong to the rig and not to the pool, so
// changing one does not reach the voices.
struct ProbeRig {
  std::shared_ptr<const CompiledPatch> patch;
  PreparedResources resources;
  std::vector<ParameterValueColumn> authored;
  std::vector<ParameterValueColumn> effective;
  // Declared last on purpose: members are built in declaration order, and `make_pool` reads
  // `patch` and `resources` while the pool is being constructed.
  Pool pool;

  explicit ProbeRig(CompiledPatch p, std::size_t voices = 2) : ProbeRig(std::make_shared<const CompiledPatch>(std::move(p)), voices) {}
  ProbeRig(std::shared_ptr<const CompiledPatch> p, std::size_t count)
      : patch(std::move(p)), pool(make_pool(*patch, patch, resources, count)) {
    // Both columns start as copies of the node's compiled parameters, one entry for each node in
    // patch order, so `row` indexes them as well as the voices.
    for (const CompiledNode& node : patch->nodes) {
      authored.push_back(node.parameters);
      effective.push_back(node.parameters);
    }
  }
  // Static because it runs before the rig is complete; it gets by argument what is already built.
  static Pool make_pool(const CompiledPatch& program, const std::shared_ptr<const CompiledPatch>& shared,
                        const PreparedResources& resources, std::size_t count) {
    const VoiceStoragePlan plan = *VoiceStoragePlan::build(program, resources.internal_rate);
    std::vector<ModularVoice> voices;
    for (std::size_t v = 0; v < count; ++v) voices.push_back(ModularVoice::create(shared, 48000.0f, v, count, resources, plan));
    return Pool::construct_from_layout(VoicePoolLayout::of(count), std::move(voices));
  }
  // Turns a node identity into its position in the patch. An unknown identity records a failure
  // and gives 0, so the test carries on with a valid index and not one past the end.
  std::uint32_t row(NodeId id) const {
    for (std::uint32_t i = 0; i < patch->nodes.size(); ++i) {
      if (patch->nodes[i].identity == id) return i;
    }
    ADD_FAILURE() << "no node " << id;
    return 0;
  }
  // The samples are thrown away. What matters is that the voices have rendered since their last
  // note, without which a probe is refused.
  void render(std::size_t frames = 16) {
    std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
    pool.render(l, r);
  }
  std::expected<void, ProbeError> probe(const ProbeRequest& request, ProbeRecord& record) const {
    return observe_into(*patch, pool, authored, effective, request, record);
  }
};

// Builds a request whose other positions stay empty. The position matters, as both the reading and
// an address error refer to it.
ProbeRequest only(std::size_t position, ProbeTarget target, VoiceQuery selection = VoiceQuery::newest()) {
  ProbeRequest request;
  request.selection = selection;
  request.targets[position] = target;
  return request;
}

const ParameterKey kProbedValue{3, parameter_id(C::Value)};

TEST(ModularProbe, OnlyTheTargetsGivenAreRead) {
  ProbeRig rig(program({}, 1));
  rig.pool.note_on(60, 0.0f, 1.0f);
  rig.render();
  // The effective column now says 0.25 while the authored one keeps 0.1, and nothing is rendered
  // afterwards. The three fields of the reading thus have sources that can be told apart, the
  // current value coming from the voice itself.
  rig.effective[rig.row(3)].set(0, ParameterValue::binary32(0.25f));
  ProbeRecord record;
  ASSERT_TRUE(rig.probe(only(7, ProbeTarget::of_parameter(kProbedValue)), record));
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(record.readings[i], ProbeReading{}) << i;
  const ProbeReading& value = record.readings[7];
  EXPECT_EQ(value.kind, ProbeTarget::Kind::Parameter);
  EXPECT_EQ(value.authored, ParameterValue::binary32(0.1f));
  EXPECT_EQ(value.effective, ParameterValue::binary32(0.25f));
  EXPECT_EQ(value.current, rig.pool.voices()[0].probe_control(rig.row(3), 0));
  // `note_on` gives no note identity, so that field is empty and the note is known by its key, 60.
  EXPECT_EQ(record.voice, (VoiceProbe{std::nullopt, false, 0, 60}));
  EXPECT_EQ(record.note_count, 1u);
  EXPECT_EQ(record.quality, 1);

  ASSERT_TRUE(rig.probe(only(0, ProbeTarget::output(5, 0)), record));
  EXPECT_EQ(record.readings[0].kind, ProbeTarget::Kind::Output);
  EXPECT_EQ(record.readings[0].current, rig.pool.voices()[0].probe_signal(rig.row(5), 0));
  // The same record is used for both probes. Position 7 was filled by the first one and must be
  // empty again, so a probe does not leave old readings behind.
  EXPECT_EQ(record.readings[7], ProbeReading{});
}

TEST(ModularProbe, ErrorsNameTheirCause) {
  ProbeRig rig(program());
  ProbeRecord record;
  struct Case {
    const char* what;
    ProbeRequest request;
    ProbeError error;
  };
  const ProbeError no_voice{ProbeError::Kind::VoiceNotAudible};
  // These run before a note is started, yet bad addresses are reported as such. Addresses are
  // therefore resolved before a voice is looked for, and a missing voice shows only when the
  // targets are good.
  const Case cases[] = {
      {"all none", ProbeRequest{}, ProbeError{ProbeError::Kind::EmptySelection}},
      {"unknown node", only(3, ProbeTarget::output(4, 0)), ProbeError::unavailable_address(3)},
      {"port past the outputs", only(0, ProbeTarget::output(5, 1)), ProbeError::unavailable_address(0)},
      {"parameter the kind lacks", only(5, ProbeTarget::of_parameter({3, parameter_id(C::Attack)})),
       ProbeError::unavailable_address(5)},
      {"parameter of no node", only(6, ProbeTarget::of_parameter({9, parameter_id(C::Value)})),
       ProbeError::unavailable_address(6)},
      {"no voice sounding", only(0, ProbeTarget::output(5, 0)), no_voice},
  };
  for (const Case& c : cases) {
    const auto answer = rig.probe(c.request, record);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  // The first unresolved target gives the position, even after good ones.
  ProbeRequest two = only(1, ProbeTarget::output(5, 0));
  two.targets[4] = ProbeTarget::output(77, 0);
  two.targets[6] = ProbeTarget::output(78, 0);
  // Position 1 resolves, 4 and 6 do not, and the answer names 4.
  EXPECT_EQ(rig.probe(two, record).error(), ProbeError::unavailable_address(4));

  rig.pool.note_on(61, 0.0f, 1.0f);
  const ProbeRequest output = only(2, ProbeTarget::output(5, 0));
  EXPECT_EQ(rig.probe(output, record).error(), ProbeError{ProbeError::Kind::NoteNotRendered});
  // One note is held and the pool has two voices, so voice 1 is silent. That is a different error
  // from a voice which has a note but has not rendered it.
  EXPECT_EQ(rig.probe(only(2, ProbeTarget::output(5, 0), VoiceQuery::at(1)), record).error(), no_voice);
  rig.render();
  EXPECT_TRUE(rig.probe(output, record));
  // A new note on the voice must render again before it answers.
  rig.pool.note_on(61, 0.0f, 1.0f);
  EXPECT_EQ(rig.probe(output, record).error(), ProbeError{ProbeError::Kind::NoteNotRendered});
}

// Uses a binary64 patch, so values have to be narrowed on their way into the compact record, and
// finds the voice by its note identity.
TEST(ModularProbe, CompactFormCarriesBinary32Values) {
  ProbeRig rig(program(binary64()));
  IdentifiedNoteOn start;
  start.note_id = 44;
  start.key = 62;
  start.velocity = 1.0f;
  ASSERT_TRUE(rig.pool.identified_retrigger(start));
  rig.render();
  rig.effective[rig.row(3)].set(0, ParameterValue::binary64(0.3));
  ProbeRequest request = only(1, ProbeTarget::of_parameter(kProbedValue), VoiceQuery::identity(44));
  request.targets[2] = ProbeTarget::output(5, 0);
  CompactProbeRecord compact;
  // Created once the rig and the request exist, so the count covers the probe alone.
  test_support::AllocationCounter allocations;
  ASSERT_TRUE(observe(*rig.patch, rig.pool, rig.authored, rig.effective, request, compact));
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(compact.voice, (VoiceProbe{44, false, 0, 62}));
  EXPECT_FALSE(compact.readings[0]);
  ASSERT_TRUE(compact.readings[1]);
  EXPECT_TRUE(compact.readings[1]->has_authored);
  EXPECT_EQ(compact.readings[1]->authored, 0.1f);
  EXPECT_TRUE(compact.readings[1]->has_effective);
  EXPECT_EQ(compact.readings[1]->effective, 0.3f);
  const ObservedValue control = rig.pool.voices()[0].probe_control(rig.row(3), 0);
  EXPECT_TRUE(control.binary64);
  // The reading prefers the binary32 value the control carries, if there is one, and otherwise
  // narrows the binary64 value.
  EXPECT_EQ(compact.readings[1]->current, control.binary32 ? *control.binary32 : static_cast<float>(control.value));
  ASSERT_TRUE(compact.readings[2]);
  // An output has no parameter behind it, so the flags for the authored and effective values are
  // off and just the current value counts.
  EXPECT_FALSE(compact.readings[2]->has_authored);
  EXPECT_FALSE(compact.readings[2]->has_effective);
  EXPECT_EQ(compact.readings[2]->current, static_cast<float>(rig.pool.voices()[0].probe_signal(rig.row(5), 0).value));
  EXPECT_EQ(compact.note_count, 1u);
  // A refused probe leaves the compact record as it was.
  const CompactProbeRecord before = compact;
  ASSERT_FALSE(observe(*rig.patch, rig.pool, rig.authored, rig.effective, ProbeRequest{}, compact));
  EXPECT_EQ(compact.voice, before.voice);
  EXPECT_EQ(compact.readings, before.readings);
}

}  // namespace
}  // namespace synth
