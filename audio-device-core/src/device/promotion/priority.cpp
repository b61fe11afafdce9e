/*
 * Gives the calling thread real-time scheduling, at most once per thread. promote_current_thread
 * goes through a replaceable facility and keeps the handle in thread-local storage, so threads
 * share nothing but the facility pointer.
 */
#include "audio/device/priority.hpp"

#include <atomic>
#include <cerrno>
#include <optional>

#include <pthread.h>
#include <sched.h>

namespace audio::priority {
namespace {

constexpr std::uint32_t kMinPromotionRate = 8000;
// A modest real-time priority: above every ordinary thread, below the
// kernel's own interrupt threads.
constexpr int kRealtimePriority = 10;

std::atomic<Facility> g_facility{&realtime_facility};
thread_local std::optional<PromotionHandle> t_handle;
// Stops a facility that calls back into promotion on the same thread from recursing.
thread_local bool t_busy = false;

} // namespace

std::expected<PromotionHandle, int> realtime_facility(std::uint32_t frames, std::uint32_t rate) noexcept {
  (void)frames;
  if (rate == 0) return std::unexpected(EINVAL);
  const int lo = sched_get_priority_min(SCHED_FIFO);
  const int hi = sched_get_priority_max(SCHED_FIFO);
  int priority = kRealtimePriority;
  // Clamped to the range the system allows for SCHED_FIFO; on Linux that is 1 to 99, so 10 stands.
  if (priority < lo) priority = lo;
  if (priority > hi) priority = hi;
  sched_param param{};
  param.sched_priority = priority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) return std::unexpected(rc);
  return PromotionHandle{SCHED_FIFO, priority};
}

void promote_current_thread(std::uint32_t buffer_frames, std::uint32_t sample_rate) noexcept {
  if (t_handle || t_busy) return;
  t_busy = true;
  // A rate of 0 becomes 8000 here, so the facility's check for zero is for direct callers.
  const std::uint32_t rate = sample_rate < kMinPromotionRate ? kMinPromotionRate : sample_rate;
  auto handle = g_facility.load()(buffer_frames, rate);
  // A refusal stores nothing, so the thread's next call tries again.
  if (handle) t_handle = *handle;
  t_busy = false;
}

bool current_thread_promoted() noexcept { return t_handle.has_value(); }

Facility set_facility_for_testing(Facility facility) noexcept { return g_facility.exchange(facility); }

} // namespace audio::priority
