// The control side of live replacement: made cold over an engine with live
// replacement, it switches the effect hand-off on, builds and publishes
// groups, packages and effect-control batches, and reads what the render
// thread wrote back.
#include "synth/engine/replacement/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../effects/effects_fixture.hpp"
#include "synth/engine/replacement.hpp"

namespace synth {
namespace {

using namespace synth::test;

// The updates carry the parameter key as a raw byte, while bus_mix_target compares against the
// enum, so the same key appears in both forms.
constexpr std::uint8_t kReverbMix = static_cast<std::uint8_t>(K::mix);

// Two silent tracks, a long-tailed bus graph, live replacement on, and the
// control over it.
struct ControlRig {
  // Declaration order matters: bus must exist before make(bus) reads it, and the two references
  // bind into controlled. A copied rig would still refer to the original's engine and control.
  fx::EffectGraphDocument bus = tail_chain(0.3);
  EngineWithControl controlled = make(bus);
  SynthEngine& engine = controlled.engine;
  ReplacementControl& control = controlled.control;

  // Track replacement has to be enabled first, because ReplacementControl::enable refuses an
  // engine without it. A refusal at either stage throws its text, so a rig is never built on an
  // empty result. The 4 is the upper limit seen later in "expected 1..=4".
  static EngineWithControl make(const fx::EffectGraphDocument& bus) {
    auto replacing = SynthEngine::enable_track_replacement(installed(engine_of(2), {bus_graph(bus)}), 4, 0.0f);
    if (!replacing) throw std::runtime_error(display_text(replacing.error()));
    auto made = ReplacementControl::enable(std::move(*replacing));
    if (!made) throw std::runtime_error(display_text(made.error()));
    return std::move(*made);
  }
  std::vector<EffectTopologyEntry> topology() const { return {{EffectControlTarget::bus(), bus}}; }
  // A batch remembers the effect generation it was made at, so when this is called relative to a
  // hand-off decides whether the batch can still commit.
  EffectControlBatch mix_batch(double value) const {
    auto batch = control.control_batch(topology(), {{EffectControlTarget::bus(), 3, kReverbMix, value}});
    if (!batch) throw std::runtime_error(display_text(batch.error()));
    return std::move(*batch);
  }
  // Reads the smoother's target rather than its moving value, so a committed change shows at once
  // without rendering any audio. The -1.0 for a missing mix parameter matches none of the values
  // the tests expect.
  double bus_mix_target() const {
    for (const auto& slot : engine.effects().bus()->node(2).parameters) {
      if (slot.descriptor.key == K::mix) return slot.smoother.target();
    }
    return -1.0;
  }
  // One block start on the render side, then what came back.
  std::unique_ptr<ReplacementGroup> commit_one(std::unique_ptr<ReplacementGroup> group) {
    // The inner null says that no group was waiting. Callers therefore have to leave the pending
    // place empty before they use this helper.
    auto displaced = control.publish(std::move(group));
    EXPECT_TRUE(displaced && *displaced == nullptr);
    (void)commit_replacement(engine, nullptr, 64);
    return control.reclaim();
  }
};

// An empty optional means the render side has not decided yet. Otherwise the inner expected tells
// a commit from a refusal.
std::string outcome_text(const std::optional<std::expected<void, TrackReplacementError>>& outcome) {
  if (!outcome) return "pending";
  return *outcome ? "committed" : display_text(outcome->error());
}

TEST(ReplacementControl, EnablesTheEffectHandoffOfAnEngineWithReplacement) {
  ControlRig rig;
  EXPECT_TRUE(rig.engine.effects().channel_enabled());
  // Pointers are compared here, not contents: the control and the engine must share one identity
  // object and one settings object.
  EXPECT_EQ(rig.control.effects().identity.get(), rig.engine.effects().channel_identity().get());
  EXPECT_EQ(rig.control.publisher().settings.get(), rig.engine.replacement().settings.get());
  EXPECT_EQ(rig.control.effect_generation(), 0u);

  auto plain = ReplacementControl::enable(engine_of(1));
  ASSERT_FALSE(plain);
  EXPECT_EQ(display_text(plain.error()),
            "track replacement must be enabled before rendering, sounding notes or publishing telemetry");
  // The hand-off is switched on once: a second control is refused.
  auto twice = ReplacementControl::enable(std::move(rig.engine));
  // The engine has been moved out of the rig by now, so nothing after this point may use the rig.
  ASSERT_FALSE(twice);
  EXPECT_EQ(display_text(twice.error()), "invalid effect graph: effect handoff must be enabled before rendering");
}

TEST(ReplacementControl, ItsOwnChecksAndTheGroupPreparationsRefusals) {
  ControlRig rig;
  const InstrumentBuildRequest request;
  // An entry holds the expected generation, a pointer to the request and the track index. The
  // request is only pointed to, so it must outlive the prepare call.
  const std::vector<replacement::ReplacementRequestEntry> one = {{std::nullopt, &request, 1}};
  const std::vector<replacement::ReplacementRequestEntry> repeated = {{std::nullopt, &request, 1},
                                                                      {std::nullopt, &request, 1}};
  // All five entries name track 0, yet the expected text is about the size, which shows that the
  // count is checked before repeats.
  const std::vector<replacement::ReplacementRequestEntry> five(5, {std::nullopt, &request, 0});
  const auto text = [](const std::expected<std::unique_ptr<ReplacementGroup>, TrackReplacementError>& made) {
    return made ? std::string("prepared") : display_text(made.error());
  };
  // The same single entry is prepared at the end of this list without the third argument, so the
  // refusal comes from the workers alone.
  EXPECT_EQ(text(rig.control.prepare_instruments(1, one, 2)),
            "replacement background voice workers could not be prepared");
  EXPECT_EQ(text(rig.control.prepare_instruments(1, {})), "replacement group has 0 tracks; expected 1..=4");
  EXPECT_EQ(text(rig.control.prepare_instruments(1, five)), "replacement group has 5 tracks; expected 1..=4");
  EXPECT_EQ(text(rig.control.prepare_instruments(1, repeated)), "replacement group repeats track 1");
  EXPECT_EQ(text(rig.control.prepare_instruments(1, one)), "prepared");

  const auto batch_text = [&](std::vector<EffectControlUpdate> updates) {
    auto made = rig.control.control_batch(rig.topology(), std::move(updates));
    return made ? std::string("made") : display_text(made.error());
  };
  const EffectControlUpdate mix{EffectControlTarget::bus(), 3, kReverbMix, 0.5};
  EXPECT_EQ(batch_text({}), "effect control batch must contain 1..=256 updates");
  // These 257 updates are also duplicates of each other, so this pins the order of the checks: the
  // count comes first, and two equal updates reach the duplicate check.
  EXPECT_EQ(batch_text(std::vector<EffectControlUpdate>(257, mix)), "effect control batch must contain 1..=256 updates");
  EXPECT_EQ(batch_text({mix, mix}), "effect control batch contains a duplicate target");
  EXPECT_EQ(batch_text({mix}), "made");
}

TEST(ReplacementControl, AControlGroupCommitsOnceAtItsGeneration) {
  ControlRig rig;
  // Made now, at generation 0, and kept aside until a hand-off has moved the generation on.
  const EffectControlBatch stale_later = rig.mix_batch(0.1);
  EffectControlBatch batch = rig.mix_batch(0.8);
  // The snapshot names this batch, so it has to be taken before the batch is moved into the group.
  const ReplacementSnapshot snapshot = ReplacementControl::effect_control_snapshot(batch, 11, 12);
  auto back = rig.commit_one(ReplacementControl::control_group(std::move(batch), snapshot));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(*back)), "committed");
  // The commit is recorded in three places: the group's outcome, the batch's own flag and the
  // snapshot's consumed flag. The mix target then confirms that the engine really changed, from
  // 0.3 to 0.8.
  EXPECT_TRUE(back->effect_controls->committed());
  ASSERT_TRUE(back->snapshot);
  EXPECT_TRUE(back->snapshot->consumed);
  EXPECT_DOUBLE_EQ(rig.bus_mix_target(), 0.8);

