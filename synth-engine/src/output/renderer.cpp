/*
 * Renders audio blocks through an engine it owns and reports on each block. render_block works in
 * a fixed order: sequence update, effect hand-off, replacement commit, source-program preview,
 * queued commands, budgeted render, then feeds and load figures. Replacement, queue and render
 * share one event budget per callback, and a refusal by the source program turns the block into
 * silence. Control code reaches the renderer through a queue, a mailbox and atomics, and attaches
 * the optional observers before rendering starts. The closing part answers probes by querying a
 * track's instrument.
 */
#include "synth/output/renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/effects/handoff.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/replacement/recorder_slot.hpp"

namespace synth::output {
namespace {

// The clock is monotonic, so only the difference between two readings has a meaning, not a single
// value.
std::uint64_t steady_nanos() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Identities of renderers, named in their observation sources.
std::atomic<std::uint64_t> g_renderer_identities{0};

bool completed(const BlockOutcome& outcome) noexcept { return outcome.kind == BlockOutcome::kCompleted; }

// Only a staged stop whose cause is a SourceProgramRefusal qualifies. render_block uses this to
// keep such blocks from setting kRenderFailed.
bool refused_by_program(const BlockOutcome& outcome) noexcept {
  if (outcome.kind != BlockOutcome::kStagedStop) return false;
  return std::holds_alternative<SourceProgramRefusal>(outcome.stop.record.cause.kind);
}

// The stop record's cause as its record kind: the phase errors take 0..14,
// the other causes follow from 15.
std::uint32_t record_kind(const InstrumentRenderCause& cause) noexcept {
  const std::size_t index = cause.kind.index();
  // Index 1 becomes 14 + 1 = 15 and index 2 becomes 16.
  return index == 0 ? 0 : static_cast<std::uint32_t>(14 + index);
}

RenderOutcome outcome_record(const BlockOutcome& outcome, std::uint64_t token) noexcept {
  RenderOutcome record;
  record.outcome_kind = static_cast<std::uint32_t>(outcome.kind);
  record.token_word = token;
  record.completed_frames = outcome.completed_frames;
  record.committed_commands = outcome.committed_commands;
  // The stop details are read only for the two stop kinds; for other outcomes these fields keep
  // the record's defaults, and refusal is filled only when the cause holds one.
  if (outcome.kind == BlockOutcome::kStagedStop || outcome.kind == BlockOutcome::kTailStop) {
    record.record_kind = record_kind(outcome.stop.record.cause);
    if (const auto* refusal = std::get_if<SourceProgramRefusal>(&outcome.stop.record.cause.kind))
      record.refusal = static_cast<std::uint32_t>(*refusal);
    record.track = outcome.stop.track;
    record.generation = outcome.stop.generation;
  }
  return record;
}

TimedEngineCommand at_block_start(const EngineCommand& body) noexcept { return TimedEngineCommand{body, 0}; }

// What the observer keeps of a committed replacement or effect hand-off: one
// report (a snapshot when the group carried one) closed by the group's end.
void observe_group(EngineObservationRecorder& recorder, std::uint64_t frame, bool snapshot, std::uint64_t first,
                   std::uint64_t second) noexcept {
  // The first word is a flag, 1 with a snapshot and 0 without; the two identities are passed on in
  // both cases.
  const pcm::ReplacementWords words{snapshot ? 1u : 0u, first, second};
  recorder.record_event(frame, at_block_start(engine_command::replacement_record(engine_command::kReplacementReport, words)));
  recorder.record_event(frame, at_block_start(engine_command::replacement_record(engine_command::kReplacementMember, {})));
}

}  // namespace

std::uint32_t block_duration_micros(std::uint64_t frames, float sample_rate) noexcept {
  // The negated comparison also catches a NaN rate, which a plain test for zero or less would let
  // through. With the maximum as duration, record_load can't count an overrun.
  if (!(sample_rate > 0.0f)) return std::numeric_limits<std::uint32_t>::max();
  // For example, 512 frames at 48000 Hz are 10666.67 microseconds, which rounds to 10667.
  const double micros = std::round(static_cast<double>(frames) * 1'000'000.0 / static_cast<double>(sample_rate));
  return base::saturating_cast<std::uint32_t>(micros);
}

std::unique_ptr<OutputRenderer> OutputRenderer::create(SynthEngine engine, ScheduleState schedule,
                                                       std::uint64_t queue_capacity,
                                                       std::unique_ptr<OutputSourcePrograms> runtime) {
  return std::unique_ptr<OutputRenderer>(
      new OutputRenderer(std::move(engine), std::move(schedule), queue_capacity, std::move(runtime)));
}

std::unique_ptr<OutputRenderer> OutputRenderer::create(SynthEngine engine, ScheduleState schedule,
                                                       std::uint64_t queue_capacity,
                                                       std::unique_ptr<SourceProgramRuntime> runtime) {
  std::unique_ptr<OutputSourcePrograms> programs;
  // A null runtime has to stay null: the wrapper aborts on one, and the renderer reads a null
  // pointer as having no source programs.
  if (runtime) programs = std::make_unique<RuntimeSourcePrograms>(std::move(runtime));
  return create(std::move(engine), std::move(schedule), queue_capacity, std::move(programs));
}

// The identity is the counter's earlier value plus one, so the first renderer gets 1. Relaxed
// order is enough because only uniqueness matters.
OutputRenderer::OutputRenderer(SynthEngine engine, ScheduleState schedule, std::uint64_t queue_capacity,
                               std::unique_ptr<OutputSourcePrograms> runtime)
    : engine_(std::move(engine)), schedule_(std::move(schedule)), runtime_(std::move(runtime)),
      queue_(std::make_shared<CommandQueue>(schedule::command_channel_capacity(queue_capacity))),
      sequences_(SequenceMailbox::create(4)), shared_(std::make_shared<RendererShared>()), clock_(&steady_nanos),
      identity_(g_renderer_identities.fetch_add(1, std::memory_order_relaxed) + 1) {
  const std::uint64_t capacity = queue_->capacity();
  // Rounds up, so that a full queue can be emptied in one callback unless kMaxCommandBatches caps
  // it. If a batch held 64 commands, a capacity of 100 would give (100 + 63) / 64 = 2 batches.
  batches_ = std::min<std::uint64_t>(kMaxCommandBatches, (capacity + kCommandBatch - 1) / kCommandBatch);
}

OutputRenderer::~OutputRenderer() = default;

void OutputRenderer::raise_observer(std::uint32_t bits) noexcept {
  // Bits raised while no observer is attached are lost.
  if (observer_) observer_->state().raise(bits);
}

// Step 2. An update that names a reserved track is not applied; either way
// its memory goes back to the mailbox, carrying the replaced sequences.
void OutputRenderer::take_sequence_update() noexcept {
  std::unique_ptr<SequenceUpdate> update = sequences_->take();
  if (!update) return;
  bool reserved = false;
  if (runtime_) {
    const std::array<bool, 256>& table = runtime_->reserved_tracks();
    // A single reserved track refuses the whole update, so a set of sequences is never installed
    // in part.
    for (const TrackSequenceEntry& entry : update->entries) reserved = reserved || table[entry.track];
  }
  if (reserved) {
    runtime_->set_refused();
    raise_observer(kObservationBlockRefused);
  } else {
    // The block is only a view over the update's own entries, so the update must stay alive
    // through the install and is given back after it.
    TrackSequenceBlock block{std::span<TrackSequenceEntry>(update->entries), std::nullopt,
                             TrackSequenceBlock::Run::Unchanged};
    engine_.install_track_sequences(block);
    raise_observer(kObservationSequenceApplied);
  }
  (void)sequences_->give_back(std::move(update));
}

// Step 3.
void OutputRenderer::take_effect_handoff() noexcept {
  // The call is made even without an observer, because it is what receives the hand-off; only the
  // report is optional.
  const std::optional<EffectHandoffOutcome> handoff = receive_effect_handoff(engine_);
  if (handoff && observer_)
    observe_group(*observer_, schedule_.position, handoff->snapshot, handoff->first_identity,
                  handoff->second_identity);
}

// Step 4: the number of commands the commit applied.
std::uint64_t OutputRenderer::take_replacement(std::uint64_t frames) noexcept {
  const std::optional<ReplacementCommitReport> report =
      runtime_ ? runtime_->commit_replacement(engine_, frames) : commit_replacement_latched(engine_, nullptr, 0);
  // Without a report nothing was committed, and the block's event budget stays whole.
  if (!report) return 0;
  const std::span<const EngineCommand> applied = report->source.applied_commands();
  if (applied.size() > SourceCommitReport::kMaxApplied) base::invariant_failure_abort("at most 64 applied commands");
  if (observer_) {
    // The applied commands are recorded ahead of the group, because the group's last event marks
    // its end.
    for (const EngineCommand& command : applied) observer_->record_event(schedule_.position, at_block_start(command));
    observe_group(*observer_, schedule_.position, report->snapshot, report->snapshot_first_identity,
                  report->snapshot_second_identity);
  }
  return applied.size();
}

// Step 6.
std::expected<std::uint64_t, SourceProgramRefusal> OutputRenderer::drain_queue(std::uint64_t used) noexcept {
  std::uint64_t taken = 0;
  for (std::uint64_t b = 0; b < batches_; ++b) {
    // used holds the events already spent on the replacement plus those the program previewed. The
    // queue gets only the remainder, and commands beyond it stay queued for a later block. With a
    // limit of 1000 and 990 used, a round asks for at most 10.
    const std::uint64_t sum = used + taken;
    if (sum >= kEventsPerCallback) break;
    const std::uint64_t ask = std::min(kCommandBatch, kEventsPerCallback - sum);
    const std::uint64_t got = queue_->pop_slice(std::span<EngineCommand>(batch_.data(), ask));
    const std::span<const EngineCommand> commands(batch_.data(), got);
    taken += got;
    if (runtime_) {
      // The whole batch is checked before a command of it is applied, so a refused batch leaves
      // the engine untouched. Commands from earlier batches of this block stay applied.
      bool admitted = true;
      for (const EngineCommand& command : commands) admitted = admitted && runtime_->accepts_command(command);
      if (!admitted) {
        runtime_->set_refused();
        raise_observer(kObservationBlockRefused);
        return std::unexpected(SourceProgramRefusal::ExternalCommand);
      }
    }
    for (const EngineCommand& command : commands) {
      engine_.apply_command(command);
      if (observer_) observer_->record_event(schedule_.position, at_block_start(command));
    }
    // A short batch is taken as a sign that the queue has run empty, so the remaining rounds are
    // skipped.
    if (got < ask) break;
  }
  return taken;
}

// Called last in render_block, so the elapsed time covers the feeds as well as the render.
void OutputRenderer::record_load(std::uint64_t start_nanos, std::uint64_t frames) noexcept {
  const std::uint64_t now = clock_();
  // The comparison keeps the unsigned subtraction from wrapping if the clock reads earlier than
  // the start. Parts of a microsecond are cut off: 1999 ns count as 1.
  const std::uint64_t micros = now > start_nanos ? (now - start_nanos) / 1000 : 0;
  const std::uint32_t elapsed = micros > std::numeric_limits<std::uint32_t>::max()
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(micros);
  const std::uint32_t duration = block_duration_micros(frames, engine_.sample_rate());
  // These are separate relaxed stores, so a reader may pair the elapsed time of one block with the
  // duration of another.
  shared_->elapsed_micros.store(elapsed, std::memory_order_relaxed);
  shared_->duration_micros.store(duration, std::memory_order_relaxed);
  // A block that takes exactly its own duration is not an overrun: with a duration of 10667,
  // counting starts at 10668.
  if (duration < elapsed) shared_->overruns.fetch_add(1, std::memory_order_relaxed);
}

BlockOutcome OutputRenderer::render_block(std::span<float> left, std::span<float> right) noexcept {
  // 1. Start time and the caller's host instant (consumed).
  const std::uint64_t start = clock_();
  // Both instants are kept in members because finish_block passes them to the frame clock once the
  // block is done.
  callback_now_ = pcm::HostInstant::now();
  callback_instant_ = take_pending_playback();
  const std::uint64_t n = std::min(left.size(), right.size());
  // Saved up front, because the feeds identify the block by its first frame and the schedule's
  // position may have moved by then.
  const std::uint64_t first_frame = schedule_.position;

  // 2-4. Sequence update, effect hand-off, replacement.
  take_sequence_update();
  take_effect_handoff();
  // The commit comes first in the budget: its commands are already applied by the time they are
  // counted, so the later steps must fit into what is left.
  const std::uint64_t applied = take_replacement(n);

  // 5. The source program's preview.
  std::optional<SourceProgramRefusal> refusal;
  std::uint64_t previewed = 0;
  if (runtime_) {
    // The values are unsigned, so a count above the limit must give 0 instead of wrapping to a
    // huge capacity.
    const std::uint64_t capacity = applied < kEventsPerCallback ? kEventsPerCallback - applied : 0;
    const auto preview = runtime_->preview_block(n, capacity);
    if (preview)
      previewed = *preview;
    else
      refusal = preview.error();
  }
  // 6. Other inputs.
  std::uint64_t taken = 0;
  // After a refused preview the queue is not touched, so its commands wait for a later block.
  if (!refusal) {
    const auto drained = drain_queue(previewed + applied);
    if (drained)
      taken = *drained;
    else
      refusal = drained.error();
  }

  BlockOutcome outcome;
  if (!refusal) {
    // 7. The budgeted render with what is left of the callback's events.
    const std::uint64_t used = applied + taken;
    // The previewed commands held back queue space but have not been applied yet, so they are not
    // subtracted here. With a limit of 1000, 10 applied, 20 previewed and 30 taken, the queue
    // could use up to 970 and the render gets 1000 - 40 = 960.
    const std::uint64_t budget = used < kEventsPerCallback ? kEventsPerCallback - used : 0;
    if (runtime_)
      outcome = budget::render_scheduled_block_with_sources(schedule_, engine_, left, right, budget, *runtime_,
                                                            recorder());
    else if (observer_)
      outcome = budget::render_scheduled_block_observed(schedule_, engine_, left, right, budget, *observer_);
    else
      outcome = budget::render_scheduled_block(schedule_, engine_, left, right, budget);
  } else {
    // 8. The refused block: nothing rendered, silence out.
    if (!runtime_) base::invariant_failure_abort("only programs refuse preview");
    outcome = budget::program_refusal(*refusal, 0, *runtime_);
    if (observer_) {
      observer_->state().raise(kObservationBlockRefused);
      // Zero frames are reported because no audio was rendered; the schedule's position isn't
      // moved on this path either.
      observer_->advance(first_frame, 0);
    }
    // Both spans are cleared to their full lengths, not just to n, since one may be longer than
    // the other.
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
  }
  // A refusal by the program is excluded, as it is a decision and not a render fault. Or-ing the
  // bit in leaves other status bits as they are, and a later good block does not clear it here.
  if (!completed(outcome) && !refused_by_program(outcome))
    shared_->status.fetch_or(kRenderFailed, std::memory_order_relaxed);
  shared_->blocks.fetch_add(1, std::memory_order_relaxed);

  // 9. The feeds.
  finish_block(outcome, first_frame);
  // 10. Load figures.
  record_load(start, n);
  return outcome;
}

BlockOutcome OutputRenderer::render_planar(std::span<float> left, std::span<float> right) noexcept {
  const BlockOutcome outcome = render_block(left, right);
  const std::uint64_t n = std::min(left.size(), right.size());
  // The cap at n keeps the iterators below inside both spans. With 512 frames asked for and 300
  // completed, frames 300 to 511 become silence, as does the extra part of a longer span.
  const std::uint64_t rendered = std::min(outcome.completed_frames, n);
  if (!completed(outcome) && rendered < n) raise_observer(kObservationBlockRefused);
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(rendered), left.end(), 0.0f);
  std::fill(right.begin() + static_cast<std::ptrdiff_t>(rendered), right.end(), 0.0f);
  return outcome;
}

