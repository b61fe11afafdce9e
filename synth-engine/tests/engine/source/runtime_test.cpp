/*
 * Exercises the runtime that holds an installed source program and feeds its events to the
 * renderer block by block. A publication passes preflight and is then committed, which swaps the
 * program and, for installs and withdrawals, raises the generation that the next publication must
 * name. During playback preview_block collects a block's events, and commit_block, advance or the
 * renderer moves the cursor past them. Generation, position and state are mirrored in a shared
 * atomic status record. The first tests call the runtime directly through RuntimeRig; the later
 * ones go through GroupRig, the mailbox and the replacement commit, where members and source
 * record succeed or fail together.
 */
#include "synth/engine/source/runtime.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "../loop_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/replacement/preparation.hpp"
#include "synth/engine/schedule/render/state.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

namespace ec = engine_command;
using test::LoopInstrument;

// One more than this is a frame count that no longer fits 32 bits, which the runtime has to
// refuse.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

EngineCommand note_on(std::uint8_t track, std::uint8_t key) {
  return ec::track(track, TrackCommand::note_on(key, 0.0f, 0.5f));
}

// A one-shot timeline of `count` note-ons on `track` per frame in `frames`.
SourceTimeline timeline_of(std::uint8_t track, std::vector<std::uint64_t> frames, std::uint64_t duration = 1024) {
  std::vector<SourceTimeline::Event> entry;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Keys run from 40 to 119 and then start again, so long lists stay within the MIDI note range.
    // Event 1 gets key 41, which the block preview test reads back.
    entry.push_back({note_on(track, static_cast<std::uint8_t>(40 + i % 80)), frames[i]});
  }
  auto timeline = SourceTimeline::create(duration, std::move(entry), {}, {}, {}, {}, false);
  if (!timeline) ADD_FAILURE() << "timeline refused";
  return std::move(*timeline);
}

// Bundles the owned tracks, the timeline and a cursor over it. The cursor must be created before
// the timeline is moved into the program.
std::unique_ptr<SourceProgram> program_of(std::vector<std::uint8_t> tracks, SourceTimeline timeline,
                                          std::uint64_t budget = 256) {
  auto cursor = source_cursor::create(timeline, rhythm::CursorLimits{budget, 4096, 8});
  if (!cursor) ADD_FAILURE() << "cursor refused";
  return std::make_unique<SourceProgram>(std::move(tracks), std::move(timeline), *cursor);
}

// Members as the replacement preflight leaves them: admitted, with the
// track's next generation.
std::vector<ReplacementMember> admitted_members(const SynthEngine& engine, const std::vector<std::uint8_t>& tracks) {
  std::vector<ReplacementMember> members(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    members[i].track = tracks[i];
    members[i].expected_generation = engine.tracks()[tracks[i]].generation;
    members[i].admission = ReplacementMember::Admission::Instrument;
    // On a fresh engine this is 0 + 1 = 1, the value that the installed program later records in
    // its generations.
    members[i].new_generation = engine.tracks()[tracks[i]].generation + 1;
  }
  return members;
}

// Half open: range(0, 65) gives the 65 tracks 0 to 64.
std::vector<std::uint8_t> range(std::size_t from, std::size_t to) {
  std::vector<std::uint8_t> out;
  for (std::size_t t = from; t < to; ++t) out.push_back(static_cast<std::uint8_t>(t));
  return out;
}

// Drives the runtime without a mailbox. Members are marked as admitted by hand, so the source
// checks can be tested apart from the replacement preflight.
struct RuntimeRig {
  explicit RuntimeRig(std::size_t tracks = 4) : engine(test::loop_engine(instruments, tracks)) {}

