#include "audio/device/queue.hpp"

#include <algorithm>
#include <numeric>

namespace audio {

AdaptiveQueue::AdaptiveQueue(Limits limits) noexcept : limits_(limits), frames_(limits.base_frames) {
  if (limits_.max_frames < limits_.base_frames) limits_.max_frames = limits_.base_frames;
}

bool AdaptiveQueue::raise(std::int64_t now) noexcept {
  quiet_since_ = now;
  const std::uint64_t doubled = std::uint64_t{frames_} * 2;
  const std::uint32_t next = doubled > limits_.max_frames ? limits_.max_frames : static_cast<std::uint32_t>(doubled);
  if (next == frames_) return false;
  frames_ = next;
  return true;
}

bool AdaptiveQueue::step_back(std::int64_t now) noexcept {
  const auto due = step_back_due();
  if (!due || now < *due) return false;
  const std::uint32_t half = frames_ / 2;
  frames_ = half < limits_.base_frames ? limits_.base_frames : half;
  quiet_since_ = now;
  return true;
}

std::optional<std::int64_t> AdaptiveQueue::step_back_due() const noexcept {
  if (frames_ <= limits_.base_frames) return std::nullopt;
  return quiet_since_ + limits_.step_back_after.count();
}

void AdaptiveQueue::postpone(std::int64_t nanos) noexcept {
  if (nanos > 0) quiet_since_ += nanos;
}

std::uint32_t max_queue_frames(std::uint32_t sample_rate) noexcept { return sample_rate / 10; }

bool DropoutTally::record(const Told& told, std::int64_t slack) noexcept {
  const std::int64_t start = told.start;
  const std::int64_t end = told.end < start ? start : told.end;
  const bool prompt = told.account != Account::Timing;
  const bool placed = told.account == Account::Notice && told.place != kNoPlace;
  for (std::size_t i = 0; i < filled_; ++i) {
    Gap& gap = recent_[i];
    // The timing's window, give or take the slack, over anything told; a
    // notice at the place of one before; a prompt account over what the
    // prompt accounts told (a graph run told again, a notice inside a run),
    // or over the window of a gap only the timing told of so far. A notice
    // is a point of its own, so it never falls on another notice's time.
    const bool same = !prompt      ? start <= gap.widest_end + slack && end + slack >= gap.widest_start
                      : !gap.prompt ? start <= gap.widest_end && end >= gap.widest_start
                                    : (placed && told.place == gap.place) || (start <= gap.end && end >= gap.start);
    if (!same) continue;
    if (prompt) {
      gap.start = gap.prompt ? std::min(start, gap.start) : start;
      gap.end = gap.prompt ? std::max(end, gap.end) : end;
      gap.prompt = true;
      if (placed && gap.place == kNoPlace) gap.place = told.place;
    }
    gap.widest_start = std::min(start, gap.widest_start);
    gap.widest_end = std::max(end, gap.widest_end);
    return false;
  }
  recent_[next_] = {prompt, start, end, start, end, placed ? told.place : kNoPlace};
  next_ = (next_ + 1) % recent_.size();
  if (filled_ < recent_.size()) ++filled_;
  ++count_;
  return true;
}

void PlaybackLag::restart() noexcept {
  *this = PlaybackLag(rate_);
  awaiting_baseline_ = true;
}

std::optional<PlaybackLag::Gap> PlaybackLag::observe(std::int64_t at, std::uint64_t taken) noexcept {
  if (!started_) {
    // Time counts from the first frames taken: before them the stream has
    // not started playing.
    if (awaiting_baseline_) {
      awaiting_baseline_ = false;
      start_above_ = taken;
      return std::nullopt;
    }
    if (taken <= start_above_) return std::nullopt;
    started_ = true;
    first_at_ = at;
    first_taken_ = taken;
    last_taken_ = taken;
    return std::nullopt;
  }
  if (taken < last_taken_) return std::nullopt;
  if (taken > last_taken_) {
    advances_[advance_next_] = taken - last_taken_;
    advance_next_ = (advance_next_ + 1) % advances_.size();
    if (advance_filled_ < advances_.size()) ++advance_filled_;
    std::uint64_t cycle = 0;
    for (std::size_t i = 0; i < advance_filled_; ++i) cycle = std::gcd(cycle, advances_[i]);
    cycle_ = cycle;
  }
  last_taken_ = taken;
  const double elapsed = static_cast<double>(at - first_at_) * rate_ / 1e9;
  const double lag = elapsed - static_cast<double>(taken - first_taken_);
  // The reading that leaves the window is the last one before it.
  if (filled_ == window_.size()) before_window_ = window_[next_].at;
  window_[next_] = {at, lag};
  next_ = (next_ + 1) % window_.size();
  if (filled_ < window_.size()) ++filled_;
  if (filled_ < window_.size()) return std::nullopt;
  double lowest = window_[0].lag;
  for (const Reading& r : window_) {
    if (r.lag < lowest) lowest = r.lag;
  }
  const std::int64_t since = at - floor_at_;
  floor_at_ = at;
  if (!floor_ || lowest <= *floor_) {
    floor_ = lowest;
    return std::nullopt;
  }
  // Until the cycle is known the readings cannot tell a gap from the steps.
  if (cycle_ >= 2 && lowest >= *floor_ + 0.75 * static_cast<double>(cycle_)) {
    floor_ = lowest;
    return Gap{before_window_, at};
  }
  // A sink's clock may run a little slow against the system's: the floor
  // follows a slow rise (up to a thousandth of the time passed).
  const double creep = static_cast<double>(since) * rate_ / 1e12;
  *floor_ += lowest - *floor_ < creep ? lowest - *floor_ : creep;
  return std::nullopt;
}

} // namespace audio
