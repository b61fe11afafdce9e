#pragma once
// The engine's entry for one audio device callback when the engine renders
// on the callback thread. Before each block it takes the newest sequence
// update, effect hand-off and replacement group, previews the running source
// program's events and drains the queue of commands from other inputs, all
// within one budget of 256 events; then it renders the block through the
// budgeted renderer, feeds the attached observers and clocks, and measures
// its own time against the block's duration.
//
// The attach operations run while the output is built, never on the
// callback thread. Everything on the callback path is fixed-size: it never
// allocates, locks or waits. Nothing here knows the device layer.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/recording/errors.hpp"
#include "pcm/diagnostics.hpp"
#include "pcm/frame_clock.hpp"
#include "pcm/host_instant.hpp"
#include "pcm/recording/writer.hpp"
#include "pcm/render_ahead.hpp"
#include "sync/channel/owned/pending.hpp"
#include "sync/channel/spsc/ring.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/render_loop.hpp"
#include "synth/engine/replacement/group.hpp"
#include "synth/engine/replacement/recorder_slot.hpp"
#include "synth/engine/source/runtime.hpp"
#include "synth/modular/host/probe.hpp"
#include "synth/observation/source.hpp"
#include "synth/output/command_recording.hpp"
#include "synth/output/diagnostics.hpp"
#include "synth/engine/schedule/render/budget.hpp"
#include "synth/engine/schedule/render/state.hpp"

namespace synth::output {

inline constexpr std::uint64_t kEventsPerCallback = 256;
inline constexpr std::uint64_t kCommandBatch = 64;
inline constexpr std::uint64_t kMaxCommandBatches = 4;
inline constexpr std::uint64_t kOutcomeFeedRecords = 8;
inline constexpr std::uint64_t kMaxSnapshotCapacity = pcm::ReplacementRecording::kMaxSnapshots;
inline constexpr std::uint64_t kMaxSnapshotBytes = pcm::ReplacementRecording::kMaxByteBudget;

// Observer status bits the renderer sets.
inline constexpr std::uint32_t kObservationSequenceApplied = 2;
inline constexpr std::uint32_t kObservationBlockRefused = pcm::kObservationDegraded;
// Bit 0 of the renderer's status word: a block failed to render.
inline constexpr std::uint32_t kRenderFailed = 1;

// The source-program runtime as the renderer drives it: the budgeted
// renderer's view plus the block preview, the reserved-track table and the
// replacement commit that carries source publications.
class OutputSourcePrograms : public ScheduleSourcePrograms {
 public:
  virtual ~OutputSourcePrograms() = default;
  // Tracks committed programs have owned; set on commit, never cleared.
  virtual const std::array<bool, 256>& reserved_tracks() const noexcept = 0;
  // Previews the program's next `frames` frames within `capacity` events:
  // the number of events it will apply, or why the block is refused.
  virtual std::expected<std::uint64_t, SourceProgramRefusal> preview_block(std::uint64_t frames,
                                                                           std::uint64_t capacity) noexcept = 0;
  // Commits the newest replacement group (latched for the block) with the
  // reserved tracks guarding it and its source publication, if any.
  virtual std::optional<ReplacementCommitReport> commit_replacement(SynthEngine& engine,
                                                                    std::uint64_t block_frames) noexcept = 0;
};

// The engine's source-program runtime behind the renderer's view.
class RuntimeSourcePrograms final : public OutputSourcePrograms {
 public:
  explicit RuntimeSourcePrograms(std::unique_ptr<SourceProgramRuntime> runtime) noexcept;
  ~RuntimeSourcePrograms() override;

  SourceProgramRuntime& runtime() noexcept { return *runtime_; }

  const std::array<bool, 256>& reserved_tracks() const noexcept override;
  std::expected<std::uint64_t, SourceProgramRefusal> preview_block(std::uint64_t frames,
                                                                   std::uint64_t capacity) noexcept override;
  std::optional<ReplacementCommitReport> commit_replacement(SynthEngine& engine,
                                                            std::uint64_t block_frames) noexcept override;
  std::span<const ProgramCommand> pending_commands() const noexcept override;
  bool accepts_command(const EngineCommand& command) const noexcept override;
  bool advance(std::uint64_t frames, std::uint64_t applied_program_commands) noexcept override;
  void set_refused() noexcept override;
  std::uint8_t first_reserved_track() const noexcept override;
  std::uint64_t publication_count() const noexcept override;

 private:
  std::unique_ptr<SourceProgramRuntime> runtime_;
};

// The record of one block that the outcome feed carries.
struct RenderOutcome {
  std::uint32_t outcome_kind = static_cast<std::uint32_t>(BlockOutcome::kCompleted);
  std::uint32_t record_kind = 0;  // the stop record's cause (19: a source refusal)
  std::uint32_t refusal = 0;      // the refusal code, for record kind 19
  std::uint32_t track = 0;
  std::uint64_t token_word = 0;
  std::uint64_t completed_frames = 0;
  std::uint64_t committed_commands = 0;
  std::uint64_t generation = 0;

