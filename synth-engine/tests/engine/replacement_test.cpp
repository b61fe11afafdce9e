// Live replacement: enabling it, committing groups at block starts, the old
// tails replaced instruments leave and the engine-wide sound state.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "loop_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/effects/controls.hpp"
#include "synth/engine/effects/handoff.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/source/runtime.hpp"
#include "synth/engine/replacement/preparation.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

namespace ec = engine_command;
using test::LoopInstrument;
using test::note_on_at;

// Both channels hold `n` frames and start at zero.
struct ReplacementBuffers {
  explicit ReplacementBuffers(std::size_t n) : left(n), right(n) {}
  std::vector<float> left, right;
};

using test::render_frames;

// `tails` sets the old-tail places on each track and also the number of mailbox slots, so a small
// value makes groups run out of room early. `ins` receives raw pointers to instruments that the
// engine owns.
SynthEngine enabled_loop_engine(std::vector<LoopInstrument*>& ins, std::size_t tracks, std::uint64_t tails = 8,
                                float reservation = 0.0f) {
  auto engine = SynthEngine::enable_track_replacement(test::loop_engine(ins, tracks), tails, reservation);
  if (!engine) ADD_FAILURE() << display_text(engine.error());
  return std::move(*engine);
}

// Takes the result by value, so an engine that was enabled is destroyed on return and only the
// verdict is left as text.
std::string enable_text(std::expected<SynthEngine, TrackReplacementError> result) {
  return result ? "enabled" : display_text(result.error());
}

// A member carrying `instrument` for `track`, prepared against the engine.
ReplacementMember member_for(const ReplacementPublisher& publisher, std::uint64_t track,
                             std::unique_ptr<InstrumentContract> instrument,
                             std::optional<std::uint64_t> expected = std::nullopt) {
  // The work model and the latency are read before the instrument moves into the member. Without
  // an expected generation the member commits whatever generation the track has reached.
  ReplacementMember member;
  member.expected_generation = expected;
  member.work_model = instrument->graph_work_model();
  // The alignment makes up the difference between this instrument's latency and the stream's
  // ceiling, so a replacement arrives with the same total delay as the instrument it follows.
  member.alignment = TrackAlignment::make(instrument->latency_samples(), publisher.settings->latency_ceiling);
  member.instrument = std::move(instrument);
  member.stream = publisher.settings;
  member.track = track;
  return member;
}

std::unique_ptr<ReplacementGroup> group_of(std::vector<ReplacementMember> members) {
  auto group = std::make_unique<ReplacementGroup>();
  group->members = std::move(members);
  return group;
}

// Gives one text per member in group order. A committed status wins over an error, and "none"
// marks a member that has neither.
std::vector<std::string> member_texts(const ReplacementGroup& group) {
  std::vector<std::string> texts;
  for (const ReplacementMember& m : group.members) {
    texts.push_back(m.status == kReplacementCommitted ? "committed"
                    : m.error                         ? display_text(*m.error)
                                                      : "none");
  }
  return texts;
}

// Publishes, renders one block (whose start commits) and reclaims what came
// back at once.
std::unique_ptr<ReplacementGroup> commit_through_block(SynthEngine& engine, const ReplacementPublisher& publisher,
                                                       std::unique_ptr<ReplacementGroup> group,
                                                       std::vector<TimedEngineCommand> commands = {}) {
  (void)replacement::publish_group(*publisher.mailbox, std::move(group));
  // The commands run in the same block as the commit, so a note at frame 0 already reaches the new
  // instrument.
  render_frames(engine, 64, std::move(commands));
  auto back = publisher.mailbox->reclaim();
  // Null means that nothing has been returned yet, which is the normal result when a replaced
  // instrument still sounds and its tail keeps the group.
  return back ? std::move(back->payload) : nullptr;
}

// The tail list has a fixed length with empty places in it, so its size is the capacity and the
// occupied places have to be counted.
std::size_t occupied_tails(const EngineTrack& track) {
  std::size_t n = 0;
  for (const auto& slot : track.tails) n += slot.has_value() ? 1 : 0;
  return n;
}

