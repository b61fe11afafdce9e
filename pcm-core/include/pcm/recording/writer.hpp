#pragma once
// The writing side of command recording: the render thread stores every engine
// command it executes, with its absolute frame, in a ring that a reader on
// another thread drains. Faults are sticky status bits set by atomic OR, so
// several writers never lose each other's bits.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dsp/recording/errors.hpp"
#include "sync/channel/spsc/ring.hpp"

namespace pcm {

// Failures are the one recording error of the engine (dsp::RecordingError),
// with its texts.
inline constexpr std::uint64_t kMaxRecordingCapacity = dsp::kMaxRecordingCommands;
inline constexpr std::uint64_t kDefaultRecordingCapacity = 4096;
inline constexpr std::uint32_t kMinRecordingRate = dsp::kMinRecordingSampleRate;
inline constexpr std::uint32_t kMaxRecordingRate = dsp::kMaxRecordingSampleRate;

// Sticky bits of the observation status word.
inline constexpr std::uint32_t kObservationDropped = 1;
inline constexpr std::uint32_t kObservationReplacementPassed = 4;
inline constexpr std::uint32_t kObservationOutOfOrder = 8;
inline constexpr std::uint32_t kObservationAttemptsExhausted = 16;
inline constexpr std::uint32_t kObservationDisabled = 32;
inline constexpr std::uint32_t kObservationDegraded = 64;

// Command kinds below this are commands at a frame; this one ends a
// replacement group; those above are replacement commands.
inline constexpr std::uint32_t kReplacementGroupEnd = 21;

// The fields a replacement command carries after its kind.
struct ReplacementWords {
  std::uint64_t flags = 0;
  std::uint64_t identity = 0;
  std::uint64_t data = 0;
};

// What the recorder needs of an executed engine command: its body (copied
// whole into the record), its kind, its frame offset within the block and,
// for replacement commands, their three words.
template <class C>
concept RecordableCommand = requires(const C& c) {
  typename C::Body;
  requires std::is_trivially_copyable_v<typename C::Body>;
  { c.body } -> std::convertible_to<typename C::Body>;
  { c.offset } -> std::convertible_to<std::uint64_t>;
  { c.kind() } -> std::convertible_to<std::uint32_t>;
  { c.replacement() } -> std::same_as<ReplacementWords>;
};

template <class Body>
struct ObservationRecord {
  Body command{};
  std::uint64_t frame = 0;
  std::uint64_t index = 0;
};

// The part of the shared observation block that is not the ring.
struct ObservationState {
  std::uint64_t origin_frame = 0;
  std::uint32_t sample_rate = 0;
  std::atomic<std::uint64_t> observed_until{0};
  std::atomic<std::uint64_t> attempted{0};
  std::atomic<std::uint64_t> recorded{0};
  std::atomic<std::uint32_t> status{0};
  std::atomic<bool> writer_gone{false};
  std::atomic<bool> enabled{true};

  void raise(std::uint32_t bits) noexcept {
    if (bits != 0) status.fetch_or(bits, std::memory_order_acq_rel);
  }
};

template <class Body>
struct ObservationShared {
  explicit ObservationShared(std::uint64_t slots) : ring(slots) {}
  sync_core::SpscRing<ObservationRecord<Body>> ring;
  ObservationState state;
};

// The replacement snapshot recorder that a replacement recording attaches.
class SnapshotRecorder {
public:
  virtual ~SnapshotRecorder() = default;
  // 0 when the snapshot was recorded, otherwise status bits (1, 16, 32, 64).
  virtual std::uint32_t record(std::uint64_t identity, std::uint64_t data, std::uint64_t frame,
                               std::uint64_t attempted) noexcept = 0;
  virtual void writer_gone() noexcept = 0;
};

// The ring size for a requested capacity, or the capacity error.
std::expected<std::uint64_t, dsp::RecordingError> recording_slots(std::uint32_t sample_rate,
                                                                  std::uint64_t capacity) noexcept;

template <RecordableCommand Command>
class ObservationRecorder {
public:
  using Body = typename Command::Body;
  using Shared = ObservationShared<Body>;

  static std::expected<std::pair<ObservationRecorder, std::shared_ptr<Shared>>, dsp::RecordingError> create(
      std::uint32_t sample_rate, std::uint64_t origin_frame, std::uint64_t capacity) {
    auto slots = recording_slots(sample_rate, capacity);
    if (!slots) return std::unexpected(slots.error());
    auto shared = std::make_shared<Shared>(*slots);
    shared->state.origin_frame = origin_frame;
    shared->state.sample_rate = sample_rate;
    shared->state.observed_until.store(origin_frame);
    return std::pair{ObservationRecorder(shared, origin_frame), shared};
  }

