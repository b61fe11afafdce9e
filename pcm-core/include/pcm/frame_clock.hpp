#pragma once
// Relates the stream's frame numbers to the host's monotonic clock. The device
// side publishes one anchor per callback into a shared block; an odd sequence
// brackets each update so that readers can tell a torn snapshot.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pcm/host_instant.hpp"

namespace pcm {

enum class FrameClockError {
  ZeroSampleRate,
  InvalidBounds,
  NoAnchor,
  PublisherDisconnected,
  SnapshotChanged,
  InvalidAnchor,
  CounterExhausted,
  NoPlaybackEstimate,
  StaleObservation,
  ObservationInFuture,
  HorizonExceeded,
  FrameOutOfRange,
  InstantOutOfRange,
};
std::string_view display_text(FrameClockError error) noexcept;

struct ClockDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

struct FrameClockBounds {
  ClockDuration first;
  ClockDuration second;
  // Both durations must be non-zero and at most 60 seconds.
  std::expected<void, FrameClockError> check() const noexcept;
};

struct FrameClockShared {
  HostInstant origin;
  FrameClockBounds bounds;
  std::uint32_t sample_rate = 0;
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> anchor_frame{0};
  std::atomic<std::uint64_t> anchor_frames{0};
  std::atomic<std::uint64_t> anchor_host_nanos{0};
  std::atomic<std::uint64_t> playback_host_nanos{0};
  std::atomic<bool> publisher_disconnected{false};
  std::atomic<bool> counter_exhausted{false};
  std::atomic<bool> anchor_valid{false};
  std::atomic<bool> has_playback_estimate{false};
};

// One consistent read of the shared block.
struct FrameClockSnapshot {
  std::uint64_t sequence = 0;
  std::uint64_t anchor_frame = 0;
  std::uint64_t anchor_frames = 0;
  std::uint64_t anchor_host_nanos = 0;
  std::uint64_t playback_host_nanos = 0;
  bool has_playback_estimate = false;
};

class FrameClockReader {
public:
  explicit FrameClockReader(std::shared_ptr<FrameClockShared> shared) noexcept : shared_(std::move(shared)) {}
  const FrameClockShared& shared() const noexcept { return *shared_; }
  const HostInstant& origin() const noexcept { return shared_->origin; }
  // The current anchor, read between two equal even sequence values; retried
  // a bounded number of times while an update is under way.
  std::expected<FrameClockSnapshot, FrameClockError> snapshot() const noexcept;

  // When `frame` plays, and which frame plays at `at`, extrapolated from the
  // anchor's playback instant. `now` is the reader's current host instant:
  // an anchor older than the bounds' first duration is stale, and a mapping
  // further than their second duration from the anchor exceeds the horizon.
  std::expected<HostInstant, FrameClockError> instant_of_frame(std::uint64_t frame, HostInstant now) const noexcept;
  std::expected<std::uint64_t, FrameClockError> frame_at_instant(HostInstant at, HostInstant now) const noexcept;

private:
  // The snapshot, checked to be fresh at `now` and to carry a playback instant.
  std::expected<FrameClockSnapshot, FrameClockError> fresh_snapshot(HostInstant now) const noexcept;

  std::shared_ptr<FrameClockShared> shared_;
};

class FrameClockPublisher {
public:
  explicit FrameClockPublisher(std::shared_ptr<FrameClockShared> shared) noexcept : shared_(std::move(shared)) {}
  FrameClockPublisher(FrameClockPublisher&& other) noexcept = default;
  FrameClockPublisher& operator=(FrameClockPublisher&& other) noexcept;
  FrameClockPublisher(const FrameClockPublisher&) = delete;
  FrameClockPublisher& operator=(const FrameClockPublisher&) = delete;
  ~FrameClockPublisher();

  // Test hook: start the writer's sequence elsewhere than 0.
  void set_sequence_for_testing(std::uint64_t s) noexcept;

private:
  friend struct FrameClock;
  void disconnect() noexcept;

  std::shared_ptr<FrameClockShared> shared_;
  bool has_previous_ = false;
  std::uint64_t previous_frame_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t previous_host_nanos_ = 0;
};

struct FrameClock {
  // Checks the bounds, then the rate; the origin is the current host instant.
  static std::expected<std::pair<FrameClockReader, FrameClockPublisher>, FrameClockError> create(
      std::uint32_t sample_rate, FrameClockBounds bounds);
  static std::expected<void, FrameClockError> anchor_callback(FrameClockPublisher& publisher,
                                                              std::uint64_t first_frame, std::uint64_t frames,
                                                              HostInstant now,
                                                              std::optional<HostInstant> playback) noexcept;
  static void invalidate(FrameClockPublisher& publisher) noexcept;
};

} // namespace pcm