TEST(TrackReplacementEnable, ChecksTheCapacityAndTheReservation) {
  struct Case {
    std::uint64_t tails;
    float reservation;
    bool valid;
  };
  // The capacity runs from 1 to 64 and the reservation from 0 to 65536, both ends included. So 0
  // and 65 tails fail, as do -1, 65536.5, infinity and NaN.
  const Case cases[] = {{0, 10.0f, false},  {65, 10.0f, false},      {8, -1.0f, false},
                        {8, 65536.5f, false}, {8, INFINITY, false},  {8, NAN, false},
                        {1, 10.0f, true},   {64, 10.0f, true},       {8, 0.0f, true},
                        {8, 65536.0f, true}};
  for (const Case& c : cases) {
    std::vector<LoopInstrument*> ins;
    // Enabling consumes the engine, so each case builds its own.
    EXPECT_EQ(enable_text(SynthEngine::enable_track_replacement(test::loop_engine(ins, 2), c.tails, c.reservation)),
              c.valid ? "enabled" : "invalid replacement latency reservation or tail capacity")
        << c.tails << " " << c.reservation;
  }
}

TEST(TrackReplacementEnable, ReservationZeroDelaysEveryTrackByThirtyTwoFrames) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = enabled_loop_engine(ins, 2, 4, 0.0f);
  // Asking for no reservation still leaves a ceiling of 32 frames, and instruments without latency
  // are delayed by all of it.
  EXPECT_EQ(engine.replacement().settings->latency_ceiling, 32.0f);
  EXPECT_EQ(engine.telemetry()->latency_ceiling.load(), 32.0f);
  for (const EngineTrack& track : engine.tracks()) {
    EXPECT_EQ(track.aligner.delay(), 32.0f);
    EXPECT_EQ(track.tails.size(), 4u);
  }
  ReplacementBuffers out(64);
  StagedBlockRecord staged;
  const std::vector<TimedEngineCommand> commands = {note_on_at(0, 0, 60)};
  engine.process_block_checked(out.left, out.right, commands, staged);
  // The note starts at frame 0 and comes out 32 frames later: frame 31 is the last silent one and
  // frame 32 the first with sound.
  EXPECT_EQ(out.left[31], 0.0f);
  EXPECT_NE(out.left[32], 0.0f);
}

TEST(TrackReplacementEnable, OnlyACleanColdEngineCanBeEnabled) {
  const char* kRefused = "track replacement must be enabled before rendering, sounding notes or publishing telemetry";
  {
    std::vector<LoopInstrument*> ins;
    SynthEngine engine = test::loop_engine(ins, 2);
    // Sixteen frames without a single note are enough to count as rendered.
    render_frames(engine, 16);
    EXPECT_EQ(enable_text(SynthEngine::enable_track_replacement(std::move(engine), 8, 0.0f)), kRefused);
  }
  {
    std::vector<LoopInstrument*> ins;
    SynthEngine engine = test::loop_engine(ins, 2);
    // Nothing is rendered here; the note reaches the instrument directly, and a sounding voice
    // alone is enough for the refusal.
    engine.dispatch_track_command(1, TrackCommand::note_on(60, 0.0f, 0.8f));
    EXPECT_EQ(enable_text(SynthEngine::enable_track_replacement(std::move(engine), 8, 0.0f)), kRefused);
  }
  {
    std::vector<LoopInstrument*> ins;
    SynthEngine engine = test::loop_engine(ins, 2);
    // Asking for the telemetry publishes it, and the pointer is held while enabling is tried.
    const auto shared = engine.telemetry();
    EXPECT_EQ(enable_text(SynthEngine::enable_track_replacement(std::move(engine), 8, 0.0f)), kRefused);
  }
  {
    std::vector<LoopInstrument*> ins;
    SynthEngine engine = enabled_loop_engine(ins, 2);
    // An engine that is already enabled gets the same refusal, so enabling works once per engine.
    EXPECT_EQ(enable_text(SynthEngine::enable_track_replacement(std::move(engine), 8, 0.0f)), kRefused);
  }
}

// The latency of 19 sits on the second track, so every track has to be checked and not just the
// first. The limit quoted in the error is the reservation that was asked for, 10.
TEST(TrackReplacementEnable, RefusesAnInstrumentAboveTheReservation) {
  test::PreparedBuilder builder;
  auto slow = std::make_unique<LoopInstrument>();
  struct Latent final : LoopInstrument {
    float latency_samples() const noexcept override { return 19.0f; }
  };
  builder.instruments.push_back(std::make_unique<LoopInstrument>());
  builder.instruments.push_back(std::make_unique<Latent>());
  EngineSettings settings;
  settings.tracks.resize(2);
  auto engine = SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder);
  ASSERT_TRUE(engine);
  EXPECT_EQ(enable_text(SynthEngine::enable_track_replacement(std::move(*engine), 8, 10.0f)),
            "instrument latency 19 exceeds reserved native ceiling 10");
}