  // Addresses the record to this runtime at its present generation. A record built before another
  // install or withdrawal is applied therefore goes stale.
  SourcePublicationRecord publication(SourcePublicationKind kind, std::unique_ptr<SourceProgram> program = nullptr) {
    SourcePublicationRecord record;
    record.status = parts.status;
    record.runtime_identity = parts.identity;
    record.expected_generation = runtime.generation();
    record.kind = kind;
    record.program = std::move(program);
    return record;
  }
  // Commits only after preflight has passed, the order the runtime expects. The record is taken by
  // reference because the commit puts the replaced program, or null, back into record.program,
  // where the test can look at it.
  std::expected<SourceCommitReport, SourceProgramError> apply(SourcePublicationRecord& record,
                                                               std::span<const ReplacementMember> members = {},
                                                               std::uint64_t frames = 256) {
    if (auto checked = runtime.preflight(record, members, engine, frames); !checked) {
      return std::unexpected(checked.error());
    }
    return runtime.commit(record, members, engine);
  }
  // Installs a program on `tracks` and answers what the commit reported.
  SourceCommitReport install(const std::vector<std::uint8_t>& tracks, SourceTimeline timeline) {
    auto record = publication(SourcePublicationKind::Install, program_of(tracks, std::move(timeline)));
    const auto members = admitted_members(engine, tracks);
    auto report = apply(record, members);
    if (!report) ADD_FAILURE() << display_text(report.error());
    return report ? *report : SourceCommitReport{};
  }
  std::size_t sound_offs(std::size_t track) const {
    std::size_t n = 0;
    // Entries beyond `logged` have not been written, so the scan stops there.
    for (std::size_t i = 0; i < instruments[track]->logged; ++i) {
      n += instruments[track]->log[i].kind == test::LogEntry::AllSoundOff;
    }
    return n;
  }

  // Declared before the engine on purpose: members are initialised in this order, and building the
  // engine fills this vector through a reference. In the same way parts has to come before the
  // runtime that is built from it.
  std::vector<LoopInstrument*> instruments;
  SynthEngine engine;
  SourceProgramStatus::Parts parts = SourceProgramStatus::new_shared();
  SourceProgramRuntime runtime{parts};
};

TEST(SourceProgramRuntime, APublicationForAnEarlierGenerationChangesNothing) {
  RuntimeRig rig;
  // A withdrawal counts as a change even with no program installed, so four of them take the
  // generation from 0 to 4.
  for (int i = 0; i < 4; ++i) {
    auto withdraw = rig.publication(SourcePublicationKind::Withdraw);
    ASSERT_TRUE(rig.apply(withdraw));
  }
  ASSERT_EQ(rig.runtime.generation(), 4u);
  auto stale = rig.publication(SourcePublicationKind::Withdraw);
  // One behind the actual 4. Refusal happens in preflight, so neither the runtime's generation nor
  // the shared one moves.
  stale.expected_generation = 3;
  const auto refused = rig.apply(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 28u);
  EXPECT_EQ(display_text(refused.error()), "source program generation differs: expected 3, actual 4");
  EXPECT_EQ(rig.runtime.generation(), 4u);
  EXPECT_EQ(rig.parts.status->generation.load(), 4u);
}

TEST(SourceProgramRuntime, ARuntimeRefusesAnotherRuntimesPublication) {
  RuntimeRig rig;
  const auto other = SourceProgramStatus::new_shared();
  auto foreign = rig.publication(SourcePublicationKind::Withdraw);
  // Both the status pointer and the identity must match. First both are foreign; then the pointer
  // is put right and the identity alone still causes the refusal.
  foreign.status = other.status;
  foreign.runtime_identity = other.identity;
  EXPECT_EQ(rig.apply(foreign).error(), SourceProgramError::ForeignEngine);
  foreign.status = rig.parts.status;  // the right record with another identity
  EXPECT_EQ(rig.apply(foreign).error(), SourceProgramError::ForeignEngine);
}

