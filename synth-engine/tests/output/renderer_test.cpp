#include "synth/output/renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "renderer_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using output::OutputRenderer;
using test::RendererRig;

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

std::optional<SourceProgramRefusal> refusal_of(const BlockOutcome& outcome) {
  if (outcome.kind != BlockOutcome::kStagedStop) return std::nullopt;
  const auto* refusal = std::get_if<SourceProgramRefusal>(&outcome.stop.record.cause.kind);
  return refusal ? std::optional(*refusal) : std::nullopt;
}

TEST(OutputRenderer, BatchWithOneRefusedCommandRefusesTheSilentBlock) {
  RendererRig rig(true);
  rig.programs->reserved[1] = true;
  rig.programs->generation = 7;
  auto observer = rig.renderer->attach_observer(64);
  ASSERT_TRUE(observer);
  ASSERT_TRUE(rig.push(test::control_for(0)));
  ASSERT_TRUE(rig.push(test::control_for(1)));  // reserved
  ASSERT_TRUE(rig.push(test::control_for(0)));

  const BlockOutcome outcome = rig.renderer->render_planar(rig.left, rig.right);
  EXPECT_EQ(outcome.kind, BlockOutcome::kStagedStop);
  EXPECT_EQ(refusal_of(outcome), SourceProgramRefusal::ExternalCommand);
  EXPECT_EQ(outcome.stop.track, 1);
  EXPECT_EQ(outcome.stop.generation, 7u);
  EXPECT_EQ(outcome.completed_frames, 0u);
  EXPECT_EQ(outcome.committed_commands, 0u);
  EXPECT_EQ(rig.programs->refusals, 1);
  // The whole batch left the queue and none of it was dispatched.
  EXPECT_EQ(rig.renderer->command_queue()->len(), 0u);
  EXPECT_EQ(rig.instruments[0]->controls, 0u);
  EXPECT_TRUE(all_zero(rig.left));
  EXPECT_TRUE(all_zero(rig.right));
  EXPECT_NE((*observer)->state.status.load() & output::kObservationBlockRefused, 0u);
  // A refusal is not a render failure.
  EXPECT_EQ(rig.renderer->shared()->status.load() & output::kRenderFailed, 0u);
}

TEST(OutputRenderer, PreviewRefusalSkipsTheQueueAndZeroFills) {
  RendererRig rig(true);
  rig.programs->refusal = SourceProgramRefusal::CursorCommit;
  ASSERT_TRUE(rig.push(test::control_for(0)));
  const BlockOutcome outcome = rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(refusal_of(outcome), SourceProgramRefusal::CursorCommit);
  EXPECT_EQ(rig.renderer->command_queue()->len(), 1u);
  EXPECT_TRUE(all_zero(rig.left));
}

TEST(OutputRenderer, AdmittedCommandsAreDispatchedInQueueOrderBeforeTheBlock) {
  RendererRig rig(true);
  rig.programs->reserved[1] = true;
  for (std::uint8_t key : {60, 62, 64})
    ASSERT_TRUE(rig.push(engine_command::track(0, TrackCommand::note_on(key, 0.0f, 0.5f))));
  const BlockOutcome outcome = rig.renderer->render_planar(rig.left, rig.right);
  EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
  const test::LoopInstrument& ins = *rig.instruments[0];
  ASSERT_GE(ins.logged, 3u);
  EXPECT_EQ(ins.log[0].value, 60u);
  EXPECT_EQ(ins.log[1].value, 62u);
  EXPECT_EQ(ins.log[2].value, 64u);
  EXPECT_EQ(rig.programs->last_frames, 256u);
  EXPECT_EQ(rig.programs->advanced_frames, 256u);
}

// Queue capacity, commands waiting, events the program previews: commands
// taken in batches of at most 64, at most min(4, ceil(capacity / 64))
// batches, within what the program leaves of 256.
struct DrainCase {
  std::uint64_t capacity;
  std::uint64_t waiting;
  std::uint64_t previewed;
  std::uint64_t taken;
};

class OutputRendererDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(OutputRendererDrain, TakesBatchesWithinTheCallbackBudget) {
  const DrainCase c = GetParam();
  RendererRig rig(true, c.capacity);
  rig.programs->events = c.previewed;
  for (std::uint64_t i = 0; i < c.waiting; ++i) ASSERT_TRUE(rig.push(engine_command::no_op()));
  const BlockOutcome outcome = rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(outcome.kind, BlockOutcome::kCompleted);
  EXPECT_EQ(rig.renderer->command_queue()->len(), c.waiting - c.taken);
  EXPECT_EQ(rig.programs->last_capacity, 256u);
  EXPECT_EQ(rig.programs->advanced_commands, c.previewed);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputRendererDrain,
                         ::testing::Values(DrainCase{64, 64, 0, 64}, DrainCase{64, 64, 250, 6},
                                           DrainCase{128, 128, 0, 128}, DrainCase{1024, 300, 0, 256},
                                           DrainCase{1024, 300, 192, 64}, DrainCase{1024, 300, 256, 0},
                                           DrainCase{1024, 100, 10, 100}, DrainCase{16384, 1000, 1, 255}));

