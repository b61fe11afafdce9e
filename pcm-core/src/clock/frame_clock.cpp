/*
 * Publishes anchors that tie a stream frame to host time, and maps frames to host instants and
 * back from the latest one. The publisher and the reader share one block: the publisher moves a
 * sequence to odd, writes the anchor and moves it to even, and the reader accepts fields only
 * between two equal even values. Both mappings first take such a snapshot, check its age, then
 * extrapolate from its playback instant at the sample rate. Times in the block are nanoseconds
 * since its origin. Failures come back as error values, and the reader gives up after bounded
 * retries without blocking.
 */
#include "pcm/frame_clock.hpp"

#include <limits>

#include "saturating.hpp"

namespace pcm {
namespace {

// An attempt that meets an odd sequence counts too, so a reader ends with SnapshotChanged instead
// of spinning behind a stalled publisher.
constexpr int kSnapshotAttempts = 64;

// The nanosecond part must be below one second, so 59 s plus 1,000,000,000 ns is refused although
// it totals 60 s. Exactly 60 s passes; 60 s and 1 ns does not.
bool duration_ok(const ClockDuration& d) noexcept {
  if (d.nanos >= 1'000'000'000u) return false;
  if (d.seconds == 0 && d.nanos == 0) return false;
  return d.seconds < 60 || (d.seconds == 60 && d.nanos == 0);
}

} // namespace

std::string_view display_text(FrameClockError error) noexcept {
  switch (error) {
  case FrameClockError::ZeroSampleRate: return "frame clock requires a positive sample rate";
  case FrameClockError::InvalidBounds: return "frame clock bounds must be positive and at most 60 seconds";
  case FrameClockError::NoAnchor: return "frame clock has not received a callback anchor";
  case FrameClockError::PublisherDisconnected: return "frame clock publisher is disconnected";
  case FrameClockError::SnapshotChanged: return "frame clock snapshot changed during bounded observation";
  case FrameClockError::InvalidAnchor: return "frame clock anchor is invalid or regressed";
  case FrameClockError::CounterExhausted: return "frame clock publication counter is exhausted";
  case FrameClockError::NoPlaybackEstimate: return "driver playback estimate is unavailable";
  case FrameClockError::StaleObservation: return "frame clock observation is stale";
  case FrameClockError::ObservationInFuture: return "frame clock observation is later than the supplied current time";
  case FrameClockError::HorizonExceeded: return "frame clock extrapolation horizon exceeded";
  case FrameClockError::FrameOutOfRange: return "mapped frame is outside the u64 stream timeline";
  case FrameClockError::InstantOutOfRange: return "mapped host instant is out of range";
  }
  return "";
}

std::expected<void, FrameClockError> FrameClockBounds::check() const noexcept {
  if (!duration_ok(first) || !duration_ok(second)) return std::unexpected(FrameClockError::InvalidBounds);
  return {};
}

// Disconnecting first tells readers of the old block that their publisher is gone. The move then
// leaves `other` without a block, so its destructor flags nothing.
FrameClockPublisher& FrameClockPublisher::operator=(FrameClockPublisher&& other) noexcept {
  if (this != &other) {
    disconnect();
    shared_ = std::move(other.shared_);
    has_previous_ = other.has_previous_;
    previous_frame_ = other.previous_frame_;
    sequence_ = other.sequence_;
    previous_host_nanos_ = other.previous_host_nanos_;
  }
  return *this;
}

FrameClockPublisher::~FrameClockPublisher() { disconnect(); }

// A publisher that was moved from has no block, which makes this a no-op for it. Otherwise the
// flag is set before the reference is released, and readers may keep the block alive afterwards.
void FrameClockPublisher::disconnect() noexcept {
  if (shared_) shared_->publisher_disconnected.exchange(true);
  shared_.reset();
}

// The private counter and the shared one must agree, because the next update derives both of its
// stores from the private one. An odd value would look to readers like an unfinished update.
void FrameClockPublisher::set_sequence_for_testing(std::uint64_t s) noexcept {
  sequence_ = s;
  shared_->sequence.exchange(s);
}

std::expected<std::pair<FrameClockReader, FrameClockPublisher>, FrameClockError> FrameClock::create(
    std::uint32_t sample_rate, FrameClockBounds bounds) {
  if (auto ok = bounds.check(); !ok) return std::unexpected(ok.error());
  if (sample_rate == 0) return std::unexpected(FrameClockError::ZeroSampleRate);
  auto shared = std::make_shared<FrameClockShared>();
  // Origin, bounds and rate are plain fields: they are written before either handle exists and
  // only read afterwards. The non-zero rate matters to the divisions in instant_of_frame.
  shared->origin = HostInstant::now();
  shared->bounds = bounds;
  shared->sample_rate = sample_rate;
  return std::pair{FrameClockReader(shared), FrameClockPublisher(shared)};
}

// Needs a publisher that still holds its block. A refused anchor is published as invalid, so
// readers stop using the previous one too.
std::expected<void, FrameClockError> FrameClock::anchor_callback(FrameClockPublisher& p, std::uint64_t first_frame,
                                                                 std::uint64_t frames, HostInstant now,
                                                                 std::optional<HostInstant> playback) noexcept {
  FrameClockShared& shared = *p.shared_;
  const std::uint64_t s = p.sequence_;
  // An update takes two steps, so it is refused when the counter has no room for both. Wrapping to
  // 0 would read as no anchor yet. The flag is not cleared here, and snapshot() reports it from
  // then on.
  if (s > kMax - 2) {
    shared.counter_exhausted.exchange(true);
    return std::unexpected(FrameClockError::CounterExhausted);
  }
  const std::optional<std::uint64_t> host = nanos_since(shared.origin, now);
  std::optional<std::uint64_t> playback_nanos;
  bool playback_ok = true;
  if (playback) {
    playback_nanos = nanos_since(shared.origin, *playback);
    playback_ok = playback_nanos.has_value();
  }
  // Host time and frame may repeat but not go back. The previous host time starts at 0, so the
  // first callback passes that test, and its frame has nothing to be compared with.
  const bool acceptable = host && *host >= p.previous_host_nanos_ && playback_ok;
  const bool valid = acceptable && (!p.has_previous_ || first_frame >= p.previous_frame_);

  // The odd value must be visible before any field changes, or a reader could combine old and new
  // fields under one sequence.
  shared.sequence.exchange(s + 1);
  shared.anchor_valid.exchange(valid);
  if (valid) {
    shared.anchor_frame.exchange(first_frame);
    shared.anchor_frames.exchange(frames);
    shared.anchor_host_nanos.exchange(*host);
    // The 0 is only a filler when there is no estimate; the flag stored next tells it from a
    // playback instant at the origin.
    shared.playback_host_nanos.exchange(playback_nanos.value_or(0));
    shared.has_playback_estimate.exchange(playback.has_value());
    // Only an accepted anchor moves the baseline. After a refused one, the next callback is still
    // compared with the last accepted values.
    p.has_previous_ = true;
    p.previous_frame_ = first_frame;
    p.previous_host_nanos_ = *host;
  }
  shared.sequence.exchange(s + 2);
  p.sequence_ = s + 2;
  if (!valid) return std::unexpected(FrameClockError::InvalidAnchor);
  return {};
}

// Runs a full sequence update, so a reader in the middle of a snapshot retries. The publisher's
// baseline stays, so a later anchor must still not precede the last accepted frame.
void FrameClock::invalidate(FrameClockPublisher& p) noexcept {
  FrameClockShared& shared = *p.shared_;
  const std::uint64_t s = p.sequence_;
  if (s > kMax - 2) {
    shared.counter_exhausted.exchange(true);
    return;
  }
  shared.sequence.exchange(s + 1);
  shared.anchor_valid.exchange(false);
  shared.sequence.exchange(s + 2);
  p.sequence_ = s + 2;
}

std::expected<FrameClockSnapshot, FrameClockError> FrameClockReader::snapshot() const noexcept {
  const FrameClockShared& s = *shared_;
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    const std::uint64_t before = s.sequence.load(std::memory_order_seq_cst);
    if (before % 2 == 1) continue;
    FrameClockSnapshot snap;
    snap.sequence = before;
    snap.anchor_frame = s.anchor_frame.load(std::memory_order_seq_cst);
    snap.anchor_frames = s.anchor_frames.load(std::memory_order_seq_cst);
    snap.anchor_host_nanos = s.anchor_host_nanos.load(std::memory_order_seq_cst);
    snap.playback_host_nanos = s.playback_host_nanos.load(std::memory_order_seq_cst);
    snap.has_playback_estimate = s.has_playback_estimate.load(std::memory_order_seq_cst);
    const bool valid = s.anchor_valid.load(std::memory_order_seq_cst);
    // A changed sequence means an update began during the loads, so the copied fields may be mixed
    // and are dropped.
    if (s.sequence.load(std::memory_order_seq_cst) != before) continue;
    // These two flags lie outside the sequence bracket and win over a good anchor: once the
    // publisher is gone, its last anchor is no longer served.
    if (s.counter_exhausted.load()) return std::unexpected(FrameClockError::CounterExhausted);
    if (s.publisher_disconnected.load()) return std::unexpected(FrameClockError::PublisherDisconnected);
    // Sequence 0 means no update was ever made. A refused first anchor leaves 2, which reports
    // InvalidAnchor instead.
    if (before == 0) return std::unexpected(FrameClockError::NoAnchor);
    if (!valid) return std::unexpected(FrameClockError::InvalidAnchor);
    return snap;
  }
  return std::unexpected(FrameClockError::SnapshotChanged);
}

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// At most 60 s (checked bounds), so it fits every signed sum below.
std::int64_t duration_nanos(const ClockDuration& d) noexcept {
  return static_cast<std::int64_t>(d.seconds * kNanosPerSecond + d.nanos);
}

// `origin` moved by a signed nanosecond count; none outside the timeline.
std::optional<HostInstant> shifted(const HostInstant& origin, std::int64_t nanos) noexcept {
  if (nanos >= 0) {
    const auto n = static_cast<std::uint64_t>(nanos);
    // Both parts are below one second, so the sum carries at most one. From 5 s 700,000,000 ns,
    // adding 1,500,000,000 gives a total of 1,200,000,000 and 2 carried seconds: 7 s 200,000,000
    // ns.
    const std::uint64_t total = origin.nanos + n % kNanosPerSecond;
    const std::uint64_t secs = n / kNanosPerSecond + total / kNanosPerSecond;
    if (origin.seconds > std::numeric_limits<std::uint64_t>::max() - secs) return std::nullopt;
    return HostInstant{origin.seconds + secs, static_cast<std::uint32_t>(total % kNanosPerSecond)};
  }
  // Negating in unsigned arithmetic also covers the smallest signed value, whose magnitude has no
  // signed form.
  const std::uint64_t n = 0 - static_cast<std::uint64_t>(nanos);
  std::uint64_t secs = n / kNanosPerSecond;
  const auto sub = static_cast<std::uint32_t>(n % kNanosPerSecond);
  std::uint32_t out_nanos = origin.nanos;
  // Borrows a second when the nanoseconds fall short: 5 s 200,000,000 ns less 500,000,000 becomes
  // 4 s 700,000,000 ns.
  if (out_nanos < sub) {
    out_nanos += static_cast<std::uint32_t>(kNanosPerSecond);
    ++secs;
  }
  if (origin.seconds < secs) return std::nullopt;
  return HostInstant{origin.seconds - secs, out_nanos - sub};
}

} // namespace

