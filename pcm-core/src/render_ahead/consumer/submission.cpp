/*
 * Delivers pre-rendered frames to the audio callback and routes a RenderSource to either its
 * render-ahead output or its direct source. The consumer pops tagged frames from a shared ring,
 * matches them against its own frame clock and leaves silence where they are missing. It then
 * publishes its position, which the producing side uses to decide how far to render.
 */
#include <limits>

#include "pcm/render_ahead.hpp"
#include "saturating.hpp"

namespace pcm {

std::pair<std::shared_ptr<RenderAheadShared>, RenderAheadConsumer> RenderAheadConsumer::create(
    std::uint64_t block_frames, std::uint64_t ahead_blocks) {
  std::uint64_t window = 0;
  // A product too large for 64 bits becomes the largest window instead of a small wrapped one.
  if (__builtin_mul_overflow(block_frames, ahead_blocks, &window)) window = kMax;
  auto shared = std::make_shared<RenderAheadShared>(window);
  return {shared, RenderAheadConsumer(shared)};
}

void RenderAheadConsumer::fill(std::span<float> left, std::span<float> right, FrameClockPublisher* clock,
                               std::optional<HostInstant> playback) noexcept {
  // The shorter span sets the block length; extra samples in the longer one stay silent.
  const std::uint64_t n = left.size() < right.size() ? left.size() : right.size();
  // Must run before next_frame_ moves, because the anchor ties this instant to the first frame of
  // the block.
  if (clock != nullptr) (void)FrameClock::anchor_callback(*clock, next_frame_, n, HostInstant::now(), playback);
  for (float& s : left) s = 0.0f;
  for (float& s : right) s = 0.0f;
  if (n == 0) return;

  RenderAheadShared& shared = *shared_;
  // Limits the records handled in one call to a full ring plus one block, so a run of stale frames
  // cannot hold up the callback indefinitely.
  std::uint64_t budget = sat_add(shared.ring.capacity(), n);
  std::uint64_t position = 0;
  std::uint64_t delivered = 0;
  std::uint64_t stale = 0;
  while (position < n && budget > 0) {
    // Scratch outlives the call: records popped but not yet due are used by the next fill before
    // the ring is read again.
    if (next_index_ == scratch_len_) {
      const std::uint64_t want = budget < kFillBatch ? budget : kFillBatch;
      scratch_len_ = shared.ring.pop_slice(std::span<RenderAheadFrame>(scratch_.data(), want));
      next_index_ = 0;
      if (scratch_len_ == 0) break;
    }
    const RenderAheadFrame& r = scratch_[next_index_];
    if (r.frame < next_frame_) {
      ++next_index_;
      ++stale;
      --budget;
    } else if (r.frame == next_frame_) {
      left[position] = r.left;
      right[position] = r.right;
      ++next_index_;
      ++position;
      ++delivered;
      next_frame_ = sat_add(next_frame_, 1);
      --budget;
    } else {
      // A record from the future leaves a silent gap and stays in scratch. With next_frame_ 100, a
      // record for 103 and two samples left, gap is 2 and next_frame_ becomes 102.
      const std::uint64_t ahead = r.frame - next_frame_;
      const std::uint64_t gap = n - position < ahead ? n - position : ahead;
      next_frame_ = sat_add(next_frame_, gap);
      position += gap;
    }
  }
  // Playback time moves on even when the ring runs dry, so frames arriving later for this stretch
  // count as stale.
  next_frame_ = sat_add(next_frame_, n - position);
  if (delivered < n) {
    shared.missing_frames.fetch_add(n - delivered, std::memory_order_relaxed);
    shared.underrun_count.fetch_add(1, std::memory_order_relaxed);
  }
  shared.late_frames.fetch_add(stale, std::memory_order_relaxed);
  // Release pairs with the acquire loads in the source loop, which derives its horizon and late
  // frames from this position.
  shared.consumer_position.store(next_frame_, std::memory_order_release);
}

RenderAheadOutput::RenderAheadOutput(std::optional<FrameClockPublisher> clock, RenderAheadConsumer consumer,
                                     RenderAheadProducer producer) noexcept
    : clock_(std::move(clock)), consumer_(std::move(consumer)), producer_(std::move(producer)) {}

// Stop is requested before the members are destroyed, so the worker is already winding down when
// the producer's destructor joins it.
RenderAheadOutput::~RenderAheadOutput() { consumer_.shared().stop_requested.store(true); }

void RenderAheadOutput::fill(std::span<float> left, std::span<float> right) noexcept {
  // The playback instant applies to one block, so it is cleared as it is read.
  const std::optional<HostInstant> playback = std::exchange(pending_playback_, std::nullopt);
  consumer_.fill(left, right, clock_ ? &*clock_ : nullptr, playback);
}

void RenderSource::render(std::span<float> left, std::span<float> right) noexcept {
  if (auto* ahead = render_ahead()) {
    ahead->fill(left, right);
  } else if (auto* source = direct()) {
    source->render_direct(left, right);
  }
}

void RenderSource::set_pending_playback(std::optional<HostInstant> at) noexcept {
  if (auto* ahead = render_ahead()) {
    ahead->set_pending_playback(at);
  } else if (auto* source = direct()) {
    source->set_pending_playback(at);
  }
}

RenderAheadOutput* RenderSource::render_ahead() noexcept {
  auto* p = std::get_if<std::unique_ptr<RenderAheadOutput>>(&source_);
  return p ? p->get() : nullptr;
}

LiveSource* RenderSource::direct() noexcept {
  auto* p = std::get_if<std::unique_ptr<LiveSource>>(&source_);
  return p ? p->get() : nullptr;
}

} // namespace pcm