TEST(SourceProgramRuntime, InstallSilencesAtMost64SoundingTracksAndLeavesTheRestOfTheBudget) {
  RuntimeRig rig(70);
  // Every track sounds, so an install has to send an all-sound-off to each track it takes over.
  for (LoopInstrument* ins : rig.instruments) ins->always_sounding = true;
  const std::vector<std::uint8_t> tracks65 = range(0, 65);

  // 65 sounding tracks exceed the 64 that one install can silence. The refusal comes before
  // anything is sent, hence no sound-off on track 0.
  auto over = rig.publication(SourcePublicationKind::Install, program_of(tracks65, timeline_of(0, {0})));
  const auto members65 = admitted_members(rig.engine, tracks65);
  const auto refused = rig.apply(over, members65);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()), "source program needs distinct, generation-bound physical tracks");
  EXPECT_EQ(rig.sound_offs(0), 0u);

  // One silent track of the 65 leaves 64 to silence and 192 event places.
  rig.instruments[64]->always_sounding = false;
  // Silencing and events share 256 places: 64 sound-offs plus 193 events at frame 0 make 257, one
  // too many.
  auto too_many = rig.publication(SourcePublicationKind::Install,
                                  program_of(tracks65, timeline_of(0, std::vector<std::uint64_t>(193, 0))));
  EXPECT_EQ(rig.apply(too_many, members65).error(), SourceProgramError::EventBudgetExceeded);

  // 64 + 192 = 256 fills the budget exactly and passes.
  auto fits = rig.publication(SourcePublicationKind::Install,
                              program_of(tracks65, timeline_of(0, std::vector<std::uint64_t>(192, 0))));
  const auto report = rig.apply(fits, members65);
  ASSERT_TRUE(report) << display_text(report.error());
  ASSERT_EQ(report->applied_count, 64u);
  // The report lists the commands actually sent, in track order. Track 64 was silent, so it gets
  // no sound-off and no entry.
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(report->applied[i].kind, ec::kTrack);
    EXPECT_EQ(report->applied[i].track, i);
    EXPECT_EQ(report->applied[i].track_command, TrackCommand::kAllSoundOff);
    EXPECT_EQ(rig.sound_offs(i), 1u);
  }
  EXPECT_EQ(rig.sound_offs(64), 0u);
  EXPECT_EQ(report->generation, 1u);
  EXPECT_EQ(rig.runtime.current_program()->generations[3], 1u);
  // The previewed first block is kept with the program.
  EXPECT_EQ(rig.runtime.previewed_events().size(), 192u);
  EXPECT_EQ(fits.program, nullptr);  // no program was replaced
}

TEST(SourceProgramRuntime, InstallChecksItsMembersAgainstTheProgram) {
  RuntimeRig rig;
  struct Case {
    std::vector<std::uint8_t> members;
    bool expected_generation;
    bool admitted;
  };
  // An install needs its members to match the owned tracks one for one and in the same order, each
  // with an expected generation and already admitted. Each row breaks one of these conditions for
  // a program that owns tracks 1 and 2.
  const Case cases[] = {
      {{1}, true, true},      // fewer members than owned tracks
      {{2, 1}, true, true},   // out of order
      {{1, 2}, false, true},  // not generation-bound
      {{1, 2}, true, false},  // not admitted
  };
  for (const Case& c : cases) {
    auto record = rig.publication(SourcePublicationKind::Install, program_of({1, 2}, timeline_of(1, {0})));
    auto members = admitted_members(rig.engine, c.members);
    for (auto& m : members) {
      if (!c.expected_generation) m.expected_generation.reset();
      if (!c.admitted) m.admission = ReplacementMember::Admission::NotAdmitted;
    }
    EXPECT_EQ(rig.apply(record, members).error(), SourceProgramError::TracksNotBound);
  }
  // The record's shape must fit its kind: an install needs a program, a withdrawal must not bring
  // one, and a start needs one that is already installed. None of these refusals moves the
  // generation.
  auto none = rig.publication(SourcePublicationKind::Install);
  EXPECT_EQ(rig.apply(none).error(), SourceProgramError::InvalidTimeline);
  auto withdraw = rig.publication(SourcePublicationKind::Withdraw, program_of({1}, timeline_of(1, {0})));
  EXPECT_EQ(rig.apply(withdraw).error(), SourceProgramError::TracksNotBound);
  auto start = rig.publication(SourcePublicationKind::Start);
  EXPECT_EQ(rig.apply(start).error(), SourceProgramError::NotEnabled);
  EXPECT_EQ(rig.runtime.generation(), 0u);
}