// Runs for stopped and refused blocks as well, so that each attached feed learns of them and not
// only of successful ones.
void OutputRenderer::finish_block(const BlockOutcome& outcome, std::uint64_t first_frame) noexcept {
  const bool normal = completed(outcome);
  // The token names the program generation a normal block belongs to.
  const std::uint64_t token = (runtime_ ? runtime_->publication_count() : 0) + 1;
  // Without a runtime the token is 1; with three publications it is 4.
  const RenderOutcome record = outcome_record(outcome, token);
  if (outcome_feed_) outcome_feed_->send(first_frame, token, record);
  // Only a completed block gives a dependable pairing of frames with host time. Any other outcome
  // invalidates the clock, so readers don't extrapolate from an old anchor.
  if (frame_clock_) {
    if (normal)
      (void)pcm::FrameClock::anchor_callback(*frame_clock_, first_frame, outcome.completed_frames, callback_now_,
                                             callback_instant_);
    else
      pcm::FrameClock::invalidate(*frame_clock_);
  }
  if (diagnostics_)
    diagnostics_->push(normal ? kDiagnosticCompletedBlock : kDiagnosticAbnormalBlock, first_frame,
                       outcome.completed_frames);
  // Probes look at the engine after the block, so they are given the position reached and not
  // first_frame.
  if (probes_) probes_->report(engine_, engine_.sample_rate(), schedule_.position, normal, record);
}

