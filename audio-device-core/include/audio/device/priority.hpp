#pragma once
// Promotes the calling thread to real-time audio priority, at most once per
// thread: the handle of a successful promotion stays with the thread for
// the rest of its life, and a failure is ignored (a later call tries again).
#include <cstdint>
#include <expected>

namespace audio::priority {

struct PromotionHandle {
  int policy = 0;
  int priority = 0;
};

// The platform facility: promote the calling thread for buffers of `frames`
// at `rate` Hz; an error code on refusal.
using Facility = std::expected<PromotionHandle, int> (*)(std::uint32_t frames, std::uint32_t rate) noexcept;

void promote_current_thread(std::uint32_t buffer_frames, std::uint32_t sample_rate) noexcept;
// Whether the calling thread holds a promotion.
bool current_thread_promoted() noexcept;

// SCHED_FIFO through pthread_setschedparam.
std::expected<PromotionHandle, int> realtime_facility(std::uint32_t frames, std::uint32_t rate) noexcept;
// Test hook: replaces the facility; returns the one before.
Facility set_facility_for_testing(Facility facility) noexcept;

} // namespace audio::priority