TEST(SourceProgramRuntime, WithdrawnTracksStayReservedAndTheOldProgramGoesBack) {
  RuntimeRig rig;
  rig.install({1, 2}, timeline_of(1, {0, 10}));
  // Kept as a bare pointer so the test can tell that the very same object comes back. After the
  // withdrawal the record owns it and the runtime no longer does.
  const SourceProgram* installed = rig.runtime.current_program();
  auto withdraw = rig.publication(SourcePublicationKind::Withdraw);
  ASSERT_TRUE(rig.apply(withdraw));
  EXPECT_EQ(withdraw.program.get(), installed);
  EXPECT_EQ(rig.runtime.current_program(), nullptr);
  EXPECT_EQ(rig.runtime.generation(), 2u);
  EXPECT_FALSE(rig.parts.status->active.load());

  InstrumentControl control;
  control.kind = 1;
  struct Case {
    EngineCommand command;
    bool admitted;
  };
  // Tracks 1 and 2 stay reserved though no program is left. Instrument controls, note commands and
  // mutes for them are refused, while a gain change passes. Both MPE commands are refused as well;
  // the no-op and the master gain go through.
  const Case cases[] = {
      {ec::instrument_control(1, control), false},
      {ec::instrument_control(3, control), true},
      {ec::track(2, TrackCommand::all_notes_off()), false},
      {ec::track(0, TrackCommand::all_notes_off()), true},
      {ec::track_mute(2, true), false},
      {ec::track_gain(2, 0.5f), true},
      {ec::mpe_message(0, 0x90), false},
      {ec::mpe_reset(0), false},
      {ec::no_op(), true},
      {ec::master_gain(0.5f), true},
  };
  for (const Case& c : cases) {
    // Both questions are put to the runtime because they must agree in this state, with
    // reservations but no program.
    EXPECT_EQ(rig.runtime.admits_legacy_command(c.command), c.admitted) << c.command.kind;
    EXPECT_EQ(rig.runtime.accepts_command(c.command), c.admitted) << c.command.kind;
  }
}

TEST(SourceProgramRuntime, StartingAStartedProgramOnlyRepublishes) {
  RuntimeRig rig;
  rig.install({1}, timeline_of(1, {0, 300, 600}));
  auto start = rig.publication(SourcePublicationKind::Start);
  ASSERT_TRUE(rig.apply(start));
  EXPECT_EQ(rig.runtime.current_program()->start_count, 1u);
  // Frames 0 and 300 fall inside the 512-frame block and 600 does not, so two events are previewed
  // and the same two are committed.
  ASSERT_EQ(rig.runtime.preview_block(512, 256).value(), 2u);
  ASSERT_TRUE(rig.runtime.commit_block(512, 2));
  EXPECT_EQ(rig.parts.status->position.load(), 512u);

  rig.parts.status->position.store(0);  // a republish writes it again
  auto again = rig.publication(SourcePublicationKind::Start);
  const auto report = rig.apply(again);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->applied_count, 0u);
  // Starting does not raise the generation; it is still the 1 left by the install.
  EXPECT_EQ(rig.runtime.generation(), 1u);
  EXPECT_EQ(rig.runtime.current_program()->start_count, 1u);
  // The second start leaves the cursor where playback had reached. Rewinding here would replay
  // events that were already sent.
  EXPECT_EQ(rig.runtime.current_program()->cursor.state().position, 512u);
  EXPECT_EQ(rig.parts.status->position.load(), 512u);
  EXPECT_TRUE(rig.parts.status->active.load());
}