TEST(OutputRenderer, BatchCountFollowsTheQueueCapacity) {
  for (const auto& [capacity, batches] : {std::pair<std::uint64_t, std::uint64_t>{0, 4}, {2, 1}, {64, 1},
                                          {65, 2}, {128, 2}, {192, 4}, {16384, 4}, {100000, 4}}) {
    RendererRig rig(false, capacity);
    EXPECT_EQ(rig.renderer->command_batches(), batches) << capacity;
  }
}

TEST(OutputRenderer, SequenceUpdateForAReservedTrackIsNotApplied) {
  RendererRig rig(true);
  rig.programs->reserved[1] = true;
  auto observer = rig.renderer->attach_observer(64);
  ASSERT_TRUE(observer);
  auto update = std::make_unique<output::SequenceUpdate>();
  update->entries.push_back({1, sequencer_notes::sanitize({{0, 10, 0.0f, 0.5f, 60}})});
  rig.renderer->sequence_mailbox()->publish(std::move(update));

  (void)rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(rig.programs->refusals, 1);
  EXPECT_TRUE(rig.renderer->engine().tracks()[1].player.sequence().notes.empty());
  const std::uint32_t status = (*observer)->state.status.load();
  EXPECT_NE(status & output::kObservationBlockRefused, 0u);
  EXPECT_EQ(status & output::kObservationSequenceApplied, 0u);
  // The update's memory came back, untouched.
  auto back = rig.renderer->sequence_mailbox()->reuse();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries[0].sequence.notes.size(), 1u);
}

TEST(OutputRenderer, SequenceUpdateIsSwappedInAndTheOldSequenceReturns) {
  RendererRig rig(false);
  auto observer = rig.renderer->attach_observer(64);
  ASSERT_TRUE(observer);
  auto update = std::make_unique<output::SequenceUpdate>();
  update->entries.push_back({0, sequencer_notes::sanitize({{0, 10, 0.0f, 0.5f, 60}, {5, 10, 0.0f, 0.5f, 62}})});
  update->entries.push_back({9, sequencer_notes::sanitize({{0, 10, 0.0f, 0.5f, 60}})});  // no such track
  rig.renderer->sequence_mailbox()->publish(std::move(update));

  (void)rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(rig.renderer->engine().tracks()[0].player.sequence().notes.size(), 2u);
  EXPECT_NE((*observer)->state.status.load() & output::kObservationSequenceApplied, 0u);
  auto back = rig.renderer->sequence_mailbox()->reuse();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->entries[0].sequence.notes.empty());
  EXPECT_EQ(back->entries[1].sequence.notes.size(), 1u);
}

std::atomic<std::uint64_t> g_fake_nanos{0};
std::atomic<std::uint64_t> g_fake_step{0};
std::uint64_t fake_clock() noexcept { return g_fake_nanos.fetch_add(g_fake_step.load()) + g_fake_step.load(); }

TEST(OutputRenderer, LoadFiguresCountAnOverrunWhenTheBlockTakesLongerThanItPlays) {
  for (const auto& [elapsed, overruns] : {std::pair<std::uint64_t, std::uint64_t>{10001, 1}, {10000, 0}, {50, 0}}) {
    RendererRig rig(false);
    g_fake_step = elapsed * 1000;
    rig.renderer->set_clock_for_testing(&fake_clock);
    std::vector<float> left(480), right(600);
    (void)rig.renderer->render_block(left, right);
    const output::RendererShared& shared = *rig.renderer->shared();
    EXPECT_EQ(shared.duration_micros.load(), 10000u);
    EXPECT_EQ(shared.elapsed_micros.load(), elapsed);
    EXPECT_EQ(shared.overruns.load(), overruns) << elapsed;
  }
}

TEST(OutputRenderer, BlockDurationRoundsAndSaturates) {
  EXPECT_EQ(output::block_duration_micros(480, 48000.0f), 10000u);
  EXPECT_EQ(output::block_duration_micros(1, 44100.0f), 23u);  // 22.68
  EXPECT_EQ(output::block_duration_micros(0, 48000.0f), 0u);
  EXPECT_EQ(output::block_duration_micros(UINT64_MAX, 48000.0f), UINT32_MAX);
}