pcm::BlockRender OutputRenderer::render_ahead_block(std::span<float> left, std::span<float> right) {
  // The tail that was not rendered is not cleared here as in render_planar; the caller gets the
  // completed count and an abnormal flag to deal with it.
  const BlockOutcome outcome = render_block(left, right);
  return pcm::BlockRender{outcome.completed_frames, !completed(outcome)};
}

void OutputRenderer::render_direct(std::span<float> left, std::span<float> right) { (void)render_planar(left, right); }

std::optional<pcm::FrameClockPublisher> OutputRenderer::take_frame_clock() {
  std::optional<pcm::FrameClockPublisher> clock = std::move(frame_clock_);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset,
  // finish_block would go on using the publisher that was given away.
  frame_clock_.reset();
  return clock;
}

void OutputRenderer::set_pending_playback(std::optional<pcm::HostInstant> at) {
  if (at && at->nanos < pcm::kNoInstantNanos) {
    // The seconds go first because the nanoseconds act as the ready flag: their release store
    // pairs with the acquire in take_pending_playback, so a reader that finds valid nanoseconds
    // also sees the seconds written before them.
    pending_seconds_.store(at->seconds, std::memory_order_relaxed);
    pending_nanos_.store(at->nanos, std::memory_order_release);
  } else {
    // An absent instant, or one with nanoseconds out of range, withdraws whatever was pending.
    pending_nanos_.store(pcm::kNoInstantNanos, std::memory_order_release);
  }
}