TEST(SourceProgramRuntime, AFirstStartRewindsTheCursor) {
  RuntimeRig rig;
  rig.install({1}, timeline_of(1, {0, 300}));
  // Blocks can be previewed and committed before any start, which moves the cursor to 512. The
  // first start then takes it back to 0, so the same two events are due again.
  ASSERT_EQ(rig.runtime.preview_block(512, 256).value(), 2u);
  ASSERT_TRUE(rig.runtime.commit_block(512, 2));
  auto start = rig.publication(SourcePublicationKind::Start);
  ASSERT_TRUE(rig.apply(start));
  EXPECT_EQ(rig.runtime.current_program()->cursor.state().position, 0u);
  EXPECT_EQ(rig.parts.status->position.load(), 0u);
  EXPECT_EQ(rig.runtime.preview_block(512, 256).value(), 2u);
}

TEST(SourceProgramRuntime, BlockPreviewsAndTheirRefusals) {
  RuntimeRig rig;
  // Without a program a preview succeeds with zero events, so a renderer can ask regardless, but
  // committing a block is refused because there is no cursor to move.
  EXPECT_EQ(rig.runtime.preview_block(256, 256).value(), 0u);  // no program
  EXPECT_FALSE(rig.runtime.commit_block(256, 0));
  rig.install({1}, timeline_of(1, {0, 5, 5, 100}));

  // An oversized frame count is turned down without touching the state, so the program goes on
  // running. This differs from the budget refusal further down, which sticks.
  EXPECT_EQ(rig.runtime.preview_block(kU32Max + 1, 256).error(), SourceRefusal::EventCapacity);
  EXPECT_EQ(rig.runtime.state(), SourceProgramStatus::kRunning);

  // Of the events at 0, 5, 5 and 100, the first three lie within 50 frames. The two at frame 5
  // remain separate events in timeline order, so index 1 has offset 5 and key 41.
  ASSERT_EQ(rig.runtime.preview_block(50, 256).value(), 3u);
  const auto events = rig.runtime.previewed_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].offset, 5u);
  EXPECT_EQ(events[1].payload.key, 41u);
  EXPECT_EQ(rig.runtime.pending_commands().size(), 3u);

  // Two places are too few: state 1 until a later commit.
  EXPECT_EQ(rig.runtime.preview_block(50, 2).error(), SourceRefusal::EventCapacity);
  EXPECT_EQ(rig.parts.status->state.load(), SourceProgramStatus::kEventCapacity);
  // The same block with ample room is still refused, since the stored state decides before the
  // budget is looked at. The earlier preview has been dropped too, so no stale events can be
  // played.
  EXPECT_EQ(rig.runtime.preview_block(50, 256).error(), SourceRefusal::EventCapacity);
  EXPECT_TRUE(rig.runtime.previewed_events().empty());

  // Committing a start clears the stored refusal and returns the state to running.
  auto start = rig.publication(SourcePublicationKind::Start);
  ASSERT_TRUE(rig.apply(start));
  EXPECT_EQ(rig.runtime.state(), SourceProgramStatus::kRunning);
  // Marks a refused outside command. The next preview reports that reason, and the shared status
  // shows it to the control side.
  rig.runtime.set_refused();
  EXPECT_EQ(rig.runtime.preview_block(50, 256).error(), SourceRefusal::ExternalCommand);
  EXPECT_EQ(rig.parts.status->state.load(), SourceProgramStatus::kExternalCommand);
}

TEST(SourceProgramRuntime, ACursorThatRefusesTheAppliedPrefixStopsTheProgram) {
  RuntimeRig rig;
  rig.install({1}, timeline_of(1, {0, 5, 100}));
  ASSERT_EQ(rig.runtime.preview_block(50, 256).value(), 2u);
  // Two events were previewed, so claiming three were applied cannot be matched to the timeline.
  // The runtime stops the program rather than guess a position.
  EXPECT_FALSE(rig.runtime.advance(50, 3));  // more events than previewed
  EXPECT_EQ(rig.runtime.state(), SourceProgramStatus::kCursorCommit);
  // Stopping does not uninstall: track 1 stays reserved and the publication count is unchanged.
  EXPECT_EQ(rig.runtime.first_reserved_track(), 1u);
  EXPECT_EQ(rig.runtime.publication_count(), 1u);
  EXPECT_EQ(rig.runtime.preview_block(50, 256).error(), SourceRefusal::CursorCommit);
  // Nothing pending: the renderer's advance has nothing to move past.
  EXPECT_TRUE(rig.runtime.advance(50, 0));
}

