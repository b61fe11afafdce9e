#pragma once
// Two report channels from the render thread: the outcomes of blocks that did
// not render normally, with a status cell that tells a reader how far behind
// it is and whether outcomes were lost; and periodic probe reports on the
// track selected for observation. Neither ever waits for its reader.
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "sync/channel/owned/hand_back.hpp"
#include "sync/channel/spsc/ring.hpp"

namespace pcm {

enum class DiagnosticsError { CapacityOutOfRange };
std::string_view display_text(DiagnosticsError error) noexcept;

inline constexpr std::uint32_t kOutcomeCompleted = 2;
inline constexpr std::uint64_t kMaxRenderEvents = 64;
// The two reserved status values: outcomes lost, and lost then reported on a
// normal block.
inline constexpr std::uint64_t kStatusLost = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kStatusLostReported = kStatusLost - 1;

// A block's outcome as the live renderer reports it: its kind (2 = completed
// normally) and its token word.
template <class O>
concept RenderOutcomeRecord = std::is_trivially_copyable_v<O> && requires(const O& o) {
  { o.kind() } -> std::convertible_to<std::uint32_t>;
  { o.token() } -> std::convertible_to<std::uint64_t>;
};

template <class O>
struct RenderEventRecord {
  O outcome{};
  std::uint64_t sequence = 0;
  std::uint64_t frame = 0;
  std::uint64_t token = 0;
};

struct RenderStatusCell {
  std::atomic<std::uint64_t> status{0};
  std::atomic<std::uint64_t> dropped{0};
};

template <class O>
struct RenderEventShared {
  explicit RenderEventShared(std::uint64_t capacity)
      : ring(capacity), status_cell(std::make_shared<RenderStatusCell>()), limit(capacity) {}
  sync_core::SpscRing<RenderEventRecord<O>> ring;
  std::shared_ptr<RenderStatusCell> status_cell;
  std::uint64_t limit;
};

template <RenderOutcomeRecord O>
class RenderEventSender {
public:
  using Shared = RenderEventShared<O>;

  static std::expected<std::pair<RenderEventSender, std::shared_ptr<Shared>>, DiagnosticsError> create(
      std::uint64_t capacity) {
    if (capacity == 0 || capacity > kMaxRenderEvents) return std::unexpected(DiagnosticsError::CapacityOutOfRange);
    auto shared = std::make_shared<Shared>(capacity);
    return std::pair{RenderEventSender(shared), shared};
  }

  void send(std::uint64_t frame, std::uint64_t token, const O& outcome) noexcept {
    RenderStatusCell& cell = *shared_->status_cell;
    if (outcome.kind() == kOutcomeCompleted) {
      if (token != 0 && token == outcome.token())
        cell.status.store(lost_ ? kStatusLostReported : 2 * sequence_, std::memory_order_release);
      return;
    }
    if (lost_ || sequence_ >= (std::uint64_t{1} << 63) - 2) {
      lost_ = true;
      if (dropped_ != kStatusLost) ++dropped_;
      cell.dropped.store(dropped_, std::memory_order_release);
      cell.status.store(kStatusLost, std::memory_order_release);
      return;
    }
    ++sequence_;
    if (shared_->ring.len() < shared_->limit &&
        shared_->ring.try_push(RenderEventRecord<O>{outcome, sequence_, frame, token})) {
      cell.status.store(2 * sequence_ + 1, std::memory_order_release);
      return;
    }
    if (dropped_ == std::numeric_limits<std::uint64_t>::max())
      lost_ = true;
    else
      ++dropped_;
    cell.dropped.store(dropped_, std::memory_order_release);
    cell.status.store(lost_ ? kStatusLost : 2 * sequence_ + 1, std::memory_order_release);
  }