std::expected<FrameClockSnapshot, FrameClockError> FrameClockReader::fresh_snapshot(HostInstant now) const noexcept {
  auto snap = snapshot();
  if (!snap) return snap;
  const auto now_nanos = nanos_since(shared_->origin, now);
  if (!now_nanos || *now_nanos < snap->anchor_host_nanos) {
    // A `now` beyond the 64-bit nanosecond range is stale by any bound.
    if (!now_nanos && now.seconds >= shared_->origin.seconds) return std::unexpected(FrameClockError::StaleObservation);
    return std::unexpected(FrameClockError::ObservationInFuture);
  }
  // An age equal to the first bound still counts as fresh.
  if (*now_nanos - snap->anchor_host_nanos > static_cast<std::uint64_t>(duration_nanos(shared_->bounds.first))) {
    return std::unexpected(FrameClockError::StaleObservation);
  }
  if (!snap->has_playback_estimate) return std::unexpected(FrameClockError::NoPlaybackEstimate);
  return snap;
}

std::expected<HostInstant, FrameClockError> FrameClockReader::instant_of_frame(std::uint64_t frame,
                                                                               HostInstant now) const noexcept {
  auto snap = fresh_snapshot(now);
  if (!snap) return std::unexpected(snap.error());
  const std::uint64_t rate = shared_->sample_rate;
  const bool ahead = frame >= snap->anchor_frame;
  // Subtracting the smaller from the larger keeps the unsigned distance from wrapping; `ahead`
  // carries the sign.
  const std::uint64_t frames = ahead ? frame - snap->anchor_frame : snap->anchor_frame - frame;
  const std::int64_t limit = duration_nanos(shared_->bounds.second);
  // Whole seconds first, so that no product overflows.
  if (frames / rate > static_cast<std::uint64_t>(limit) / kNanosPerSecond) {
    return std::unexpected(FrameClockError::HorizonExceeded);
  }
  // At 48,000 Hz, 72,000 frames give 1 s plus 24,000 frames, or 1,500,000,000 ns. The remainder is
  // below the 32-bit rate, so its product fits 64 bits. Fractions of a nanosecond are cut off.
  const std::uint64_t magnitude = frames / rate * kNanosPerSecond + frames % rate * kNanosPerSecond / rate;
  if (magnitude > static_cast<std::uint64_t>(limit)) return std::unexpected(FrameClockError::HorizonExceeded);
  const std::int64_t offset = ahead ? static_cast<std::int64_t>(magnitude) : -static_cast<std::int64_t>(magnitude);
  auto played = shifted(shared_->origin, static_cast<std::int64_t>(snap->playback_host_nanos));
  if (played) played = shifted(*played, offset);
  if (!played) return std::unexpected(FrameClockError::InstantOutOfRange);
  return *played;
}