TEST(TrackReplacementEnable, ThePublisherExistsOnlyOnceEnabled) {
  std::vector<LoopInstrument*> ins;
  SynthEngine plain = test::loop_engine(ins, 1);
  EXPECT_FALSE(plain.replacement_publisher());
  // Without replacement enabled a commit returns no report and does not fail, so callers need not
  // ask first.
  EXPECT_FALSE(commit_replacement(plain, nullptr, 64));
  SynthEngine engine = enabled_loop_engine(ins, 1);
  const auto publisher = engine.replacement_publisher();
  ASSERT_TRUE(publisher);
  // The publisher shares the engine's own settings object. Members carry that pointer as their
  // stream, which is how they are tied to this engine.
  EXPECT_EQ(publisher->settings.get(), engine.replacement().settings.get());
  // There is one mailbox slot for each of the 8 tail places asked for.
  EXPECT_EQ(publisher->mailbox->slot_count(), 8u);
}

TEST(TrackReplacementCommit, ARefusedGroupChangesNoTrack) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = enabled_loop_engine(ins, 6);
  const auto publisher = *engine.replacement_publisher();
  std::vector<ReplacementMember> members;
  members.push_back(member_for(publisher, 0, std::make_unique<LoopInstrument>()));
  // The faulty member comes second, after one that would pass on its own. Track 0 must stay
  // untouched, so the whole group is checked before anything is installed.
  members.push_back(member_for(publisher, 9, std::make_unique<LoopInstrument>()));
  auto back = commit_through_block(engine, publisher, group_of(std::move(members)));
  ASSERT_TRUE(back);
  // The good member reports the error of the bad one: a refusal belongs to the group and is
  // written into each member.
  EXPECT_EQ(member_texts(*back), (std::vector<std::string>{"track 9 does not exist", "track 9 does not exist"}));
  EXPECT_EQ(engine.tracks()[0].instrument.get(), ins[0]);
  EXPECT_EQ(engine.tracks()[0].generation, 0u);
}

TEST(TrackReplacementCommit, ReceiptsCountGenerationsAndExpectedGenerationsAreChecked) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = enabled_loop_engine(ins, 2);
  const auto publisher = *engine.replacement_publisher();
  // Each round expects the generation that the round before produced: 0 gives receipt {1, 1}, and
  // the last one expects 3 and gives {1, 4}.
  for (std::uint64_t i = 0; i < 4; ++i) {
    std::vector<ReplacementMember> members;
    members.push_back(member_for(publisher, 1, std::make_unique<LoopInstrument>(), i));
    ASSERT_TRUE(replacement::publish_group(*publisher.mailbox, group_of(std::move(members))));
    // The commit is called directly, without rendering, because its report with the receipts is
    // what the test reads.
    const auto report = commit_replacement(engine, nullptr, 64);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->receipt_count, 1u);
    EXPECT_EQ(report->receipts[0], (TrackReplacementReceipt{1, i + 1}));
    // The replaced instrument was silent: it came back at once, in no tail.
    auto back = publisher.mailbox->reclaim();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload->members[0].status, kReplacementCommitted);
    EXPECT_EQ(back->payload->members[0].previous_generation, i);
    // The returned member now holds the instrument that was taken out of the track, so it can be
    // freed here and not by the commit.
    EXPECT_NE(back->payload->members[0].instrument, nullptr);
    EXPECT_EQ(occupied_tails(engine.tracks()[1]), 0u);
  }
  EXPECT_EQ(engine.tracks()[1].generation, 4u);
  EXPECT_EQ(engine.telemetry()->track_generations[1].load(), 4u);

  std::vector<ReplacementMember> stale;
  // The track stands at 4 and the member was prepared for 3, so it would replace something its
  // sender had not seen.
  stale.push_back(member_for(publisher, 1, std::make_unique<LoopInstrument>(), 3));
  auto back = commit_through_block(engine, publisher, group_of(std::move(stale)));
  ASSERT_TRUE(back);
  EXPECT_EQ(member_texts(*back), std::vector<std::string>{"track generation differs: expected 3, actual 4"});
  // A refused member's status is the number of its error kind, so a reader can tell the reason
  // without the text.
  EXPECT_EQ(back->members[0].status, static_cast<std::uint32_t>(TrackReplacementError::Kind::GenerationDiffers));
}