std::optional<pcm::HostInstant> OutputRenderer::take_pending_playback() {
  // The exchange consumes the instant, so it serves at most one block; a block with no new instant
  // gets nullopt.
  const std::uint32_t nanos = pending_nanos_.exchange(pcm::kNoInstantNanos, std::memory_order_acq_rel);
  if (nanos >= pcm::kNoInstantNanos) return std::nullopt;
  return pcm::HostInstant{pending_seconds_.load(std::memory_order_relaxed), nanos};
}

pcm::ObservationState* OutputRenderer::observation() { return observer_ ? &observer_->state() : nullptr; }

std::expected<pcm::FrameClockReader, pcm::FrameClockError> OutputRenderer::attach_frame_clock(
    pcm::FrameClockBounds bounds) {
  auto clock = pcm::FrameClock::create(base::saturating_cast<std::uint32_t>(engine_.sample_rate()), bounds);
  // Leaving before the reset means that a failed attempt keeps the clock attached earlier.
  if (!clock) return std::unexpected(clock.error());
  frame_clock_.reset();
  // The publishing half stays here for finish_block, and the reading half goes to the caller.
  frame_clock_.emplace(std::move(clock->second));
  return std::move(clock->first);
}

std::expected<std::shared_ptr<EngineObservationRecorder::Shared>, dsp::RecordingError>
OutputRenderer::attach_observer(std::uint64_t capacity) {
  // The recorder starts at the schedule's current position, so attaching it later does not restart
  // the frame count at zero.
  auto created = EngineObservationRecorder::create(base::saturating_cast<std::uint32_t>(engine_.sample_rate()),
                                                   schedule_.position, capacity);
  if (!created) return std::unexpected(created.error());
  // Replacing the observer also drops a snapshot recorder held by the old one, so attach_recording
  // has to come after this method.
  observer_.reset();
  observer_.emplace(std::move(created->first));
  return std::move(created->second);
}