  // Test hook.
  void set_counters_for_testing(std::uint64_t sequence, std::uint64_t dropped) noexcept {
    sequence_ = sequence;
    dropped_ = dropped;
  }

private:
  explicit RenderEventSender(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::uint64_t sequence_ = 0;
  std::uint64_t dropped_ = 0;
  bool lost_ = false;
};

// ---- probe reports ----

inline constexpr std::uint8_t kNoObservationFault = 12;
inline constexpr std::uint8_t kFaultRateMismatch = 2;
inline constexpr std::uint8_t kFaultClockBackwards = 8;

// One point of the instrument to read, in plain numbers: `kind` 0 reads
// nothing, 1 an output `port` of `node`, 2 the parameter of `node` with the
// parameter kind and index.
struct ProbePoint {
  std::uint8_t kind = 0;
  std::uint8_t port = 0;
  std::uint8_t parameter_kind = 0;
  std::uint8_t parameter_index = 0;
  std::uint32_t node = 0;
};

inline constexpr std::size_t kProbePoints = 8;

// Which voice to read: `kind` 0 the newest, 1 the voice at `index`, 2 the
// voice of note `note_id`.
struct ProbeVoice {
  std::uint8_t kind = 0;
  std::uint8_t index = 0;
  std::uint64_t note_id = 0;
};

// Which track the probe looks at, the instrument identity it expects there,
// and what of that instrument to read.
struct ProbeTarget {
  std::uint32_t track_index = 0;
  std::uint64_t instrument_identity = 0;
  ProbeVoice voice{};
  std::array<ProbePoint, kProbePoints> points{};
};
static_assert(std::is_trivially_copyable_v<ProbeTarget>);

// An observation request, boxed by the control side and copied by the reporter.
struct ProbeRequest {
  std::uint64_t tag = 0;
  std::uint64_t sequence = 0;
  std::uint64_t header = 0; // copied into every report
  bool selects = false;     // false: probe nothing
  bool track_selected = false;
  ProbeTarget target;
};

// The holder through which the control side publishes requests and gets the
// boxes back.
struct ProbeRequestSlot {
  explicit ProbeRequestSlot(std::uint64_t return_capacity)
      : returns(std::make_shared<sync_core::BoxReturn<ProbeRequest>>(return_capacity)) {}
  ProbeRequestSlot(const ProbeRequestSlot&) = delete;
  ~ProbeRequestSlot() { delete published.exchange(nullptr); }

  // Control side: publishes a request, returning the one it replaces if never taken.
  std::unique_ptr<ProbeRequest> publish(std::unique_ptr<ProbeRequest> request) noexcept {
    return std::unique_ptr<ProbeRequest>(published.exchange(request.release(), std::memory_order_acq_rel));
  }

  std::atomic<ProbeRequest*> published{nullptr};
  std::shared_ptr<sync_core::BoxReturn<ProbeRequest>> returns;
};

struct ObservationFault {
  std::uint8_t kind = kNoObservationFault;
  std::uint32_t observation_rate = 0;
  std::uint32_t engine_rate = 0;
};

enum class ProbeReportKind : std::uint8_t { Probe, Fault, Outcome };

template <class Probe, class Outcome>
struct ProbeReport {
  std::uint64_t header = 0;
  ProbeReportKind kind = ProbeReportKind::Probe;
  Probe probe{};
  ObservationFault fault{};
  Outcome outcome{};
  std::uint64_t instrument_identity = 0; // 0 when no track is selected
  std::uint32_t track_index = 0;
  std::uint64_t sequence = 0;
  std::uint64_t frame = 0;
  std::uint32_t sample_rate = 0;
};

template <class Report>
struct ProbeReportShared {
  explicit ProbeReportShared(std::uint64_t packets) : ring(packets) {}
  sync_core::SpscRing<Report> ring;
  std::atomic<std::uint64_t> dropped_reports{0};
  std::atomic<std::uint64_t> request_tag{0};
  std::atomic<bool> active{true};
  std::atomic<bool> reporter_gone{false};
};

// Frames in an interval of microseconds, rounded up.
std::uint64_t probe_interval_frames(std::uint32_t sample_rate, std::uint64_t interval_micros) noexcept;

template <class Engine, class Probe, class Outcome>
class ProbeReporter {
  static_assert(std::is_trivially_copyable_v<Probe> && std::is_trivially_copyable_v<Outcome>);

public:
  using Report = ProbeReport<Probe, Outcome>;
  using Shared = ProbeReportShared<Report>;
  // The engine's probe of the selected track's instrument.
  using ProbeFn = Probe (*)(const Engine&, const ProbeTarget&, std::uint64_t frame);

