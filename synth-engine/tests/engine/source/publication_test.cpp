/*
 * Exercises how a source publication is prepared, handed over and returned. source_program::create
 * is pushed into its refusals in turn: callback limits give 20, the rate 21, tracks 22, commands
 * 23 and the cursor 25, after which a member's own refusal comes through with its own code. Inputs
 * are often wrong in two ways at once, so the code that comes back also shows which check ran
 * first. Accepted publications go through submit into the mailbox, are applied by
 * commit_replacement_with_sources with the runtime taken from the same controller, and are read
 * again after reclaim.
 */
#include "synth/engine/source/publication.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../loop_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/replacement.hpp"

namespace synth {
namespace {

namespace ec = engine_command;

// Baseline limits that create accepts; the second field sits on its upper edge, since 257 is
// refused below.
constexpr SourceCallbackLimits kLimits{1024, 256, 8};

// Entry command i lands on frame i * 10, so a third one would start at frame 20. The stop commands
// carry no frames and go in as a separate list, which lets a test put a bad command in either
// place.
SourceTimeline timeline_of(std::vector<EngineCommand> entry, std::vector<EngineCommand> stop = {}) {
  std::vector<SourceTimeline::Event> events;
  for (std::size_t i = 0; i < entry.size(); ++i) events.push_back({entry[i], i * 10});
  auto timeline = SourceTimeline::create(1000, std::move(events), {}, {}, {}, std::move(stop), false);
  if (!timeline) ADD_FAILURE() << "timeline refused";
  return std::move(*timeline);
}

EngineCommand publication_note_on(std::uint8_t track) { return ec::track(track, TrackCommand::note_on(60, 0.0f, 0.5f)); }

// Owns a four-track engine with replacement enabled. The instrument pointers are dropped after
// construction, as these tests read publications and generations rather than instrument logs.
struct PublicationRig {
  PublicationRig() {
    std::vector<test::LoopInstrument*> ins;
    auto enabled = SynthEngine::enable_track_replacement(test::loop_engine(ins, 4), 8, 0.0f);
    if (!enabled) ADD_FAILURE() << display_text(enabled.error());
    engine.emplace(std::move(*enabled));
  }
  // A test that commits has to keep one controller, because the runtime it commits with is taken
  // from that controller.
  SourceProgramController controller(SourceCallbackLimits limits = kLimits) {
    return source_program::controller(*engine->replacement_publisher(), limits);
  }
  // Builds bound entries that expect generation 0, the state of a fresh engine. Indexes are 64-bit
  // so that an impossible track such as 256 can be passed in. The entries point at the rig's
  // request, so the rig must outlive them.
  std::vector<SourceProgramTrack> tracks(std::vector<std::uint64_t> indexes) const {
    std::vector<SourceProgramTrack> out;
    for (const std::uint64_t i : indexes) out.push_back({true, 0, &request, i});
    return out;
  }