std::expected<std::shared_ptr<ObservationPacketRing>, ObservationError> OutputRenderer::attach_diagnostics(
    std::uint64_t capacity, std::uint32_t interval_us) {
  auto ring = DiagnosticsRing::create(base::saturating_cast<std::uint32_t>(engine_.sample_rate()),
                                      schedule_.position, capacity, interval_us, identity_);
  if (!ring) return std::unexpected(ring.error());
  diagnostics_.reset();
  diagnostics_.emplace(std::move(*ring));
  return diagnostics_->reader();
}

std::shared_ptr<OutcomeFeed> OutputRenderer::open_outcome_feed() {
  auto created = pcm::RenderEventSender<RenderOutcome>::create(kOutcomeFeedRecords);
  // The capacity is a constant, so a failure here would be a programming error and not a condition
  // to report.
  if (!created) base::invariant_failure("the outcome feed's capacity is valid");
  outcome_feed_.reset();
  outcome_feed_.emplace(std::move(created->first));
  return std::move(created->second);
}

std::expected<std::shared_ptr<CommandRecordingShared>, dsp::RecordingError> OutputRenderer::attach_recording(
    std::uint32_t sample_rate, std::uint64_t snapshot_capacity, std::uint64_t byte_budget,
    std::uint64_t command_capacity) {
  // A zero budget and one above the limit get the same answer, before a recording is created.
  if (snapshot_capacity == 0 || snapshot_capacity > kMaxSnapshotCapacity || byte_budget == 0 ||
      byte_budget > kMaxSnapshotBytes)
    return std::unexpected(dsp::RecordingError::SnapshotBudgetExhausted);
  auto structural = pcm::ReplacementRecording::create(sample_rate, snapshot_capacity, byte_budget);
  if (!structural) return std::unexpected(structural.error());
  // The snapshot recorder goes to the observer through the slot of the
  // engine's replacement handle, whose checks (a slot already holding a
  // recorder, its generation, a closed handle, the engine's rate, the
  // command count) are the only ones.
  if (!observer_ || observer_->has_snapshot_recorder()) return std::unexpected(dsp::RecordingError::InvalidTake);
  // The slot is made once and kept, so a repeated call meets the same slot and the state it has
  // gathered.
  if (!recorder_slot_) {
    const std::optional<ReplacementPublisher> handle = engine_.replacement_publisher();
    if (!handle) return std::unexpected(dsp::RecordingError::InvalidTake);
    recorder_slot_.emplace(ReplacementRecorderSlot::for_handle(*handle));
  }
  std::shared_ptr<CommandRecordingShared> shared;
  // The maker can return only the recorder half, so the shared half leaves through the captured
  // local. The maker must therefore not be used after this method returns.
  const SnapshotRecorderMaker make =
      [&shared](const std::shared_ptr<pcm::ReplacementRecording>& recording, std::uint64_t capacity)
      -> std::expected<std::unique_ptr<pcm::SnapshotRecorder>, dsp::RecordingError> {
    auto recording_pair = CommandRecording::create(recording, capacity);
    if (!recording_pair) return std::unexpected(recording_pair.error());
    shared = std::move(recording_pair->second);
    return std::unique_ptr<pcm::SnapshotRecorder>(std::move(recording_pair->first));
  };
  if (auto attached = replacement_handle::attach_recording(*recorder_slot_, *structural, command_capacity, make);
      !attached)
    return std::unexpected(attached.error());
  // The recorder passes from the slot to the observer, whose check above then turns a second
  // attachment away.
  observer_->attach_snapshot_recorder(recorder_slot_->take());
  return shared;
}