  std::uint32_t kind() const noexcept { return outcome_kind; }
  std::uint64_t token() const noexcept { return token_word; }
};
static_assert(pcm::RenderOutcomeRecord<RenderOutcome>);

using OutcomeFeed = pcm::RenderEventShared<RenderOutcome>;

// The instrument probe of the selected track, as the probe reports carry it:
// the instrument's compact observation, or why there is none. `identity` is
// the track's actual instrument identity (its generation) whenever the track
// exists; `error` is the instrument's refusal.
struct TrackProbe {
  static constexpr std::uint8_t kProbed = 0;
  static constexpr std::uint8_t kTrackOutOfRange = 1;
  static constexpr std::uint8_t kInstrumentChanged = 2;
  static constexpr std::uint8_t kInstrumentRefused = 3;

  std::uint8_t kind = kProbed;
  ProbeError error{};
  std::uint64_t identity = 0;
  std::uint64_t frame = 0;
  CompactProbeRecord observation{};
};
static_assert(std::is_trivially_copyable_v<TrackProbe>);
using ProbeReporter = pcm::ProbeReporter<SynthEngine, TrackProbe, RenderOutcome>;
using ProbeReports = ProbeReporter::Shared;

// New per-track sequences; once applied each entry holds the sequence its
// track played before, to be freed by the control side.
struct SequenceUpdate {
  std::vector<TrackSequenceEntry> entries;
};
using SequenceMailbox = sync_core::PendingMailbox<SequenceUpdate>;

// Commands from other inputs: the control side pushes, the callback pops.
using CommandQueue = sync_core::SpscRing<EngineCommand>;

// Published for other threads; relaxed atomics (a reader may see a figure a
// block late), the overrun count by atomic addition, the status by OR.
struct RendererShared {
  std::atomic<std::uint32_t> status{0};
  std::atomic<std::uint32_t> elapsed_micros{0};
  std::atomic<std::uint32_t> duration_micros{0};
  std::atomic<std::uint64_t> overruns{0};
  std::atomic<std::uint64_t> blocks{0};
};

// round(frames × 1000000 ÷ rate), clamped to 0..=2^32 − 1.
std::uint32_t block_duration_micros(std::uint64_t frames, float sample_rate) noexcept;

class OutputRenderer final : public pcm::LiveSource {
 public:
  using MonotonicNanos = std::uint64_t (*)() noexcept;

  // The engine, the receiving side of its command schedule
  // (CommandSchedule::open), the capacity of the queue of other inputs (0:
  // 1024, else at most 16384, rounded up to a power of two) and the
  // source-program runtime when the output enables source programs
  // (RuntimeSourcePrograms over the engine's SourceProgramRuntime).
  static std::unique_ptr<OutputRenderer> create(SynthEngine engine, ScheduleState schedule,
                                                std::uint64_t queue_capacity,
                                                std::unique_ptr<OutputSourcePrograms> runtime = nullptr);
  // The same over the runtime a source-program controller hands out.
  static std::unique_ptr<OutputRenderer> create(SynthEngine engine, ScheduleState schedule,
                                                std::uint64_t queue_capacity,
                                                std::unique_ptr<SourceProgramRuntime> runtime);
  OutputRenderer(const OutputRenderer&) = delete;
  OutputRenderer& operator=(const OutputRenderer&) = delete;
  ~OutputRenderer() override;

  // ---- the callback path ----
  // One callback of min(left, right) frames.
  BlockOutcome render_block(std::span<float> left, std::span<float> right) noexcept;
  // render_block, then zero-fills each output past the frames rendered.
  BlockOutcome render_planar(std::span<float> left, std::span<float> right) noexcept;
  // Hands the block's outcome to the feed, the frame clock, the diagnostics
  // ring and the probe reports.
  void finish_block(const BlockOutcome& outcome, std::uint64_t first_frame) noexcept;

  // pcm::LiveSource
  pcm::BlockRender render_ahead_block(std::span<float> left, std::span<float> right) override;
  void render_direct(std::span<float> left, std::span<float> right) override;
  std::optional<pcm::FrameClockPublisher> take_frame_clock() override;
  void set_pending_playback(std::optional<pcm::HostInstant> at) override;
  std::optional<pcm::HostInstant> take_pending_playback() override;
  pcm::ObservationState* observation() override;