  std::optional<SynthEngine> engine;
  InstrumentBuildRequest request{GuitarConfig{}};
};

// Folds success and failure into one number, so a publication that is wrongly accepted shows up as
// a mismatch instead of a read of a missing error.
std::uint32_t refusal(const std::expected<std::unique_ptr<SourcePublication>, SourceProgramError>& result) {
  return result ? kSourcePublicationAccepted : result.error().code();
}

TEST(SourcePublicationInstall, CallbackLimitsAreCheckedFirst) {
  PublicationRig rig;
  // Each row breaks one field, with zero or a value above its range, and keeps the other two at
  // the kLimits values, so the refusal can be put down to that field.
  const SourceCallbackLimits cases[] = {{0, 256, 8}, {1048577, 256, 8}, {1024, 0, 8},
                                        {1024, 257, 8}, {1024, 256, 0}, {1024, 256, 1025}};
  for (const SourceCallbackLimits& limits : cases) {
    // The wrong rate and the empty track list would each refuse later.
    EXPECT_EQ(refusal(source_program::create(rig.controller(limits), 1, 0, 0, timeline_of({}), {})), 20u);
  }
  EXPECT_EQ(display_text(SourceProgramError::InvalidCallbackLimits), "invalid source-program callback limits");
}

TEST(SourcePublicationInstall, TheEngineRateIsTheControllersRateTruncated) {
  PublicationRig rig;
  // 22 means the rate passed (the track list is empty).
  EXPECT_EQ(refusal(source_program::create(rig.controller(), 1, 0, 48000, timeline_of({}), {})), 22u);
  // The empty track list is wrong here too, yet 21 is returned, which places the rate check before
  // the track check.
  EXPECT_EQ(refusal(source_program::create(rig.controller(), 1, 0, 44100, timeline_of({}), {})), 21u);

  // Works on a copy of the publisher, so the replaced settings pointer does not reach the engine's
  // own.
  ReplacementPublisher odd = *rig.engine->replacement_publisher();
  auto settings = std::make_shared<ReplacementSettings>();
  // 44100.5 is cut to 44100: that rate gets as far as the track check (22), while 44101 is refused
  // as a mismatch (21).
  settings->sample_rate = 44100.5f;
  odd.settings = settings;
  const auto controller = source_program::controller(odd, kLimits);
  EXPECT_EQ(refusal(source_program::create(controller, 1, 0, 44100, timeline_of({}), {})), 22u);
  EXPECT_EQ(refusal(source_program::create(controller, 1, 0, 44101, timeline_of({}), {})), 21u);
  // Written through the shared pointer after the controller was built, so the rate must be read
  // when create runs. A negative rate clamps to 0, which is why an engine rate of 0 matches.
  settings->sample_rate = -5.0f;
  EXPECT_EQ(refusal(source_program::create(controller, 1, 0, 0, timeline_of({}), {})), 22u);
}

TEST(SourcePublicationInstall, TracksMustBeBoundAndFew) {
  PublicationRig rig;
  const auto controller = rig.controller();
  std::vector<std::uint64_t> many;
  // Indexes repeat 0 to 3 so that they all name real tracks. Repeats alone would end in the
  // RepeatedTrack refusal tested further down, so 22 here comes from the count of 65.
  for (std::uint64_t i = 0; i < 65; ++i) many.push_back(i % 4);
  auto unbound = rig.tracks({1});
  unbound[0].bound = false;
  const std::vector<std::vector<SourceProgramTrack>> cases = {rig.tracks(many), rig.tracks({1, 256}), unbound};
  for (const auto& tracks : cases) {
    const auto result = source_program::create(controller, 1, 0, 48000, timeline_of({}), tracks);
    EXPECT_EQ(refusal(result), 22u);
    EXPECT_EQ(display_text(result.error()), "source program needs distinct, generation-bound physical tracks");
  }
}

TEST(SourcePublicationInstall, EveryCommandMustBeANoteCommandOfAnOwnedTrack) {
  PublicationRig rig;
  const auto controller = rig.controller();
  const auto tracks = rig.tracks({1, 2});
  // Tracks 1 and 2 are owned. The rows hold a non-note command on an owned track, a note on
  // unowned track 3, a stop command for unowned track 0, and a command that addresses no track.
  // The third row shows that the stop list is checked like the entry list.
  const std::vector<std::pair<std::vector<EngineCommand>, std::vector<EngineCommand>>> cases = {
      {{publication_note_on(1), ec::track(2, TrackCommand::hold(true))}, {}},
      {{publication_note_on(1), publication_note_on(3)}, {}},
      {{publication_note_on(1)}, {ec::track(0, TrackCommand::all_sound_off())}},
      {{ec::master_gain(0.5f)}, {}},
  };
  for (const auto& [entry, stop] : cases) {
    const auto result = source_program::create(controller, 1, 0, 48000, timeline_of(entry, stop), tracks);
    EXPECT_EQ(refusal(result), 23u);
  }
  EXPECT_EQ(display_text(SourceProgramError::ForeignCommand),
            "source program contains a command outside its owned note tracks");
}

TEST(SourcePublicationInstall, ACursorThatCannotWalkTheTimelineAndTheMembersOwnRefusals) {
  PublicationRig rig;
  // Three stop commands cannot fit a second limit of 2. The tracks and commands are valid, so the
  // refusal comes from building the cursor.
  const auto tight = rig.controller({1024, 2, 8});
  const std::vector<EngineCommand> stops(3, ec::track(1, TrackCommand::all_sound_off()));
  EXPECT_EQ(refusal(source_program::create(tight, 1, 0, 48000, timeline_of({publication_note_on(1)}, stops), rig.tracks({1}))),
            25u);

  // Repeats pass the source checks and are caught when the members are prepared; the replacement
  // error keeps its own code and text inside the SourceProgramError.
  const auto repeated = source_program::create(rig.controller(), 1, 0, 48000, timeline_of({}), rig.tracks({2, 2}));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().code(), static_cast<std::uint32_t>(TrackReplacementError::Kind::RepeatedTrack));
  EXPECT_EQ(display_text(repeated.error()), "replacement group repeats track 2");
}

TEST(SourcePublicationInstall, APreparedPublicationWaitsWith33AndIsAcceptedWith36) {
  PublicationRig rig;
  auto controller = rig.controller();
  auto runtime = controller.take_runtime();
  ASSERT_TRUE(runtime);
  // The runtime can be taken once; a second call yields nothing, so two owners cannot drive the
  // same program.
  EXPECT_FALSE(controller.take_runtime());

  auto prepared = source_program::create(controller, 7, 0, 48000, timeline_of({publication_note_on(1), publication_note_on(2)}),
                                         rig.tracks({1, 2}));
  ASSERT_TRUE(prepared) << display_text(prepared.error());
  // This reference is valid for reading only until submit moves the publication into the mailbox,
  // so the fields are checked first.
  const SourcePublication& publication = **prepared;
  EXPECT_EQ(publication.status, 33u);
  ASSERT_TRUE(publication.source);
  EXPECT_EQ(publication.source->kind, SourcePublicationKind::Install);
  EXPECT_EQ(publication.source->identity, 7u);
  EXPECT_EQ(publication.source->status, controller.status());
  ASSERT_TRUE(publication.source->program);
  EXPECT_EQ(publication.source->program->owned_tracks, (std::vector<std::uint8_t>{1, 2}));
  // No block has been previewed yet, so the program's event slots still hold no-ops.
  for (const SourceEvent& event : publication.source->program->events) EXPECT_EQ(event.payload.kind, ec::kNoOp);
  ASSERT_EQ(publication.members.size(), 2u);
  EXPECT_EQ(publication.members[1].expected_generation, 0u);

  ReplacementMailbox& mailbox = *controller.handle().mailbox;
  ASSERT_TRUE(source_program::submit(mailbox, std::move(*prepared)));
  const auto report = commit_replacement_with_sources(*rig.engine, *runtime, 256);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->source.generation, 1u);
  // Reclaim hands back the submitted group, now carrying the outcome that the commit wrote over
  // 33.
  auto back = mailbox.reclaim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload->status, kSourcePublicationAccepted);
  EXPECT_EQ(controller.generation(), 1u);

  // Clearing the output withdraws the program under the current generation.
  ASSERT_TRUE(source_program::submit(mailbox, source_program::empty_publication(controller, 8)));
  ASSERT_TRUE(commit_replacement_with_sources(*rig.engine, *runtime, 256));
  back = mailbox.reclaim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload->status, kSourcePublicationAccepted);
  EXPECT_NE(back->payload->source->program, nullptr);  // the withdrawn program comes back
  EXPECT_EQ(runtime->current_program(), nullptr);
  EXPECT_EQ(controller.generation(), 2u);
}