TEST(OutputRenderer, RenderPlanarZeroFillsBeyondTheRenderedFrames) {
  RendererRig rig(false);
  std::vector<float> left(300, 1.0f), right(256, 1.0f);
  const BlockOutcome outcome = rig.renderer->render_planar(left, right);
  EXPECT_EQ(outcome.completed_frames, 256u);
  EXPECT_TRUE(std::all_of(left.begin() + 256, left.end(), [](float x) { return x == 0.0f; }));
}

TEST(OutputRenderer, FrameClockIsAnchoredByCompletedBlocksAndInvalidatedByRefusedOnes) {
  RendererRig rig(true);
  auto reader = rig.renderer->attach_frame_clock({{1, 0}, {1, 0}});
  ASSERT_TRUE(reader);
  const pcm::FrameClockShared& clock = reader->shared();
  rig.renderer->set_pending_playback(pcm::HostInstant::now());
  (void)rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(clock.sequence.load(), 2u);
  EXPECT_TRUE(clock.anchor_valid.load());
  EXPECT_TRUE(clock.has_playback_estimate.load());
  EXPECT_EQ(clock.anchor_frames.load(), 256u);

  rig.programs->refusal = SourceProgramRefusal::EventCapacity;
  (void)rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(clock.sequence.load(), 4u);
  EXPECT_FALSE(clock.anchor_valid.load());

  auto taken = rig.renderer->take_frame_clock();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(rig.renderer->take_frame_clock());
}

TEST(OutputRenderer, AnInstrumentStopMarksTheRenderFailedAndIsFedAsAbnormal) {
  test::PreparedBuilder builder;
  auto staged = std::make_unique<test::StagedInstrument>();
  staged->stop_at = 100;
  staged->always_sounding = true;
  builder.instruments.push_back(std::move(staged));
  EngineSettings settings;
  settings.tracks.resize(1);
  auto engine = SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder);
  ASSERT_TRUE(engine);
  CommandSchedule schedule = CommandSchedule::open(64);
  auto renderer = OutputRenderer::create(std::move(*engine), std::move(schedule.receiver), 64);
  auto observer = renderer->attach_observer(64);
  ASSERT_TRUE(observer);
  auto feed = renderer->open_outcome_feed();
  std::vector<float> left(256, 1.0f), right(256, 1.0f);
  const BlockOutcome outcome = renderer->render_planar(left, right);
  EXPECT_EQ(outcome.kind, BlockOutcome::kStagedStop);
  EXPECT_EQ(outcome.completed_frames, 100u);
  EXPECT_NE(renderer->shared()->status.load() & output::kRenderFailed, 0u);
  EXPECT_NE((*observer)->state.status.load() & output::kObservationBlockRefused, 0u);
  EXPECT_TRUE(std::all_of(left.begin() + 100, left.end(), [](float x) { return x == 0.0f; }));
  std::array<pcm::RenderEventRecord<output::RenderOutcome>, 8> out{};
  ASSERT_EQ(feed->ring.pop_slice(out), 1u);
  EXPECT_EQ(out[0].outcome.record_kind, 16u);  // a non-finite sample
  EXPECT_EQ(out[0].outcome.completed_frames, 100u);
}

TEST(OutputRenderer, PendingPlaybackIsConsumedOnce) {
  RendererRig rig(false);
  rig.renderer->set_pending_playback(pcm::HostInstant{5, 7});
  EXPECT_EQ(rig.renderer->take_pending_playback(), (pcm::HostInstant{5, 7}));
  EXPECT_EQ(rig.renderer->take_pending_playback(), std::nullopt);
  rig.renderer->set_pending_playback(pcm::HostInstant{5, pcm::kNoInstantNanos});
  EXPECT_EQ(rig.renderer->take_pending_playback(), std::nullopt);
}