std::shared_ptr<ProbeReports> OutputRenderer::attach_probe_reports(std::uint64_t interval_micros,
                                                                   std::uint64_t packets,
                                                                   std::shared_ptr<pcm::ProbeRequestSlot> requests) {
  // The reporter gets the probing function as a pointer, and report supplies the engine on each
  // block.
  auto created = ProbeReporter::create(base::saturating_cast<std::uint32_t>(engine_.sample_rate()), interval_micros,
                                       packets, std::move(requests), &replacement::probe_track_instrument);
  probes_.reset();
  probes_.emplace(std::move(created.first));
  return std::move(created.second);
}

RuntimeSourcePrograms::RuntimeSourcePrograms(std::unique_ptr<SourceProgramRuntime> runtime) noexcept
    : runtime_(std::move(runtime)) {
  // The methods below use the runtime without a null test, so a missing one has to be stopped
  // here.
  if (!runtime_) base::invariant_failure_abort("a source-program runtime to drive");
}

RuntimeSourcePrograms::~RuntimeSourcePrograms() = default;

const std::array<bool, 256>& RuntimeSourcePrograms::reserved_tracks() const noexcept {
  return runtime_->reserved_tracks();
}

std::expected<std::uint64_t, SourceProgramRefusal> RuntimeSourcePrograms::preview_block(
    std::uint64_t frames, std::uint64_t capacity) noexcept {
  return runtime_->preview_block(frames, capacity);
}

std::optional<ReplacementCommitReport> RuntimeSourcePrograms::commit_replacement(SynthEngine& engine,
                                                                                 std::uint64_t block_frames) noexcept {
  // The commit gets the runtime and the block length along with the engine; the renderer's path
  // without programs passes a null pointer and 0 instead.
  return commit_replacement_with_sources_latched(engine, *runtime_, block_frames);
}