TEST(SourceProgramRuntime, PreviewsCommitsAndPublicationsAllocateNothing) {
  RuntimeRig rig(8);
  // Sounding instruments make the install send its sound-offs inside the counted stretch, so that
  // path is measured too.
  for (LoopInstrument* ins : rig.instruments) ins->always_sounding = true;
  auto record = rig.publication(SourcePublicationKind::Install, program_of({1, 2}, timeline_of(1, {0, 100, 300})));
  const auto members = admitted_members(rig.engine, {1, 2});
  // Counting starts once the program and the member list exist, since building those allocates and
  // belongs to the control side.
  test_support::AllocationCounter allocations;
  ASSERT_TRUE(rig.runtime.preflight(record, members, rig.engine, 256));
  ASSERT_TRUE(rig.runtime.commit(record, members, rig.engine));
  // Three blocks of 256 frames cover the timeline's events: frames 0 and 100 in the first, 300 in
  // the second and none in the third, so an empty block is counted as well.
  for (int block = 0; block < 3; ++block) {
    const auto n = rig.runtime.preview_block(256, 256);
    ASSERT_TRUE(n);
    ASSERT_TRUE(rig.runtime.commit_block(256, *n));
  }
  // Built while counting is on: it carries no program and only shares existing handles, so it must
  // not allocate either.
  auto withdraw = rig.publication(SourcePublicationKind::Withdraw);
  withdraw.expected_generation = 1;
  ASSERT_TRUE(rig.runtime.preflight(withdraw, {}, rig.engine, 256));
  ASSERT_TRUE(rig.runtime.commit(withdraw, {}, rig.engine));
  EXPECT_EQ(allocations.count(), 0u);
}

TEST(SourceProgramRuntime, TheBudgetedRenderPlaysTheProgramAndMovesItsCursor) {
  RuntimeRig rig;
  rig.install({1}, timeline_of(1, {3, 200, 300}));
  // Nothing is put on the schedule, so the two note-ons counted below, for frames 3 and 200, can
  // come only from the program. Frame 300 belongs to the next block.
  CommandSchedule schedule = CommandSchedule::open(64);
  std::vector<float> left(256), right(256);
  // The preview has to come first, as the renderer plays the events it left behind. Rendering then
  // moves the cursor to 256 and empties the preview.
  ASSERT_EQ(rig.runtime.preview_block(256, 256).value(), 2u);
  const BlockOutcome outcome =
      budget::render_scheduled_block_with_sources(schedule.receiver, rig.engine, left, right, 256, rig.runtime, nullptr);
  EXPECT_EQ(outcome.status(), BlockOutcome::Status::Completed);
  EXPECT_EQ(rig.instruments[1]->note_ons, 2u);
  EXPECT_EQ(rig.parts.status->position.load(), 256u);
  EXPECT_TRUE(rig.runtime.previewed_events().empty());
}

// Through the replacement commit.

SynthEngine enabled_loop_engine(std::vector<LoopInstrument*>& ins, std::size_t tracks,
                                std::vector<SequencerNotes> sequences = {}) {
  // GroupRig takes the engine's publisher straight afterwards, so replacement is enabled here,
  // before the engine is handed out.
  auto engine = SynthEngine::enable_track_replacement(test::loop_engine(ins, tracks, std::move(sequences)), 8, 0.0f);
  if (!engine) ADD_FAILURE() << display_text(engine.error());
  return std::move(*engine);
}

ReplacementMember member_for(const ReplacementPublisher& publisher, std::uint64_t track, std::uint64_t generation) {
  auto instrument = std::make_unique<LoopInstrument>();
  ReplacementMember member;
  member.expected_generation = generation;
  // The latency must be read before the instrument is moved into the member on the next line.
  member.alignment = TrackAlignment::make(instrument->latency_samples(), publisher.settings->latency_ceiling);
  member.instrument = std::move(instrument);
  member.stream = publisher.settings;
  member.track = track;
  return member;
}