TEST(OutputRenderer, OutcomeFeedQueuesRefusedBlocksOnly) {
  RendererRig rig(true);
  rig.programs->reserved[3] = true;
  rig.programs->generation = 2;
  std::shared_ptr<output::OutcomeFeed> feed = rig.renderer->open_outcome_feed();
  EXPECT_EQ(feed->ring.capacity(), 8u);
  (void)rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(feed->ring.len(), 0u);
  EXPECT_EQ(feed->status_cell->status.load(), 0u);  // no abnormal outcome yet

  rig.programs->refusal = SourceProgramRefusal::ExternalCommand;
  (void)rig.renderer->render_block(rig.left, rig.right);
  std::array<pcm::RenderEventRecord<output::RenderOutcome>, 8> out{};
  ASSERT_EQ(feed->ring.pop_slice(out), 1u);
  EXPECT_EQ(out[0].outcome.kind(), 0u);
  EXPECT_EQ(out[0].outcome.record_kind, 19u);
  EXPECT_EQ(out[0].outcome.refusal, 1u);
  EXPECT_EQ(out[0].outcome.track, 3u);
  EXPECT_EQ(out[0].outcome.generation, 2u);
  EXPECT_EQ(out[0].frame, 256u);
  EXPECT_EQ(feed->status_cell->status.load(), 3u);
  // A normal block of the same generation acknowledges it.
  rig.programs->refusal.reset();
  (void)rig.renderer->render_block(rig.left, rig.right);
  EXPECT_EQ(feed->status_cell->status.load(), 2u);
}

TEST(OutputRenderer, DiagnosticsRecordCompletedBlocksOncePerIntervalAndEveryRefusal) {
  RendererRig rig(true);
  // 48000 Hz × 10000 µs: one completed block in 480 frames.
  auto ring = rig.renderer->attach_diagnostics(3, 10000);
  ASSERT_TRUE(ring);
  EXPECT_EQ((*ring)->capacity, 4u);
  for (int i = 0; i < 3; ++i) (void)rig.renderer->render_block(rig.left, rig.right);  // frames 0, 256, 512
  rig.programs->refusal = SourceProgramRefusal::EventCapacity;
  (void)rig.renderer->render_block(rig.left, rig.right);  // at 768, refused

  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  while (auto record = output::take_diagnostics_record(**ring)) seen.emplace_back(record->event, record->frame);
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected{{12, 0}, {12, 512}, {10, 768}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ((*ring)->counters[output::kDiagnosticsSkipped].load(), 1u);

  // A new ring closes the old one.
  auto second = rig.renderer->attach_diagnostics(1, 1);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*ring)->flag.load());
  EXPECT_TRUE((*second)->flag.load());
}

TEST(OutputRenderer, DiagnosticsRefuseOutOfRangeSettings) {
  RendererRig rig(false);
  EXPECT_EQ(rig.renderer->attach_diagnostics(0, 100).error(), ObservationError::InvalidPolicy);
  EXPECT_EQ(rig.renderer->attach_diagnostics(65, 100).error(), ObservationError::InvalidPolicy);
  EXPECT_EQ(rig.renderer->attach_diagnostics(4, 0).error(), ObservationError::InvalidPolicy);
  EXPECT_EQ(rig.renderer->attach_diagnostics(4, 1000001).error(), ObservationError::InvalidPolicy);
  EXPECT_EQ(output::DiagnosticsRing::create(7999, 0, 4, 100, 1).error(), ObservationError::InvalidSampleRate);
  EXPECT_EQ(output::DiagnosticsRing::create(384001, 0, 0, 100, 1).error(), ObservationError::InvalidPolicy);
  auto ring = output::DiagnosticsRing::create(44100, 0, 64, 1, 1);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->source().interval_frames, 1u);
  EXPECT_EQ(ring->reader()->capacity, 64u);
}

// One path: the budget, the structural recording's own checks, an observer
// to take the recorder, then the checks of the engine's replacement handle
// (its slot, the engine's rate, the command count).
TEST(OutputRenderer, AttachRecordingChecksInOrder) {
  using dsp::RecordingError;
  RendererRig rig(false, 1024, 2, true);
  EXPECT_EQ(rig.renderer->attach_recording(48000, 0, 1, 16385).error(), RecordingError::SnapshotBudgetExhausted);
  EXPECT_EQ(rig.renderer->attach_recording(48000, 1, 268435457, 0).error(),
            RecordingError::SnapshotBudgetExhausted);
  EXPECT_EQ(rig.renderer->attach_recording(7999, 1, 1, 16385).error(), RecordingError::SampleRateOutOfRange);
  EXPECT_EQ(rig.renderer->attach_recording(48000, 1, 1, 16385).error(), RecordingError::InvalidTake);  // no observer
  ASSERT_TRUE(rig.renderer->attach_observer(64));
  EXPECT_EQ(rig.renderer->attach_recording(44100, 1, 1, 16385).error(), RecordingError::SampleRateMismatch);
  EXPECT_EQ(rig.renderer->attach_recording(48000, 1, 1, 16385).error(), RecordingError::CapacityExceeded);
  auto recording = rig.renderer->attach_recording(48000, 1000000, 268435456, 0);
  ASSERT_TRUE(recording);
  EXPECT_EQ((*recording)->ring.capacity(), 4096u);
  EXPECT_EQ((*recording)->structural->sample_rate, 48000u);
  EXPECT_EQ(rig.renderer->attach_recording(48000, 1, 1, 0).error(), RecordingError::InvalidTake);  // twice
  // A new observer may take a recording again; the old writer is gone.
  ASSERT_TRUE(rig.renderer->attach_observer(64));
  EXPECT_TRUE((*recording)->writer_gone.load());
  EXPECT_TRUE(rig.renderer->attach_recording(48000, 1, 1, 16));
}