  // A hand-off moves the effect generation on: a batch made before it is
  // refused, and the refusal comes back in the group.
  auto package = rig.control.prepare_effects({bus_graph(rig.bus)});
  ASSERT_TRUE(package) << package.error().display_text();
  EXPECT_EQ(rig.control.publish_effects(std::move(*package)), nullptr);
  // This call plays the render thread's part. Only after it can reclaim_effects return the package
  // with its status, and effect_generation read 1.
  ASSERT_TRUE(receive_effect_handoff(rig.engine));
  auto handed = rig.control.reclaim_effects();
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->status.kind, EffectHandoffStatus::Kind::HandedOver);
  EXPECT_EQ(rig.control.effect_generation(), 1u);
  back = rig.commit_one(ReplacementControl::control_group(stale_later));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(*back)),
            "effect control source generation 0 is stale; current is 1");
  EXPECT_FALSE(back->effect_controls->committed());

  // Republishing a group whose batch committed is refused as committed.
  auto again = rig.commit_one(ReplacementControl::control_group(rig.mix_batch(0.6)));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(*again)), "committed");
  // This batch was made after the hand-off, so its generation is current and the first commit
  // succeeds. Sending the very same group round again isolates the already committed check from
  // the stale one.
  again = rig.commit_one(std::move(again));
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(*again)), "effect controls were already committed");
}