TEST(TrackReplacementCommit, GroupLevelRefusals) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = enabled_loop_engine(ins, 2);
  const auto publisher = *engine.replacement_publisher();
  std::vector<LoopInstrument*> other_ins;
  SynthEngine other = enabled_loop_engine(other_ins, 2);
  const auto foreign = *other.replacement_publisher();

  std::vector<ReplacementMember> members;
  // The other engine is built with the same arguments, so the refusal cannot come from a different
  // rate, track count or reservation.
  members.push_back(member_for(foreign, 0, std::make_unique<LoopInstrument>()));
  auto back = commit_through_block(engine, publisher, group_of(std::move(members)));
  EXPECT_EQ(member_texts(*back), std::vector<std::string>{"replacement belongs to another engine stream"});

  // The vector was moved from, which leaves it valid but with unspecified content; clearing gives
  // it a known empty state before it is filled again.
  members.clear();
  members.push_back(member_for(publisher, 0, std::make_unique<LoopInstrument>()));
  auto group = group_of(std::move(members));
  // An empty source record is enough for the refusal, since this engine has no source programs
  // enabled.
  group->source = std::make_unique<SourcePublicationRecord>();
  back = commit_through_block(engine, publisher, std::move(group));
  EXPECT_EQ(member_texts(*back),
            std::vector<std::string>{"source program publication or ownership preflight refused the group"});
  // The member text covers several causes; the group's own status names the exact one.
  EXPECT_EQ(back->status, kSourceProgramsNotEnabled);

  members.clear();
  members.push_back(member_for(publisher, 1, std::make_unique<LoopInstrument>()));
  (void)replacement::publish_group(*publisher.mailbox, group_of(std::move(members)));
  // The flags are indexed by track. Track 1 is marked as reserved by the caller, and the published
  // group wants that same track.
  std::array<bool, 256> reserved{};
  reserved[1] = true;
  // A refusal gives no report, yet the group still comes back through the mailbox with its errors
  // filled in.
  EXPECT_FALSE(commit_replacement(engine, &reserved, 64));
  back = std::move(publisher.mailbox->reclaim()->payload);
  EXPECT_EQ(member_texts(*back),
            std::vector<std::string>{"source program publication or ownership preflight refused the group"});

}

TEST(TrackReplacementCommit, PreparedEffectsAndAControlBatchTogetherAreRefused) {
  std::vector<LoopInstrument*> ins;
  auto handoff = enable_effect_handoff(test::loop_engine(ins, 2), 0);
  ASSERT_TRUE(handoff);
  // The effects publisher is taken before the engine is moved into the next step. The hand-off has
  // to be enabled first, because track replacement takes the engine over.
  const auto effects = *handoff->effects().publisher();
  auto enabled = SynthEngine::enable_track_replacement(std::move(*handoff), 8, 0.0f);
  ASSERT_TRUE(enabled) << display_text(enabled.error());
  SynthEngine engine = std::move(*enabled);
  const auto publisher = *engine.replacement_publisher();
  // The batch is valid by itself, so what gets refused below is its pairing with prepared effects
  // in one group.
  auto batch = EffectControlBatch::make(effects, 0, {}, {EffectControlUpdate{EffectControlTarget::bus(), 1, 0, 0.5}});
  ASSERT_TRUE(batch);
  std::vector<ReplacementMember> members;
  members.push_back(member_for(publisher, 0, std::make_unique<LoopInstrument>()));
  members.push_back(member_for(publisher, 1, std::make_unique<LoopInstrument>()));
  auto group = group_of(std::move(members));
  group->effect_controls = std::make_unique<EffectControlBatch>(std::move(*batch));
  group->prepared_effects = std::make_unique<PreparedEffects>();
  auto back = commit_through_block(engine, publisher, std::move(group));
  ASSERT_TRUE(back);
  EXPECT_EQ(member_texts(*back),
            (std::vector<std::string>{"source publication has incompatible effects or recording owners",
                                      "source publication has incompatible effects or recording owners"}));
  // Both members would pass alone, but a conflict in what the group carries keeps every track at
  // its old generation.
  EXPECT_EQ(engine.tracks()[0].generation, 0u);
  EXPECT_EQ(engine.tracks()[1].generation, 0u);
}