  ObservationRecorder(ObservationRecorder&& o) noexcept
      : shared_(std::move(o.shared_)), snapshots_(std::move(o.snapshots_)), attempted_(o.attempted_),
        recorded_(o.recorded_), observed_until_(o.observed_until_), last_frame_(o.last_frame_),
        in_block_(o.in_block_) {}
  ObservationRecorder& operator=(ObservationRecorder&&) = delete;
  ObservationRecorder(const ObservationRecorder&) = delete;
  ~ObservationRecorder() {
    if (!shared_) return;
    shared_->state.writer_gone.store(true, std::memory_order_release);
    if (snapshots_) snapshots_->writer_gone();
  }

  void attach_snapshot_recorder(std::unique_ptr<SnapshotRecorder> recorder) noexcept {
    snapshots_ = std::move(recorder);
  }
  bool has_snapshot_recorder() const noexcept { return snapshots_ != nullptr; }
  ObservationState& state() noexcept { return shared_->state; }

  bool push(std::uint64_t frame, const Body& body) noexcept {
    ObservationState& st = shared_->state;
    if (attempted_ == kMax) {
      st.raise(kObservationAttemptsExhausted);
      return false;
    }
    const std::uint64_t index = attempted_++;
    st.attempted.store(attempted_, std::memory_order_release);
    if (frame < last_frame_ || frame < observed_until_) {
      st.raise(kObservationOutOfOrder);
      return false;
    }
    last_frame_ = frame;
    if (!st.enabled.load(std::memory_order_acquire)) {
      st.raise(kObservationDisabled);
      return false;
    }
    if (!shared_->ring.try_push(ObservationRecord<Body>{body, frame, index})) {
      st.raise(kObservationDropped);
      return false;
    }
    st.recorded.store(++recorded_, std::memory_order_release);
    return true;
  }

  void record_event(std::uint64_t base_frame, const Command& command) noexcept {
    ObservationState& st = shared_->state;
    const std::uint32_t kind = command.kind();
    if (kind < kReplacementGroupEnd) {
      const std::uint64_t offset = command.offset;
      std::uint64_t frame = base_frame + offset;
      if (frame < base_frame) {
        st.raise(kObservationOutOfOrder);
        frame = kMax;
      }
      push(frame, command.body);
      return;
    }
    if (kind == kReplacementGroupEnd) {
      if (!in_block_) st.raise(kObservationReplacementPassed | (snapshots_ ? kObservationDegraded : 0));
      return;
    }
    st.raise(kObservationReplacementPassed);
    in_block_ = true;
    if (!snapshots_) return;
    if (base_frame < last_frame_ || base_frame < observed_until_) st.raise(kObservationOutOfOrder);
    last_frame_ = base_frame;
    const ReplacementWords words = command.replacement();
    if (words.flags & 1u)
      st.raise(snapshots_->record(words.identity, words.data, base_frame, attempted_));
    else
      st.raise(kObservationDegraded);
  }

  void advance(std::uint64_t start, std::uint64_t count) noexcept {
    ObservationState& st = shared_->state;
    in_block_ = false;
    std::uint64_t end = start + count;
    if (end < start) {
      st.raise(kObservationOutOfOrder);
      end = kMax;
    }
    if (start != observed_until_ || last_frame_ > end) st.raise(kObservationOutOfOrder);
    if (end < observed_until_) {
      st.raise(kObservationOutOfOrder);
      return;
    }
    observed_until_ = end;
    st.observed_until.store(end, std::memory_order_release);
  }

private:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  ObservationRecorder(std::shared_ptr<Shared> shared, std::uint64_t origin) noexcept
      : shared_(std::move(shared)), observed_until_(origin), last_frame_(origin) {}

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<SnapshotRecorder> snapshots_;
  std::uint64_t attempted_ = 0;
  std::uint64_t recorded_ = 0;
  std::uint64_t observed_until_ = 0;
  std::uint64_t last_frame_ = 0;
  bool in_block_ = false;
};

// The shared block of one replacement recording.
struct ReplacementRecording {
  inline static constexpr std::uint64_t kMaxSnapshots = 1'000'000;
  inline static constexpr std::uint64_t kMaxByteBudget = 268'435'456;

  std::uint64_t snapshot_capacity = 0;
  std::uint64_t byte_budget = 0;
  std::uint64_t identity = 0;
  std::uint32_t sample_rate = 0;
  std::atomic<std::uint64_t> attempted{0};
  std::atomic<std::uint64_t> recorded{0};
  std::atomic<std::uint64_t> bytes{0};

  static std::expected<std::shared_ptr<ReplacementRecording>, dsp::RecordingError> create(std::uint32_t sample_rate,
                                                                                      std::uint64_t snapshot_capacity,
                                                                                      std::uint64_t byte_budget);
};

// The next identity of the process-wide recording counter, from which both
// replacement recordings and the command recordings bound to them draw, by
// compare-and-swap; IdentitiesExhausted once the largest value is reached.
std::expected<std::uint64_t, dsp::RecordingError> next_recording_identity() noexcept;

// Test hook: sets the last identity the process-wide counter handed out.
void set_replacement_identity_for_testing(std::uint64_t last) noexcept;

} // namespace pcm