// Sends groups through the engine's mailbox and commits them on the same thread, so each result
// can be reclaimed at once.
struct GroupRig {
  explicit GroupRig(std::vector<SequencerNotes> sequences = {})
      : engine(enabled_loop_engine(instruments, 4, std::move(sequences))), publisher(*engine.replacement_publisher()) {}

  std::unique_ptr<ReplacementGroup> install_group(std::vector<std::uint8_t> tracks, SourceTimeline timeline) {
    auto group = std::make_unique<ReplacementGroup>();
    // Generations are read from the engine as the group is built, so a group prepared before
    // another replacement of the same track would be out of date.
    for (const std::uint8_t t : tracks) group->members.push_back(member_for(publisher, t, engine.tracks()[t].generation));
    group->source = std::make_unique<SourcePublicationRecord>();
    group->source->status = parts.status;
    group->source->runtime_identity = parts.identity;
    group->source->expected_generation = runtime.generation();
    group->source->kind = SourcePublicationKind::Install;
    // Moves the track list away, so it has to follow the loop that builds the members from it.
    group->source->program = program_of(std::move(tracks), std::move(timeline));
    // A starting value that is neither accepted nor one of the refusals tested below, so a test
    // can see that the commit wrote the outcome.
    group->status = SourceProgramError::NotEnabled.code();
    return group;
  }
  // Publishes and commits in one step. The optional is empty when the group is refused, and the
  // group itself must then be fetched with reclaim.
  std::optional<ReplacementCommitReport> commit(std::unique_ptr<ReplacementGroup> group,
                                                std::uint64_t frames = 256) {
    EXPECT_TRUE(replacement::publish_group(*publisher.mailbox, std::move(group)));
    return commit_replacement_with_sources(engine, runtime, frames);
  }
  // Returns one finished group per call and null when none is waiting, which lets a caller loop
  // until the mailbox is drained.
  std::unique_ptr<ReplacementGroup> reclaim() {
    auto back = publisher.mailbox->reclaim();
    return back ? std::move(back->payload) : nullptr;
  }

  std::vector<LoopInstrument*> instruments;
  SynthEngine engine;
  ReplacementPublisher publisher;
  SourceProgramStatus::Parts parts = SourceProgramStatus::new_shared();
  SourceProgramRuntime runtime{parts};
};

TEST(SourceProgramReplacement, AnInstallCommitsWithItsMembersAndGuardsTheTracks) {
  GroupRig rig;
  // Makes the install send one sound-off, which is the single applied command expected in the
  // report.
  rig.instruments[2]->always_sounding = true;
  const auto report = rig.commit(rig.install_group({2}, timeline_of(2, {0})));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->source.changed);
  EXPECT_EQ(report->source.generation, 1u);
  ASSERT_EQ(report->source.applied_count, 1u);
  EXPECT_EQ(report->source.applied[0].track, 2u);
  EXPECT_EQ(report->receipt_count, 1u);
  // The replaced track goes from generation 0 to 1, and the program records that same number for
  // its first owned track.
  EXPECT_EQ(rig.engine.tracks()[2].generation, 1u);
  EXPECT_EQ(rig.runtime.current_program()->generations[0], 1u);
  EXPECT_TRUE(rig.runtime.reserved_tracks()[2]);
  EXPECT_EQ(rig.parts.status->generation.load(), 1u);

  // A plain group for the reserved track is refused, one for another track
  // goes through.
  auto plain = std::make_unique<ReplacementGroup>();
  // Generation 1 is the track's current one, so a mismatch cannot be the cause: the refusal comes
  // from the reservation.
  plain->members.push_back(member_for(rig.publisher, 2, 1));
  EXPECT_FALSE(rig.commit(std::move(plain)));
  // The accepted install is still waiting to be reclaimed. Draining in order and keeping the last
  // group leaves the refused one.
  std::unique_ptr<ReplacementGroup> back;
  while (auto g = rig.reclaim()) back = std::move(g);
  ASSERT_TRUE(back);
  EXPECT_EQ(display_text(*back->members[0].error),
            "source program publication or ownership preflight refused the group");
  auto other = std::make_unique<ReplacementGroup>();
  other->members.push_back(member_for(rig.publisher, 3, 0));
  EXPECT_TRUE(rig.commit(std::move(other)));
}