TEST(TrackReplacementCommit, AGroupNeedsAMailboxSlotPerMember) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = enabled_loop_engine(ins, 4, 2);
  const auto publisher = *engine.replacement_publisher();
  std::vector<ReplacementMember> members;
  // Three members meet two slots. All the tracks are silent and would leave no tail, but the room
  // is demanded up front, before it is known which instruments still sound.
  for (std::uint64_t t = 0; t < 3; ++t) members.push_back(member_for(publisher, t, std::make_unique<LoopInstrument>()));
  auto back = commit_through_block(engine, publisher, group_of(std::move(members)));
  ASSERT_TRUE(back);
  EXPECT_EQ(member_texts(*back), std::vector<std::string>(3, "no reserved old-tail slot is available"));
}

// Every sounding tail keeps its group's mailbox slots, so a group finds no
// room once the tails hold too many of them.
TEST(TrackReplacementCommit, TailsHoldingTheSlotsRefuseTheNextGroup) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = enabled_loop_engine(ins, 2, 2);
  const auto publisher = *engine.replacement_publisher();
  // The note has to sound before the replacement; a silent instrument would come back at once and
  // leave its slot free.
  render_frames(engine, 64, {note_on_at(0, 0, 60)});
  std::vector<ReplacementMember> members;
  members.push_back(member_for(publisher, 0, std::make_unique<LoopInstrument>()));
  EXPECT_FALSE(commit_through_block(engine, publisher, group_of(std::move(members))));  // kept as a tail
  EXPECT_EQ(occupied_tails(engine.tracks()[0]), 1u);
  members.clear();
  members.push_back(member_for(publisher, 0, std::make_unique<LoopInstrument>()));
  members.push_back(member_for(publisher, 1, std::make_unique<LoopInstrument>()));
  // One of the two slots is held by the first group's tail. This group needs two, so it is refused
  // whole, including the member for the silent track 1.
  auto back = commit_through_block(engine, publisher, group_of(std::move(members)));
  ASSERT_TRUE(back);
  EXPECT_EQ(member_texts(*back), std::vector<std::string>(2, "no reserved old-tail slot is available"));
  // The 1 comes from the first replacement; the refused group added nothing to either track.
  EXPECT_EQ(engine.tracks()[0].generation, 1u);
  EXPECT_EQ(engine.tracks()[1].generation, 0u);
}

// Lets a test choose the reported work: a value, or nothing to stand for an instrument that cannot
// state its cost.
struct Modelled final : LoopInstrument {
  std::optional<GraphWork> model;
  std::optional<GraphWork> graph_work_model() const noexcept override { return model; }
};

std::unique_ptr<Modelled> modelled(std::optional<GraphWork> model) {
  auto instrument = std::make_unique<Modelled>();
  instrument->model = model;
  return instrument;
}

TEST(TrackReplacementCommit, UnderABudgetAnUnmodelledInstrumentIsRefused) {
  GraphWork unit;
  unit.counts[0] = 1;
  test::PreparedBuilder builder;
  builder.instruments.push_back(modelled(unit));
  EngineSettings settings;
  settings.tracks.resize(1);
  auto built = SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder);
  ASSERT_TRUE(built);
  auto enabled = SynthEngine::enable_track_replacement(std::move(*built), 8, 0.0f);
  ASSERT_TRUE(enabled);
  SynthEngine engine = std::move(*enabled);
  const auto publisher = *engine.replacement_publisher();

  std::vector<ReplacementMember> members;
  members.push_back(member_for(publisher, 0, modelled(std::nullopt)));
  auto group = group_of(std::move(members));
  ASSERT_TRUE(replacement::publish_group(*publisher.mailbox, std::move(group)));
  // Without a budget it is accepted.
  EXPECT_TRUE(commit_replacement(engine, nullptr, 64));
  (void)publisher.mailbox->reclaim();

  GraphWorkBudget budget;
  // The modelled instrument counts 1 against this limit of 100, so the refusal below cannot come
  // from too much work.
  budget.limits[0] = 100;
  members.clear();
  // The track now holds the unmodelled instrument from the commit above, so a modelled one goes
  // back in before the budget is applied.
  members.push_back(member_for(publisher, 0, modelled(unit)));
  commit_through_block(engine, publisher, group_of(std::move(members)));
  ASSERT_TRUE(engine.apply_graph_work_budget(budget));
  members.clear();
  // The same kind of member passed earlier. With a budget active its cost has to be known, and a
  // missing model is refused rather than counted as zero.
  members.push_back(member_for(publisher, 0, modelled(std::nullopt)));
  auto back = commit_through_block(engine, publisher, group_of(std::move(members)));
  ASSERT_TRUE(back);
  EXPECT_EQ(member_texts(*back),
            std::vector<std::string>{"prepared instrument has no graph work model under the active budget"});
}