std::span<const ProgramCommand> RuntimeSourcePrograms::pending_commands() const noexcept {
  return runtime_->pending_commands();
}

bool RuntimeSourcePrograms::accepts_command(const EngineCommand& command) const noexcept {
  return runtime_->admits_legacy_command(command);
}

bool RuntimeSourcePrograms::advance(std::uint64_t frames, std::uint64_t applied_program_commands) noexcept {
  return runtime_->advance(frames, applied_program_commands);
}

// Reached both for a sequence update that names a reserved track and for a queued command the
// program does not admit.
void RuntimeSourcePrograms::set_refused() noexcept { runtime_->refuse_external(); }

std::uint8_t RuntimeSourcePrograms::first_reserved_track() const noexcept { return runtime_->first_reserved_track(); }

std::uint64_t RuntimeSourcePrograms::publication_count() const noexcept { return runtime_->publication_count(); }

}  // namespace synth::output

namespace synth::replacement {

namespace {

// The instrument's probe request for a target; a voice or point of a kind the
// instrument does not know is a refusal of its own (no such voice, or the
// point's position as an unavailable address).
std::expected<ProbeRequest, ProbeError> instrument_request(const pcm::ProbeTarget& target) noexcept {
  ProbeRequest request;
  switch (target.voice.kind) {
    case 0:
      request.selection = VoiceQuery::newest();
      break;
    case 1:
      request.selection = VoiceQuery::at(target.voice.index);
      break;
    case 2:
      request.selection = VoiceQuery::identity(target.voice.note_id);
      break;
    default:
      return std::unexpected(ProbeError{ProbeError::Kind::VoiceNotAudible});
  }
  // Both arrays are walked with one index, so their sizes must agree.
  static_assert(pcm::kProbePoints == kProbeTargets);
  for (std::size_t i = 0; i < kProbeTargets; ++i) {
    const pcm::ProbePoint& point = target.points[i];
    switch (point.kind) {
      case 0:
        // An unused point leaves its slot at the default instead of closing the gap, so a target
        // at position 2 is still found at position 2.
        break;
      case 1:
        request.targets[i] = synth::ProbeTarget::output(point.node, point.port);
        break;
      case 2:
        request.targets[i] = synth::ProbeTarget::of_parameter(
            ParameterKey{point.node, ParameterId{point.parameter_kind, point.parameter_index}});
        break;
      default:
        // The first unknown kind ends the conversion, and its index tells the caller which point
        // was at fault.
        return std::unexpected(ProbeError::unavailable_address(static_cast<std::uint8_t>(i)));
    }
  }
  return request;
}

}  // namespace

output::TrackProbe probe_track_instrument(const SynthEngine& engine, const pcm::ProbeTarget& target,
                                          std::uint64_t frame) noexcept {
  output::TrackProbe probe;
  probe.frame = frame;
  const std::span<const EngineTrack> tracks = engine.tracks();
  if (target.track_index >= tracks.size()) {
    probe.kind = output::TrackProbe::kTrackOutOfRange;
    return probe;
  }
  const EngineTrack& track = tracks[target.track_index];
  // Set before the checks below, so that a refused probe still names the generation now on the
  // track.
  probe.identity = track.generation;
  // A valid index is not enough: the track may have received another instrument since the target
  // was chosen, so the generation must match too. A track without an instrument is answered the
  // same way.
  if (track.generation != target.instrument_identity || !track.instrument) {
    probe.kind = output::TrackProbe::kInstrumentChanged;
    return probe;
  }
  const std::expected<ProbeRequest, ProbeError> request = instrument_request(target);
  const InstrumentContract& instrument = *track.instrument;
  // Only a starting value: both branches below overwrite it.
  std::expected<void, ProbeError> answer = std::unexpected(ProbeError{});
  if (request) {
    answer = instrument.probe(*request, probe.observation);
  } else {
    answer = std::unexpected(request.error());
  }
  if (!answer) {
    probe.kind = output::TrackProbe::kInstrumentRefused;
    probe.error = answer.error();
    // The instrument may have filled part of the observation before refusing, so it is cleared to
    // keep partial values from passing as an answer.
    probe.observation = {};
  }
  return probe;
}

}  // namespace synth::replacement