std::expected<std::uint64_t, FrameClockError> FrameClockReader::frame_at_instant(HostInstant at,
                                                                               HostInstant now) const noexcept {
  auto snap = fresh_snapshot(now);
  if (!snap) return std::unexpected(snap.error());
  const std::int64_t limit = duration_nanos(shared_->bounds.second);
  auto played = shifted(shared_->origin, static_cast<std::int64_t>(snap->playback_host_nanos));
  if (!played) return std::unexpected(FrameClockError::InstantOutOfRange);
  // The distance from the anchor's playback instant, in either direction.
  const bool ahead = !(at.seconds < played->seconds || (at.seconds == played->seconds && at.nanos < played->nanos));
  // nanos_since yields nothing for a negative span, so the earlier instant goes first. A span too
  // large for 64 bits is treated as beyond the horizon.
  const auto distance = ahead ? nanos_since(*played, at) : nanos_since(at, *played);
  if (!distance || *distance > static_cast<std::uint64_t>(limit)) {
    return std::unexpected(FrameClockError::HorizonExceeded);
  }
  // Nearest frame, halves away from zero.
  const std::uint64_t rate = shared_->sample_rate;
  // Adding half a second's worth of nanoseconds before dividing rounds to nearest: at 48,000 Hz,
  // 10,416 ns gives frame distance 0 and 10,417 ns gives 1.
  const std::uint64_t frames =
      *distance / kNanosPerSecond * rate + (*distance % kNanosPerSecond * rate + kNanosPerSecond / 2) / kNanosPerSecond;
  if (ahead) {
    if (snap->anchor_frame > std::numeric_limits<std::uint64_t>::max() - frames) {
      return std::unexpected(FrameClockError::FrameOutOfRange);
    }
    return snap->anchor_frame + frames;
  }
  // An instant before frame 0 has no frame number, and subtracting would wrap.
  if (frames > snap->anchor_frame) return std::unexpected(FrameClockError::FrameOutOfRange);
  return snap->anchor_frame - frames;
}

} // namespace pcm
