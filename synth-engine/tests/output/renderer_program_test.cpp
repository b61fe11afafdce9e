// The output renderer over the engine's own source-program runtime: a
// program installed through a replacement group, as the session publishes
// one.
#include <gtest/gtest.h>

#include <vector>

#include "../engine/loop_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/source/publication.hpp"
#include "synth/output/renderer.hpp"
#include "synth_test/guitar_tracks.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// `count` note-ons on track 0 at frame 0, in a timeline of one second.
SourceTimeline burst(std::size_t count) {
  std::vector<SourceTimeline::Event> events;
  for (std::size_t i = 0; i < count; ++i)
    events.push_back({engine_command::track(0, TrackCommand::note_on(static_cast<std::uint8_t>(40 + i % 60), 0.0f,
                                                                     0.5f)),
                      0});
  return std::move(*SourceTimeline::create(48000, std::move(events), {}, {}, {}, {}, false));
}

struct ProgramRig {
  // `tracks` logging instruments, all sounding, with replacement enabled; a
  // program on the first `owned` of them, of `events` note-ons at frame 0,
  // is published for the first block.
  ProgramRig(std::size_t tracks, std::size_t owned, std::size_t events) {
    auto engine = SynthEngine::enable_track_replacement(test::loop_engine(instruments, tracks), 64, 0.0f);
    EXPECT_TRUE(engine);
    for (test::LoopInstrument* i : instruments) i->always_sounding = true;
    auto controller = source_program::controller(*engine->replacement_publisher(), {256, 256, 8});
    const EngineSettings strings = synth_test::guitar_string_tracks(synth_test::kStandardOpenKeys);
    std::vector<SourceProgramTrack> program_tracks;
    for (std::size_t t = 0; t < owned; ++t)
      program_tracks.push_back({true, engine->tracks()[t].generation, &strings.tracks[0].instrument, t});
    auto publication = source_program::create(controller, 1, 0, 48000, burst(events), program_tracks);
    EXPECT_TRUE(publication) << (publication ? "" : display_text(publication.error()));
    EXPECT_TRUE(source_program::submit(*controller.handle().mailbox, std::move(*publication)));
    status = controller.status();
    CommandSchedule schedule = CommandSchedule::open(64);
    renderer = output::OutputRenderer::create(std::move(*engine), std::move(schedule.receiver), 1024,
                                              controller.take_runtime());
  }

  std::vector<test::LoopInstrument*> instruments;
  std::shared_ptr<SourceProgramStatus> status;
  std::unique_ptr<output::OutputRenderer> renderer;
  std::vector<float> left = std::vector<float>(256);
  std::vector<float> right = std::vector<float>(256);
};

TEST(OutputRendererPrograms, AReplacementThatSilenced64TracksLeaves192Events) {
  ProgramRig rig(65, 64, 192);
  auto observer = rig.renderer->attach_observer(1024);
  ASSERT_TRUE(observer);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.renderer->command_queue()->try_push(engine_command::no_op()));

  const BlockOutcome outcome = rig.renderer->render_planar(rig.left, rig.right);
  EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
  EXPECT_EQ(rig.status->generation.load(), 1u);
  EXPECT_EQ(rig.status->state.load(), SourceProgramStatus::kRunning);
  EXPECT_EQ(rig.status->position.load(), 256u);
  // 64 silencing commands and 192 program events use the whole callback:
  // the queue waits.
  EXPECT_EQ(rig.renderer->command_queue()->len(), 10u);
  EXPECT_EQ(outcome.committed_commands, 192u);
  // The observer saw the 64 all-sound-off commands at the block start.
  std::array<pcm::ObservationRecord<EngineCommand>, 512> records;
  const std::uint64_t n = (*observer)->ring.pop_slice(records);
  std::uint64_t sound_offs = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    sound_offs += records[i].command.kind == engine_command::kTrack &&
                  records[i].command.track_command == TrackCommand::kAllSoundOff;
  EXPECT_EQ(sound_offs, 64u);

  // The next block has the whole budget again.
  (void)rig.renderer->render_planar(rig.left, rig.right);
  EXPECT_EQ(rig.renderer->command_queue()->len(), 0u);
}