TEST(SourcePublicationSubmit, ADisplacedPublicationIsSupersededUnlessItHadNoOutcome) {
  PublicationRig rig;
  const auto controller = rig.controller();
  ReplacementMailbox& mailbox = *controller.handle().mailbox;
  ASSERT_TRUE(source_program::submit(mailbox, source_program::empty_publication(controller, 1)));
  // Nothing has been committed, so the first publication still occupies the mailbox and the second
  // submit pushes it out to the caller, marked 35.
  auto displaced = source_program::submit(mailbox, source_program::empty_publication(controller, 2));
  ASSERT_TRUE(displaced && *displaced);
  EXPECT_EQ((*displaced)->status, 35u);
  EXPECT_EQ((*displaced)->source->identity, 1u);

  auto unapplied = source_program::empty_publication(controller, 3);
  // An unapplied mark set beforehand survives displacement; submit does not overwrite it with 35.
  unapplied->status = kSourcePublicationUnapplied;
  ASSERT_TRUE(source_program::submit(mailbox, std::move(unapplied)));
  displaced = source_program::submit(mailbox, source_program::empty_publication(controller, 4));
  EXPECT_EQ((*displaced)->status, kSourcePublicationUnapplied);

  // A closed mailbox gives the refused group back inside the error, so the caller still owns it.
  // Closing is also what the controller reports as stopped.
  mailbox.close();
  EXPECT_TRUE(controller.stopped());
  const auto refused = source_program::submit(mailbox, source_program::empty_publication(controller, 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().group->source->identity, 5u);
}


TEST(SourcePublicationWithdraw, CarriesNoMembersNoProgramAndTheControllersHandles) {
  PublicationRig rig;
  auto controller = rig.controller();
  // Counts are taken before the withdrawal exists, so the +1 checks below measure exactly the one
  // share it holds of the status and of the settings.
  const long status_owners = controller.status().use_count();
  const long output_owners = controller.handle().settings.use_count();
  const auto withdraw = SourcePublication::withdraw(controller, 3, 9);
  EXPECT_EQ(withdraw->status, 33u);
  EXPECT_TRUE(withdraw->members.empty());
  EXPECT_EQ(withdraw->source->kind, SourcePublicationKind::Withdraw);
  // The controller is at generation 0, yet 9 is stored as given: the number is compared at commit
  // time, not when the publication is built.
  EXPECT_EQ(withdraw->source->expected_generation, 9u);
  EXPECT_EQ(withdraw->source->runtime_identity, controller.runtime_identity());
  EXPECT_EQ(withdraw->source->program, nullptr);
  EXPECT_EQ(controller.status().use_count(), status_owners + 1);
  EXPECT_EQ(controller.handle().settings.use_count(), output_owners + 1);

  // Without a program there is nothing to start.
  auto runtime = controller.take_runtime();
  ReplacementMailbox& mailbox = *controller.handle().mailbox;
  ASSERT_TRUE(source_program::submit(mailbox, SourcePublication::start(controller, 4, 0)));
  EXPECT_FALSE(commit_replacement_with_sources(*rig.engine, *runtime, 256));
  const auto back = mailbox.reclaim();
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->payload->source->error);  // stored by the engine, not still pending
  EXPECT_EQ(*back->payload->source->error, SourceProgramError::NotEnabled);
}

}  // namespace
}  // namespace synth