// Without live replacement the engine has no handle to attach through.
TEST(OutputRenderer, AttachRecordingNeedsTheEnginesReplacementHandle) {
  RendererRig rig(false);
  ASSERT_TRUE(rig.renderer->attach_observer(64));
  EXPECT_EQ(rig.renderer->attach_recording(48000, 1, 1, 0).error(), dsp::RecordingError::InvalidTake);
}

TEST(OutputRenderer, RendersAsALiveSource) {
  RendererRig rig(false);
  pcm::LiveSource& source = *rig.renderer;
  auto observer = rig.renderer->attach_observer(64);
  ASSERT_TRUE(observer);
  EXPECT_EQ(source.observation(), &(*observer)->state);
  const pcm::BlockRender block = source.render_ahead_block(rig.left, rig.right);
  EXPECT_EQ(block.completed, 256u);
  EXPECT_FALSE(block.ended_early);
  source.render_direct(rig.left, rig.right);
  EXPECT_EQ(rig.renderer->schedule().position, 512u);
  EXPECT_EQ((*observer)->state.observed_until.load(), 512u);
}

TEST(OutputRenderer, ProbeReportsTheSelectedTrack) {
  RendererRig rig(false);
  auto requests = std::make_shared<pcm::ProbeRequestSlot>(4);
  auto reports = rig.renderer->attach_probe_reports(1000, 4, requests);
  auto request = std::make_unique<pcm::ProbeRequest>();
  request->selects = true;
  request->track_selected = true;
  request->target = {1, rig.renderer->engine().tracks()[1].generation};
  requests->publish(std::move(request));
  (void)rig.renderer->render_block(rig.left, rig.right);
  std::array<output::ProbeReporter::Report, 4> out{};
  ASSERT_EQ(reports->ring.pop_slice(out), 1u);
  EXPECT_EQ(out[0].kind, pcm::ProbeReportKind::Probe);
  // The loop instrument offers no probes: the report carries its refusal.
  EXPECT_EQ(out[0].probe.kind, output::TrackProbe::kInstrumentRefused);
  EXPECT_EQ(out[0].probe.error, ProbeError{ProbeError::Kind::ProbesUnsupported});
  EXPECT_EQ(out[0].probe.identity, rig.renderer->engine().tracks()[1].generation);
}

TEST(OutputRenderer, CallbackPathAllocatesNothing) {
  RendererRig rig(true, 1024, 2, true);
  rig.programs->reserved[1] = true;
  rig.programs->events = 4;
  ASSERT_TRUE(rig.renderer->attach_observer(4096));
  ASSERT_TRUE(rig.renderer->attach_recording(48000, 16, 4096, 64));
  ASSERT_TRUE(rig.renderer->attach_frame_clock({{1, 0}, {1, 0}}));
  ASSERT_TRUE(rig.renderer->attach_diagnostics(4, 1000));
  auto feed = rig.renderer->open_outcome_feed();
  auto requests = std::make_shared<pcm::ProbeRequestSlot>(4);
  auto reports = rig.renderer->attach_probe_reports(1000, 4, requests);
  auto update = std::make_unique<output::SequenceUpdate>();
  update->entries.push_back({0, sequencer_notes::sanitize({{0, 10, 0.0f, 0.5f, 60}})});
  rig.renderer->sequence_mailbox()->publish(std::move(update));
  std::vector<float> left(256), right(256);

  const std::uint64_t before = test_support::thread_allocation_count();
  for (int block = 0; block < 64; ++block) {
    for (int i = 0; i < 70; ++i) (void)rig.push(engine_command::track(0, TrackCommand::note_on(60, 0.0f, 0.5f)));
    if (block == 40) (void)rig.push(test::control_for(1));  // refused
    rig.renderer->set_pending_playback(pcm::HostInstant{1, 0});
    (void)rig.renderer->render_planar(left, right);
  }
  EXPECT_EQ(test_support::thread_allocation_count(), before);
  EXPECT_GE(rig.programs->refusals, 1);
}

}  // namespace
}  // namespace synth