TEST(OutputRendererPrograms, OtherInputsForAProgramTrackStopTheProgramsOutput) {
  ProgramRig rig(3, 2, 1);
  (void)rig.renderer->render_planar(rig.left, rig.right);
  ASSERT_EQ(rig.status->generation.load(), 1u);

  ASSERT_TRUE(rig.renderer->command_queue()->try_push(engine_command::modular_control(1, 1)));
  std::fill(rig.left.begin(), rig.left.end(), 1.0f);
  const BlockOutcome refused = rig.renderer->render_planar(rig.left, rig.right);
  EXPECT_EQ(refused.kind, BlockOutcome::kStagedStop);
  EXPECT_EQ(std::get<SourceProgramRefusal>(refused.stop.record.cause.kind), SourceProgramRefusal::ExternalCommand);
  EXPECT_EQ(rig.status->state.load(), SourceProgramStatus::kExternalCommand);
  EXPECT_TRUE(std::all_of(rig.left.begin(), rig.left.end(), [](float x) { return x == 0.0f; }));
  // The program stays stopped, block after block, until a later commit.
  const BlockOutcome still = rig.renderer->render_planar(rig.left, rig.right);
  EXPECT_EQ(std::get<SourceProgramRefusal>(still.stop.record.cause.kind), SourceProgramRefusal::ExternalCommand);

  // A track the program does not own takes commands as before.
  ProgramRig other(3, 2, 1);
  (void)other.renderer->render_planar(other.left, other.right);
  ASSERT_TRUE(other.renderer->command_queue()->try_push(engine_command::modular_control(2, 1)));
  EXPECT_EQ(other.renderer->render_planar(other.left, other.right).kind, BlockOutcome::kCompleted);
  EXPECT_EQ(other.instruments[2]->controls, 1u);
}

TEST(OutputRendererPrograms, ASequenceUpdateForAProgramTrackSetsState3) {
  ProgramRig rig(3, 1, 1);
  auto observer = rig.renderer->attach_observer(64);
  ASSERT_TRUE(observer);
  (void)rig.renderer->render_planar(rig.left, rig.right);
  auto update = std::make_unique<output::SequenceUpdate>();
  update->entries.push_back({0, sequencer_notes::sanitize({{0, 10, 0.0f, 0.5f, 60}})});
  rig.renderer->sequence_mailbox()->publish(std::move(update));
  const BlockOutcome outcome = rig.renderer->render_planar(rig.left, rig.right);
  EXPECT_EQ(rig.status->state.load(), SourceProgramStatus::kExternalCommand);
  EXPECT_EQ(std::get<SourceProgramRefusal>(outcome.stop.record.cause.kind), SourceProgramRefusal::ExternalCommand);
  EXPECT_TRUE(rig.renderer->engine().tracks()[0].player.sequence().notes.empty());
  EXPECT_NE((*observer)->state.status.load() & output::kObservationBlockRefused, 0u);
}

TEST(OutputRendererPrograms, CommitPreviewsAndBlocksAllocateNothing) {
  ProgramRig rig(6, 6, 100);
  ASSERT_TRUE(rig.renderer->attach_observer(4096));
  auto feed = rig.renderer->open_outcome_feed();
  ASSERT_TRUE(rig.renderer->attach_frame_clock({{1, 0}, {1, 0}}));
  const std::uint64_t before = test_support::thread_allocation_count();
  for (int block = 0; block < 200; ++block) {
    for (int i = 0; i < 20; ++i) (void)rig.renderer->command_queue()->try_push(engine_command::master_gain(0.5f));
    (void)rig.renderer->render_planar(rig.left, rig.right);
  }
  EXPECT_EQ(test_support::thread_allocation_count(), before);
  EXPECT_EQ(rig.status->generation.load(), 1u);
  EXPECT_EQ(rig.status->position.load(), 48000u);
  EXPECT_FALSE(rig.status->active.load());  // the one-second program has ended
}

}  // namespace
}  // namespace synth