TEST(TrackReplacementCommit, TheRenderLoopSkipsItsCommitWhenTheCallerLatched) {
  std::vector<LoopInstrument*> ins;
  SynthEngine engine = enabled_loop_engine(ins, 1);
  const auto publisher = *engine.replacement_publisher();
  // Nothing is waiting, so there is no report, but the call still marks the coming block as
  // handled by the caller.
  EXPECT_FALSE(commit_replacement_latched(engine, nullptr, 64));
  std::vector<ReplacementMember> members;
  members.push_back(member_for(publisher, 0, std::make_unique<LoopInstrument>()));
  (void)replacement::publish_group(*publisher.mailbox, group_of(std::move(members)));
  // The group was published after the latch, so this block leaves it alone and the generation
  // stays at 0. The mark lasts for one block, and the next one commits.
  render_frames(engine, 64);
  EXPECT_EQ(engine.tracks()[0].generation, 0u);
  render_frames(engine, 64);
  EXPECT_EQ(engine.tracks()[0].generation, 1u);
}

// A track whose instrument sounds, replaced: the old one becomes a tail.
struct TailFixture {
  // Must stay declared before `engine`: members are initialised in declaration order, and building
  // the engine fills this vector.
  std::vector<LoopInstrument*> ins;
  SynthEngine engine;
  ReplacementPublisher publisher;
  std::vector<LoopInstrument*> replaced;

  explicit TailFixture(std::uint64_t tails = 8) : engine(enabled_loop_engine(ins, 2, tails)) {
    publisher = *engine.replacement_publisher();
  }
  // The track's current instrument must be sounding, or the group comes back at once and the check
  // below fails. The returned pointer does not own the instrument; the engine or a returned group
  // does.
  LoopInstrument* replace(std::uint8_t track, bool sounding_new = false) {
    auto next = std::make_unique<LoopInstrument>();
    LoopInstrument* raw = next.get();
    std::vector<ReplacementMember> members;
    members.push_back(member_for(publisher, track, std::move(next)));
    std::vector<TimedEngineCommand> commands;
    // The note lands in the committing block and so plays on the new instrument, which lets the
    // next call turn that one into a tail as well.
    if (sounding_new) commands.push_back(note_on_at(0, track, 64));
    auto back = commit_through_block(engine, publisher, group_of(std::move(members)), commands);
    EXPECT_FALSE(back);  // the old instrument still sounds
    return raw;
  }
};

TEST(OldTails, ATailSoundsUntilSilentAndDrainsItsAlignmentBeforeRetiring) {
  TailFixture f;
  render_frames(f.engine, 64, {note_on_at(0, 0, 60)});
  LoopInstrument* old_instrument = f.ins[0];
  LoopInstrument* current = f.replace(0);
  EXPECT_EQ(f.engine.tracks()[0].instrument.get(), current);
  EXPECT_EQ(occupied_tails(f.engine.tracks()[0]), 1u);
  // Being replaced sends the old instrument one all-notes-off. It goes on sounding, so it has to
  // be kept as a tail.
  EXPECT_EQ(old_instrument->all_notes_offs, 1u);
  EXPECT_TRUE(f.engine.track_is_sounding(0));
  // The new instrument has received no note, so the one voice counted for the engine is the
  // tail's.
  EXPECT_EQ(f.engine.active_voice_count(), 1u);
  EXPECT_EQ(old_tails_active_voice_count(f.engine.tracks()[0]), 1u);

  ReplacementBuffers out(64);
  StagedBlockRecord staged;
  f.engine.process_block_checked(out.left, out.right, {}, staged);
  // There is sound from frame 0 because the tail kept its own filled delay; a fresh one would give
  // 32 silent frames first.
  EXPECT_EQ(out.left[0], 0.25f);  // the tail, through its own delay

  // Silent now, but its 32-frame delay still holds signal: one more block
  // renders the drain and retires it at the end.
  old_instrument->keys[60] = false;
  // The test ends the sound by hand. From here on the instrument produces nothing, and only what
  // its delay still holds can be heard.
  old_instrument->sounding = 0;
  f.engine.process_block_checked(out.left, out.right, {}, staged);
  // Frames 0 to 31 are the 32 samples left in the delay, and frame 32 is the first one rendered
  // after the silence. Retiring the tail as soon as it fell silent would cut those samples off.
  EXPECT_EQ(out.left[31], 0.25f);
  EXPECT_EQ(out.left[32], 0.0f);
  EXPECT_EQ(occupied_tails(f.engine.tracks()[0]), 0u);
  EXPECT_EQ(f.engine.active_voice_count(), 0u);
  EXPECT_FALSE(f.engine.track_is_sounding(0));
  EXPECT_TRUE(f.engine.is_silent());
  auto back = f.publisher.mailbox->reclaim();
  ASSERT_TRUE(back);
  // The group was held until its tail ended and now hands back the very instrument that was
  // replaced.
  EXPECT_EQ(back->payload->members[0].instrument.get(), old_instrument);
}

