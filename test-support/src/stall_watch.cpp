#include "test_support/stall_watch.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

namespace test_support {
namespace {

constexpr std::int64_t kWatchPeriodNanos = 1'000'000;
constexpr std::int64_t kStallNanos = 5'000'000;

std::int64_t watch_clock_nanos(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

StallWatch::StallWatch(OnStall on_stall) : on_stall_(std::move(on_stall)) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) watchers_.emplace_back([this, cpu] { watch(cpu); });
  }
}

StallWatch::~StallWatch() { stop(); }

void StallWatch::stop() {
  stop_.store(true);
  for (auto& w : watchers_)
    if (w.joinable()) w.join();
}

std::uint64_t StallWatch::longest_frames(std::uint32_t rate) const noexcept {
  const auto nanos = static_cast<std::uint64_t>(longest().count());
  return (nanos * rate + 999'999'999) / 1'000'000'000;
}

void StallWatch::watch(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) unprivileged_.fetch_add(1);
  std::int64_t due = watch_clock_nanos(CLOCK_MONOTONIC);
  while (!stop_.load(std::memory_order_relaxed)) {
    due += kWatchPeriodNanos;
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const std::int64_t now = watch_clock_nanos(CLOCK_MONOTONIC);
    const std::int64_t late = now - due;
    if (late > kStallNanos) {
      std::int64_t most = longest_.load(std::memory_order_relaxed);
      while (late > most && !longest_.compare_exchange_weak(most, late, std::memory_order_relaxed)) {
      }
      if (on_stall_) on_stall_(cpu, watch_clock_nanos(CLOCK_REALTIME) - late, late);
    }
    // After a stall the next wake is a period from now, not a burst of
    // wakes catching up.
    if (late > kWatchPeriodNanos) due = now;
  }
}

} // namespace test_support
