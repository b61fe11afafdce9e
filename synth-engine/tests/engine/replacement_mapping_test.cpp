// A mapping continuation committed through a replacement group: the track
// keeps its modular instrument, which takes the new patch at the block
// start, and the track's generation counts the commit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loop_fixture.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/mapping.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/engine/replacement/preparation.hpp"
#include "synth_test/mapping_install.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// Noise into the output through an envelope whose attack a macro moves by
// `depth` per unit; patches differing in `depth` share one topology.
std::shared_ptr<const CompiledPatch> patch(float depth) {
  // Every call builds the same three nodes, cables, key table and macro, so two patches differ in
  // nothing but the number placed on the route.
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Noise}, {}, 3).node(2, NodeKind{NodeType::Envelope}).node(3, NodeKind{NodeType::Output});
  b.output(3).cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1});
  b.keys(equal_temperament_keys(), 440.0, true);
  b.macro(4, 0, MappingValue::binary32(0.5f));
  // The macro rests at 0.5, so a depth of 40 moves the attack by 20 and a depth of 80 by 40.
  b.macro_route(4, {2, parameter_id(C::Attack)}, MappingValue::binary32(depth));
  return std::make_shared<const CompiledPatch>(b.build());
}

using test::render_frames;

// Runs one member through a whole round: publish, render one 64-frame block whose start takes the
// group, then reclaim it with its verdict written in. Returns null when nothing has come back, so
// callers assert on the result before reading a member.
std::unique_ptr<ReplacementGroup> commit(SynthEngine& engine, const ReplacementPublisher& publisher,
                                         ReplacementMember member) {
  auto group = std::make_unique<ReplacementGroup>();
  group->members.push_back(std::move(member));
  EXPECT_TRUE(replacement::publish_group(*publisher.mailbox, std::move(group)));
  render_frames(engine, 64);
  auto back = publisher.mailbox->reclaim();
  return back ? std::move(back->payload) : nullptr;
}

// Builds a member that carries a continuation and no instrument. The work model is copied from the
// track because its instrument stays in place. The member is addressed to track 0 whatever `track`
// refers to, so callers must pass that track.
ReplacementMember mapping_member(const ReplacementPublisher& publisher, const EngineTrack& track,
                                 std::shared_ptr<const MappingContinuation> install) {
  ReplacementMember member;
  member.mapping = std::move(install);
  member.work_model = track.work_model;
  member.stream = publisher.settings;
  member.track = 0;
  return member;
}

TEST(ReplacementMapping, AContinuationCommitsIntoTheTracksModularInstrument) {
  std::vector<test::LoopInstrument*> loops;
  auto enabled = SynthEngine::enable_track_replacement(test::loop_engine(loops, 1), 4, 0.0f);
  ASSERT_TRUE(enabled);
  SynthEngine engine = std::move(*enabled);
  const ReplacementPublisher publisher = *engine.replacement_publisher();

  // The track first takes a modular instrument.
  auto modular = std::make_unique<ModularInstrument>(ModularInstrument::build(patch(40.0f), 48000.0f, 2));
  ReplacementMember instrument_member;
  // The work model and the latency are read while `modular` still owns the instrument; after the
  // move below the pointer is null.
  instrument_member.work_model = modular->graph_work_model();
  instrument_member.alignment = TrackAlignment::make(modular->latency_samples(), publisher.settings->latency_ceiling);
  instrument_member.instrument = std::move(modular);
  instrument_member.stream = publisher.settings;
  auto first = commit(engine, publisher, std::move(instrument_member));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->members[0].status, kReplacementCommitted);

  // This reference is held across the later commits, so the checks below read the track as the
  // engine has updated it.
  const EngineTrack& track = engine.tracks()[0];
  const MappingOwner* owner = track.instrument->mapping_owner();
  ASSERT_NE(owner, nullptr);
  // The address is kept to show later that the commit changed the patch inside this instrument and
  // did not swap in another one.
  const ModularInstrument* playing = &owner->instrument();
  const auto next = patch(80.0f);
  // The install is prepared against the instrument that is playing, which ties it to the source
  // installed there at this moment.
  const auto install = synth_test::prepare_mapping(*playing, next);

  auto second = commit(engine, publisher, mapping_member(publisher, track, install));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->members[0].status, kReplacementCommitted);
  // The instrument swap took the generation from 0 to 1 and the continuation takes it to 2. The
  // member, the track and the telemetry must all show that number.
  EXPECT_EQ(second->members[0].committed_generation, 2u);
  EXPECT_EQ(track.generation, 2u);
  EXPECT_EQ(engine.telemetry()->track_generations[0].load(), 2u);
  // The same instrument plays on, now with the new patch.
  EXPECT_EQ(&track.instrument->mapping_owner()->instrument(), playing);
  // Both sides are shared pointers, so this compares addresses: the instrument holds the very
  // patch object that was prepared, not an equal copy.
  EXPECT_EQ(playing->state().patch, next);
  EXPECT_TRUE(install->applied);

  // Published again, the applied install is refused and nothing changes.
  auto third = commit(engine, publisher, mapping_member(publisher, track, install));
  ASSERT_TRUE(third);
  // The install was made for the source with depth 40, but the instrument now holds the one with
  // depth 80, so one install is good for one commit.
  ASSERT_TRUE(third->members[0].error);
  EXPECT_EQ(display_text(*third->members[0].error), "mapping continuation belongs to a different installed source");
  EXPECT_EQ(track.generation, 2u);
}

// The continuation itself is well formed, so the refusal comes from the kind of instrument on the
// track. The generation stays at 0 because a refused member is not counted.
TEST(ReplacementMapping, AnInstrumentThatIsNotModularRefusesAContinuation) {
  std::vector<test::LoopInstrument*> loops;
  auto enabled = SynthEngine::enable_track_replacement(test::loop_engine(loops, 1), 4, 0.0f);
  ASSERT_TRUE(enabled);
  SynthEngine engine = std::move(*enabled);
  const ReplacementPublisher publisher = *engine.replacement_publisher();
  // Preparing a mapping takes a modular instrument, and the engine has none, so this one is built
  // outside it and never installed.
  const ModularInstrument elsewhere = ModularInstrument::build(patch(40.0f), 48000.0f, 2);
  auto back = commit(engine, publisher,
                     mapping_member(publisher, engine.tracks()[0], synth_test::prepare_mapping(elsewhere, patch(80.0f))));
  ASSERT_TRUE(back && back->members[0].error);
  EXPECT_EQ(display_text(*back->members[0].error), "mapping continuation requires a modular instrument");
  EXPECT_EQ(engine.tracks()[0].generation, 0u);
}

}  // namespace
}  // namespace synth