TEST(OldTails, GainAndAllSoundOffReachTailsAndAllNotesOffDoesNot) {
  TailFixture f;
  render_frames(f.engine, 64, {note_on_at(0, 0, 60)});
  LoopInstrument* first = f.ins[0];
  // The new instrument gets a note of its own, so replacing it on the next line leaves a second
  // tail beside the first.
  LoopInstrument* second = f.replace(0, true);
  f.replace(0, true);
  EngineTrack& track = f.engine.tracks()[0];
  ASSERT_EQ(occupied_tails(track), 2u);

  render_frames(f.engine, 64, {TimedEngineCommand{ec::track_gain(0, 0.5f), 0}});
  EXPECT_EQ(track.gain_smoother.target(), 0.5);
  // The gain moves towards 0.5 over time, so after one block the test asks only that it has left
  // 1.0.
  EXPECT_LT(track.gain_smoother.value(), 1.0);
  for (const auto& slot : track.tails) {
    if (!slot) continue;
    // Each tail smooths its own gain, so a gain command has to be passed on to the tails as well
    // as to the track.
    EXPECT_EQ(slot->entry().gain_state.target(), 0.5);
    EXPECT_LT(slot->entry().gain_state.value(), 1.0);
  }

  // The count already includes the one sent when the instrument was replaced, so the test compares
  // it with itself and not with zero.
  const std::size_t before = first->all_notes_offs;
  render_frames(f.engine, 64, {TimedEngineCommand{ec::track(0, TrackCommand::all_notes_off()), 0}});
  EXPECT_EQ(first->all_notes_offs, before);
  render_frames(f.engine, 64, {TimedEngineCommand{ec::track(0, TrackCommand::all_sound_off()), 0}});
  // Both tails must have been told to cut off. The log keeps every command in order, so it is
  // searched for the one of interest.
  for (LoopInstrument* tail : {first, second}) {
    bool choked = false;
    for (std::size_t i = 0; i < tail->logged; ++i) choked = choked || tail->log[i].kind == test::LogEntry::AllSoundOff;
    EXPECT_TRUE(choked);
  }
}

TEST(OldTails, TheirWorkIsNoneAsSoonAsOneTailHasNoModel) {
  TailFixture f;
  GraphWork unit;
  unit.counts[2] = 3;
  // With no tails the work is a known zero, which differs from the empty result below that means
  // unknown.
  EXPECT_EQ(old_tails_graph_work(f.engine.tracks()[0]), GraphWork{});
  render_frames(f.engine, 64, {note_on_at(0, 0, 60)});
  f.replace(0, true);
  // The tail is a plain loop instrument without a model. Its cost cannot be added up, so the whole
  // sum becomes unknown instead of too low.
  EXPECT_FALSE(old_tails_graph_work(f.engine.tracks()[0]));
  // The engine has tracks 0 and 1; an index past the end reads as not sounding and is not an
  // error.
  EXPECT_FALSE(f.engine.track_is_sounding(2));
  EXPECT_FALSE(f.engine.is_silent());
}