TEST(SourceProgramReplacement, TheGroupCarriesTheOutcomeBack) {
  GroupRig rig;
  auto group = rig.install_group({1}, timeline_of(1, {0}));
  ASSERT_TRUE(rig.commit(std::move(group)));
  auto back = rig.reclaim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, kSourcePublicationAccepted);
  EXPECT_EQ(back->source->program, nullptr);  // nothing was replaced
  EXPECT_EQ(back->source->committed_generation, 1u);
  EXPECT_FALSE(back->source->error);

  // The render side's part of a withdrawal allocates nothing.
  auto withdraw = std::make_unique<ReplacementGroup>();
  // The kind is left at its default, which the commit carries out as a withdrawal, and the group
  // has no members because withdrawing replaces no instrument.
  withdraw->source = std::make_unique<SourcePublicationRecord>();
  withdraw->source->status = rig.parts.status;
  withdraw->source->runtime_identity = rig.parts.identity;
  withdraw->source->expected_generation = 1;
  withdraw->status = SourceProgramError::NotEnabled.code();
  ASSERT_TRUE(replacement::publish_group(*rig.publisher.mailbox, std::move(withdraw)));
  // Starts after publishing, so only the commit is measured; the count is read before reclaim.
  test_support::AllocationCounter allocations;
  const auto report = commit_replacement_with_sources(rig.engine, rig.runtime, 256);
  EXPECT_EQ(allocations.count(), 0u);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->source.generation, 2u);
  back = rig.reclaim();
  ASSERT_TRUE(back);
  EXPECT_NE(back->source->program, nullptr);  // the withdrawn program
}

TEST(SourceProgramReplacement, SourceRefusalsOfTheGroup) {
  // One note is enough to give a track a sequence of its own. It stands second in the list below,
  // so it belongs to track 1, while the empty first entry leaves track 0 without one.
  SequencerNotes legacy;
  legacy.notes.push_back(SequencerNote{});
  legacy.end = 1;
  GroupRig rig({SequencerNotes{}, std::move(legacy)});
  struct Case {
    std::unique_ptr<ReplacementGroup> group;
    std::uint64_t frames;
    std::uint32_t status;
  };
  std::vector<Case> cases;
  cases.push_back({rig.install_group({1}, timeline_of(1, {0})), 256, 24});  // track 1 plays a legacy sequence
  cases.push_back({rig.install_group({2}, timeline_of(2, {0})), kU32Max + 1, 30});
  // The runtime is at 0, so expecting 5 fails the generation check with 28.
  auto stale = rig.install_group({2}, timeline_of(2, {0}));
  stale->source->expected_generation = 5;
  cases.push_back({std::move(stale), 256, 28});
  // The groups were all built up front, which works because no refusal changes a generation. Each
  // is reclaimed before the next is sent. The precise code appears in both the group status and
  // the source error, while the member carries just the general message.
  for (Case& c : cases) {
    EXPECT_FALSE(rig.commit(std::move(c.group), c.frames));
    auto back = rig.reclaim();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, c.status);
    ASSERT_TRUE(back->source->error);
    EXPECT_EQ(back->source->error->code(), c.status);
    EXPECT_EQ(display_text(*back->members[0].error),
              "source program publication or ownership preflight refused the group");
  }
  // After three refusals neither the runtime nor track 2 has moved, so source and members were
  // turned down as a whole.
  EXPECT_EQ(rig.runtime.generation(), 0u);
  EXPECT_EQ(rig.engine.tracks()[2].generation, 0u);
}

}  // namespace
}  // namespace synth