  // ---- attach operations (before the output starts) ----
  // A frame clock at the engine's rate; a clock already attached is
  // released (its readers see the publisher gone).
  std::expected<pcm::FrameClockReader, pcm::FrameClockError> attach_frame_clock(pcm::FrameClockBounds bounds);
  // An observer of `capacity` records starting at the next block's frame;
  // an existing one is closed and replaced.
  std::expected<std::shared_ptr<EngineObservationRecorder::Shared>, dsp::RecordingError> attach_observer(
      std::uint64_t capacity);
  // A diagnostics ring (capacity 1..=64, interval 1..=1000000 µs, the
  // engine's rate); an existing ring is closed and released.
  std::expected<std::shared_ptr<ObservationPacketRing>, ObservationError> attach_diagnostics(
      std::uint64_t capacity, std::uint32_t interval_us);
  // A ring of 8 block-outcome records; its reading end.
  std::shared_ptr<OutcomeFeed> open_outcome_feed();
  // A structural recording of replacement snapshots and a command recording
  // of `command_capacity` bound to it and to the observer, attached through
  // the engine's replacement handle. Checked in this order: snapshot
  // capacity and byte budget (SnapshotBudgetExhausted), the structural
  // recording's own checks, an observer attached and free of a recording
  // and an engine with live replacement (InvalidTake), then the handle's
  // checks (replacement_handle::attach_recording: InvalidTake,
  // SampleRateMismatch against the engine's rate, CapacityExceeded above
  // 16384 commands, the recording identity).
  std::expected<std::shared_ptr<CommandRecordingShared>, dsp::RecordingError> attach_recording(
      std::uint32_t sample_rate, std::uint64_t snapshot_capacity, std::uint64_t byte_budget,
      std::uint64_t command_capacity);
  // Probe reports on the track the control side selects through `requests`.
  std::shared_ptr<ProbeReports> attach_probe_reports(std::uint64_t interval_micros, std::uint64_t packets,
                                                     std::shared_ptr<pcm::ProbeRequestSlot> requests);

  // ---- handles for the control side ----
  const std::shared_ptr<CommandQueue>& command_queue() const noexcept { return queue_; }
  const std::shared_ptr<SequenceMailbox>& sequence_mailbox() const noexcept { return sequences_; }
  const std::shared_ptr<RendererShared>& shared() const noexcept { return shared_; }

  SynthEngine& engine() noexcept { return engine_; }
  const ScheduleState& schedule() const noexcept { return schedule_; }
  OutputSourcePrograms* runtime() noexcept { return runtime_.get(); }
  std::uint64_t command_batches() const noexcept { return batches_; }

  // Test hook: the clock the load figures are measured with.
  void set_clock_for_testing(MonotonicNanos clock) noexcept { clock_ = clock; }

 private:
  OutputRenderer(SynthEngine engine, ScheduleState schedule, std::uint64_t queue_capacity,
                 std::unique_ptr<OutputSourcePrograms> runtime);

  EngineObservationRecorder* recorder() noexcept { return observer_ ? &*observer_ : nullptr; }
  void raise_observer(std::uint32_t bits) noexcept;
  void take_sequence_update() noexcept;
  std::uint64_t take_replacement(std::uint64_t frames) noexcept;
  void take_effect_handoff() noexcept;
  // Step 6: the number of commands taken, or the refusal of a batch.
  std::expected<std::uint64_t, SourceProgramRefusal> drain_queue(std::uint64_t used) noexcept;
  void record_load(std::uint64_t start_nanos, std::uint64_t frames) noexcept;

  SynthEngine engine_;
  ScheduleState schedule_;
  std::unique_ptr<OutputSourcePrograms> runtime_;
  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<SequenceMailbox> sequences_;
  std::shared_ptr<RendererShared> shared_;
  std::array<EngineCommand, kCommandBatch> batch_{};
  std::uint64_t batches_ = 1;
  std::optional<EngineObservationRecorder> observer_;
  std::optional<pcm::RenderEventSender<RenderOutcome>> outcome_feed_;
  std::optional<pcm::FrameClockPublisher> frame_clock_;
  std::optional<DiagnosticsRing> diagnostics_;
  std::optional<ProbeReporter> probes_;
  // Where attach_recording's snapshot recorder waits for the observer.
  std::optional<ReplacementRecorderSlot> recorder_slot_;
  std::atomic<std::uint64_t> pending_seconds_{0};
  std::atomic<std::uint32_t> pending_nanos_{pcm::kNoInstantNanos};
  std::optional<pcm::HostInstant> callback_instant_;
  pcm::HostInstant callback_now_{};
  MonotonicNanos clock_;
  std::uint64_t identity_ = 0;
};

}  // namespace synth::output

namespace synth::replacement {
// Reads the engine only: the observation of the target's points on the
// selected track's instrument, when the track exists and still holds the
// instrument the observation started with.
output::TrackProbe probe_track_instrument(const SynthEngine& engine, const pcm::ProbeTarget& target,
                                          std::uint64_t frame) noexcept;
}  // namespace synth::replacement