TEST(OldTails, CommitRenderAndRetirementAllocateNothing) {
  TailFixture f;
  // The groups and their instruments are built before any counting starts, so their allocations do
  // not show up in the result.
  std::vector<std::unique_ptr<ReplacementGroup>> groups;
  for (int i = 0; i < 4; ++i) {
    std::vector<ReplacementMember> members;
    members.push_back(member_for(f.publisher, 0, std::make_unique<LoopInstrument>()));
    members.push_back(member_for(f.publisher, 1, std::make_unique<LoopInstrument>()));
    groups.push_back(group_of(std::move(members)));
  }
  std::vector<LoopInstrument*> tails;
  ReplacementBuffers out(256);
  StagedBlockRecord staged;
  std::vector<TimedEngineCommand> on = {note_on_at(0, 0, 60), note_on_at(0, 1, 62)};
  // This first block makes the original instruments sound, so already the first group leaves tails
  // behind.
  f.engine.process_block_checked(out.left, out.right, on, staged);
  for (auto& group : groups) {
    // The raw pointers are collected before the group moves away, because the test has to silence
    // these instruments later.
    for (auto& m : group->members) tails.push_back(static_cast<LoopInstrument*>(m.instrument.get()));
    ASSERT_TRUE(replacement::publish_group(*f.publisher.mailbox, std::move(group)));
    // Counting starts after the publish, so it covers just the block that commits the group and
    // renders old and new instruments together.
    test_support::AllocationCounter counter;
    f.engine.process_block_checked(out.left, out.right, on, staged);
    EXPECT_EQ(counter.count(), 0u);
  }
  // Four groups leave four tails on each track. With two members each they also take 4 x 2 = 8
  // slots, exactly what the mailbox has, so a fifth group would not fit.
  for (const EngineTrack& track : f.engine.tracks()) EXPECT_EQ(occupied_tails(track), 4u);
  EXPECT_EQ(f.engine.tracks()[0].generation, 4u);
  // Silence everything; the tails drain and retire without allocating.
  for (LoopInstrument* i : f.ins) i->sounding = 0;
  // This list also holds the last group's instruments, which are current and not tails; they must
  // go quiet too or the engine would not be silent.
  for (LoopInstrument* i : tails) i->sounding = 0;
  test_support::AllocationCounter counter;
  // The delay of 32 frames is shorter than one block of 256, so three blocks are more than enough
  // to drain every tail.
  for (int b = 0; b < 3; ++b) f.engine.process_block_checked(out.left, out.right, {}, staged);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(occupied_tails(f.engine.tracks()[0]) + occupied_tails(f.engine.tracks()[1]), 0u);
  EXPECT_TRUE(f.engine.is_silent());
  std::size_t returned = 0;
  while (f.publisher.mailbox->reclaim()) ++returned;
  // Eight instruments come back in four groups, since a group returns once, after both of its
  // tails have retired.
  EXPECT_EQ(returned, 4u);
}

TEST(OldTails, AStagedTailStepsWithTheBlockAndItsStopNamesTheTail) {
  test::PreparedBuilder builder;
  auto staged_instrument = std::make_unique<test::StagedInstrument>();
  // The engine takes ownership on the next line; this pointer lets the test watch and stop the
  // instrument after it has become a tail.
  test::StagedInstrument* old_instrument = staged_instrument.get();
  builder.instruments.push_back(std::move(staged_instrument));
  EngineSettings settings;
  settings.tracks.resize(1);
  auto built = SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder);
  ASSERT_TRUE(built);
  auto enabled = SynthEngine::enable_track_replacement(std::move(*built), 4, 0.0f);
  ASSERT_TRUE(enabled);
  SynthEngine engine = std::move(*enabled);
  const auto publisher = *engine.replacement_publisher();
  render_frames(engine, 64, {note_on_at(0, 0, 60)});
  std::vector<ReplacementMember> members;
  members.push_back(member_for(publisher, 0, std::make_unique<LoopInstrument>()));
  EXPECT_FALSE(commit_through_block(engine, publisher, group_of(std::move(members))));
  ASSERT_EQ(occupied_tails(engine.tracks()[0]), 1u);
  EXPECT_EQ(old_instrument->committed, 64u);  // the tail rendered the whole block

  // Makes the old instrument stop inside the next block, at frame 3, while the new one on the same
  // track has no reason to stop.
  old_instrument->stop_at = 3;
  ReplacementBuffers out(64);
  StagedBlockRecord staged;
  const BlockOutcome outcome = engine.process_block_checked(out.left, out.right, {}, staged);
  // A stop in a tail has its own outcome kind, so the caller does not mistake it for a stop of the
  // track's current instrument.
  EXPECT_EQ(outcome.kind, BlockOutcome::kTailStop);
  EXPECT_EQ(outcome.stop.tail, 0u);
  EXPECT_EQ(outcome.stop.track, 0u);
  EXPECT_EQ(outcome.stop.frame, 3u);
  // The track itself is at generation 1 after the replacement. The stop reports 0, the generation
  // under which the old instrument was playing.
  EXPECT_EQ(outcome.stop.generation, 0u);
}

}  // namespace
}  // namespace synth
