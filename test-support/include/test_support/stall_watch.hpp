#pragma once
// How long the machine itself stood still. On each core the process may
// use, a thread at the highest real-time priority wakes every millisecond;
// a wake that comes late is time in which no thread of any program could
// run on that core: the kernel busy without giving way (a kernel built
// without preemption finishes a large fork, exit or page-table change
// first) or the virtual core not running at all. No priority a program can
// take spares its audio from such a stall, so a paced test measures them and
// bounds its gaps by them. A wake up to 5 ms late is the ordinary cost of
// waking and counts as no stall.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace test_support {

class StallWatch {
public:
  // Told of each stall, on that core's watcher thread: the core, the
  // wall-clock time the wake was due (ns since the epoch) and how late it
  // came (ns).
  using OnStall = std::function<void(int cpu, std::int64_t due_wall_nanos, std::int64_t late_nanos)>;

  explicit StallWatch(OnStall on_stall = {});
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void stop();
  // The longest stall on any core so far; zero when there was none, and
  // when a watcher could not take real-time priority (its lateness would
  // include waiting for other programs, and excuse what they cost).
  std::chrono::nanoseconds longest() const noexcept {
    return std::chrono::nanoseconds(top_priority() ? longest_.load() : 0);
  }
  // Whether any stall was measured.
  bool stood_still() const noexcept { return longest().count() > 0; }
  // The longest stall in frames at `rate`, rounded up.
  std::uint64_t longest_frames(std::uint32_t rate) const noexcept;
  // Whether every watcher took real-time priority.
  bool top_priority() const noexcept { return unprivileged_.load() == 0; }
  std::size_t cores() const noexcept { return watchers_.size(); }

private:
  void watch(int cpu);
  OnStall on_stall_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longest_{0};
  std::atomic<int> unprivileged_{0};
  std::vector<std::thread> watchers_;
};

} // namespace test_support