  // packets is the observation's report count, 1..=64.
  static std::pair<ProbeReporter, std::shared_ptr<Shared>> create(std::uint32_t sample_rate,
                                                                  std::uint64_t interval_micros, std::uint64_t packets,
                                                                  std::shared_ptr<ProbeRequestSlot> requests,
                                                                  ProbeFn probe) {
    if (packets == 0 || packets > 64) base::invariant_failure("probe report packets must be 1..=64");
    auto shared = std::make_shared<Shared>(packets);
    return {ProbeReporter(shared, std::move(requests), probe, sample_rate,
                          probe_interval_frames(sample_rate, interval_micros)),
            shared};
  }
  ProbeReporter(ProbeReporter&&) noexcept = default;
  ~ProbeReporter() {
    if (shared_) shared_->reporter_gone.store(true, std::memory_order_release);
  }

  std::uint64_t interval_frames() const noexcept { return interval_frames_; }

  // After each rendered block; completed tells whether its outcome completed normally.
  void report(const Engine& engine, float engine_rate, std::uint64_t frame, bool completed,
              const Outcome& outcome) noexcept {
    if (!shared_->active.load(std::memory_order_acquire)) {
      current_.selects = false;
      return;
    }
    exchange_request();
    const std::uint64_t previous_max = max_frame_;
    if (frame < max_frame_) pending_fault_ = kFaultClockBackwards;
    if (frame > max_frame_) max_frame_ = frame;
    if (!current_.selects) return;
    if (frame == previous_max && completed) return;

    Report r{};
    if (pending_fault_ != kNoObservationFault) {
      r.kind = ProbeReportKind::Fault;
      r.fault.kind = pending_fault_;
      if (completed)
        set_due_after(frame);
      else
        set_due(frame);
    } else if (completed) {
      if (!due_ || frame < due_frame_) return;
      const std::uint32_t rate = base::saturating_cast<std::uint32_t>(engine_rate);
      if (rate == sample_rate_) {
        r.kind = ProbeReportKind::Probe;
        r.probe = probe_(engine, current_.target, frame);
      } else {
        r.kind = ProbeReportKind::Fault;
        r.fault = ObservationFault{kFaultRateMismatch, sample_rate_, rate};
      }
      set_due_after(frame);
    } else {
      r.kind = ProbeReportKind::Outcome;
      r.outcome = outcome;
      set_due(frame);
    }
    r.header = current_.header;
    r.instrument_identity = current_.track_selected ? current_.target.instrument_identity : 0;
    r.track_index = current_.target.track_index;
    r.sequence = current_.sequence;
    r.frame = max_frame_ == 0 ? 0 : max_frame_ - 1;
    r.sample_rate = sample_rate_;
    if (!shared_->ring.try_push(r)) {
      if (dropped_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_;
      shared_->dropped_reports.store(dropped_, std::memory_order_release);
    }
  }

private:
  ProbeReporter(std::shared_ptr<Shared> shared, std::shared_ptr<ProbeRequestSlot> requests, ProbeFn probe,
                std::uint32_t sample_rate, std::uint64_t interval_frames) noexcept
      : shared_(std::move(shared)), requests_(std::move(requests)), hand_back_(requests_->returns), probe_(probe),
        sample_rate_(sample_rate), interval_frames_(interval_frames) {}

  // Sends the box still held back home first; takes nothing new while it is refused.
  void exchange_request() noexcept {
    if (!hand_back_.retry_kept()) return;
    ProbeRequest* fresh = requests_->published.exchange(nullptr, std::memory_order_acq_rel);
    if (fresh == nullptr) return;
    current_ = *fresh;
    due_ = true;
    due_frame_ = max_frame_;
    shared_->request_tag.store(current_.tag, std::memory_order_release);
    hand_back_.hand_back(std::unique_ptr<ProbeRequest>(fresh), sync_core::HandBackThread::RealTime);
  }
  void set_due(std::uint64_t frame) noexcept {
    due_ = true;
    due_frame_ = frame;
  }
  void set_due_after(std::uint64_t frame) noexcept {
    due_ = frame <= std::numeric_limits<std::uint64_t>::max() - interval_frames_;
    if (due_) due_frame_ = frame + interval_frames_;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ProbeRequestSlot> requests_;
  sync_core::BoxHandBack<ProbeRequest> hand_back_;
  ProbeFn probe_;
  ProbeRequest current_{};
  bool due_ = false;
  std::uint64_t due_frame_ = 0;
  std::uint64_t max_frame_ = 0;
  std::uint8_t pending_fault_ = kNoObservationFault;
  std::uint32_t sample_rate_;
  std::uint64_t interval_frames_;
  std::uint64_t dropped_ = 0;
};

} // namespace pcm