TEST(ReplacementControl, AnEffectControlSnapshotTravelsOnlyWithTheBatchItNames) {
  ControlRig rig;
  // A perfectly good batch from the same control, so the first case fails only because the
  // snapshot and the group's batch are not the same one.
  const EffectControlBatch other = rig.mix_batch(0.4);
  const struct {
    const char* what;
    ReplacementSnapshot snapshot;
  } cases[] = {
      {"names another batch", ReplacementControl::effect_control_snapshot(other, 11, 12)},
      {"names no batch", ReplacementControl::snapshot(kEffectControlSnapshotKind, 11, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh batch that would commit on its own, as 0.8 does in the test above.
    auto back = rig.commit_one(ReplacementControl::control_group(rig.mix_batch(0.8), c.snapshot));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(outcome_text(ReplacementControl::outcome(*back)),
              "source publication has incompatible effects or recording owners");
    // The refusal takes the whole group: the batch stays uncommitted, the snapshot stays
    // unconsumed and the mix keeps the 0.3 it was built with.
    EXPECT_FALSE(back->effect_controls->committed());
    EXPECT_FALSE(back->snapshot->consumed);
    EXPECT_DOUBLE_EQ(rig.bus_mix_target(), 0.3);
  }
}

TEST(ReplacementControl, ANewerGroupSupersedesAPendingOne) {
  ControlRig rig;
  auto first = ReplacementControl::control_group(rig.mix_batch(0.2));
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(*first)), "pending");
  ASSERT_TRUE(rig.control.publish(std::move(first)));
  auto displaced = rig.control.publish(ReplacementControl::control_group(rig.mix_batch(0.7)));
  // The outer check is for a successful publish, the inner one for a group that was actually
  // displaced. Its outcome is already set here, before any render call.
  ASSERT_TRUE(displaced && *displaced);
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(**displaced)), "a newer pending replacement superseded this request");

  const InstrumentBuildRequest request;
  const std::vector<replacement::ReplacementRequestEntry> one = {{std::nullopt, &request, 0}};
  auto members = rig.control.prepare_instruments(5, one);
  ASSERT_TRUE(members);
  // Instrument groups and control groups share one pending place, so a group of one sort displaces
  // a waiting group of the other.
  auto displaced_controls = rig.control.publish(std::move(*members));
  ASSERT_TRUE(displaced_controls && *displaced_controls);
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(**displaced_controls)),
            "a newer pending replacement superseded this request");
  (void)commit_replacement(rig.engine, nullptr, 64);
  auto committed = rig.control.reclaim();
  ASSERT_NE(committed, nullptr);
  EXPECT_EQ(outcome_text(ReplacementControl::outcome(*committed)), "committed");
  // Three groups were published but only the last one reached the commit, so the track's
  // generation moved just once.
  EXPECT_EQ(rig.engine.tracks()[0].generation, 1u);
}

}  // namespace
}  // namespace synth
