#include "test_support/stall_watch.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "test_support/sink_monitor.hpp"

namespace test_support {
namespace {

constexpr std::int64_t kWatchPeriodNanos = 1'000'000;
constexpr std::int64_t kStallNanos = 5'000'000;
// Seconds of stalls over 5 ms a watch keeps: far more than a test lasts.
constexpr std::size_t kKeptStalls = 4096;

std::int64_t watch_clock_nanos(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void add_affinity(pid_t thread, std::set<int>& cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(thread, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cores.insert(cpu);
}

} // namespace

std::vector<int> cores_of(std::initializer_list<pid_t> processes) {
  std::set<int> cores;
  for (const pid_t process : processes) {
    const pid_t pid = process == 0 ? ::getpid() : process;
    if (pid <= 0) continue;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const long tid = std::strtol(entry->d_name, nullptr, 10);
      if (tid > 0) add_affinity(static_cast<pid_t>(tid), cores);
    }
    ::closedir(dir);
  }
  return {cores.begin(), cores.end()};
}

std::vector<int> audio_cores(const std::optional<std::string>& server, std::initializer_list<pid_t> recorders) {
  std::set<int> cores;
  std::vector<pid_t> processes{0};
  if (server) {
    processes.push_back(sound_server_pid(*server, false));
    processes.push_back(sound_server_pid(*server, true));
  }
  processes.insert(processes.end(), recorders.begin(), recorders.end());
  for (const pid_t p : processes) {
    if (p < 0) continue;
    for (const int cpu : cores_of({p})) cores.insert(cpu);
  }
  return {cores.begin(), cores.end()};
}

StallWatch::StallWatch(std::vector<int> cores, OnStall on_stall)
    : on_stall_(std::move(on_stall)), cores_(std::move(cores)), kept_(new Stall[kKeptStalls]) {
  if (cores_.empty()) cores_ = cores_of({0});
  for (const int cpu : cores_) watchers_.emplace_back([this, cpu] { watch(cpu); });
}

StallWatch::~StallWatch() { stop(); }

void StallWatch::stop() {
  stop_.store(true);
  for (auto& w : watchers_)
    if (w.joinable()) w.join();
}

std::vector<Stall> StallWatch::stalls() const {
  const std::size_t n = std::min(count_.load(std::memory_order_acquire), kKeptStalls);
  return {kept_.get(), kept_.get() + n};
}

std::string StallWatch::describe() const {
  std::ostringstream out;
  out << "watching core" << (cores_.size() == 1 ? " " : "s ");
  for (std::size_t i = 0; i < cores_.size(); ++i) out << (i ? "," : "") << cores_[i];
  out << (top_priority() ? " at real-time priority (a stall: no program could run there)"
                         : " without real-time priority (a stall: no ordinary thread ran there)");
  return out.str();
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
  std::int64_t last_wake = due;
  while (!stop_.load(std::memory_order_relaxed)) {
    due += kWatchPeriodNanos;
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const std::int64_t now = watch_clock_nanos(CLOCK_MONOTONIC);
    const std::int64_t late = now - due;
    if (late > kStallNanos) {
      // The core may have stopped any time after the last wake that came.
      const std::size_t slot = count_.fetch_add(1, std::memory_order_acq_rel);
      if (slot < kKeptStalls) {
        kept_[slot] = Stall{cpu, last_wake, now};
      } else {
        overflowed_.store(true);
      }
      if (on_stall_) on_stall_(cpu, watch_clock_nanos(CLOCK_REALTIME) - late, late);
    }
    last_wake = now;
    // After a stall the next wake is a period from now, not a burst of
    // wakes catching up.
    if (late > kWatchPeriodNanos) due = now;
  }
}

StallExcuses::StallExcuses(std::vector<Stall> stalls, std::uint32_t rate, std::uint32_t buffer_frames)
    : stalls_(std::move(stalls)), rate_(rate), buffer_frames_(buffer_frames) {}

std::uint64_t StallExcuses::frames_of(std::int64_t nanos) const noexcept {
  if (nanos <= 0) return 0;
  return (static_cast<std::uint64_t>(nanos) * rate_ + 999'999'999) / 1'000'000'000;
}

std::optional<Stall> StallExcuses::overlapping(std::int64_t from, std::int64_t to) const {
  const std::int64_t buffer = rate_ ? static_cast<std::int64_t>(buffer_frames_) * 1'000'000'000 / rate_ : 0;
  const std::int64_t early = from - buffer - kRecordingLatencyNanos;
  const std::int64_t late = to + buffer;
  std::optional<Stall> longest;
  for (const Stall& s : stalls_) {
    if (s.end_nanos < early || s.start_nanos > late) continue;
    if (!longest || s.length_nanos() > longest->length_nanos()) longest = s;
  }
  return longest;
}

bool StallExcuses::excuse(const std::string& what, std::uint64_t frames, std::uint64_t claim, std::int64_t from,
                          std::int64_t to, std::optional<std::uint64_t> beyond) {
  if (frames <= claim) return true;
  const auto stall = overlapping(from, to);
  if (!stall) return false;
  const std::uint64_t allowed = claim + frames_of(stall->length_nanos()) + beyond.value_or(buffer_frames_);
  if (frames > allowed) return false;
  std::ostringstream line;
  line << what << ": " << frames << " frames (claim " << claim << ", allowed " << allowed << ") by a stall of "
       << static_cast<double>(stall->length_nanos()) / 1e6 << " ms on core " << stall->cpu;
  excused_.push_back(line.str());
  return true;
}

CountBounds StallExcuses::count_bounds(const std::vector<Span>& gaps, std::uint64_t lost) const {
  std::uint64_t stalled = 0;
  for (const Span& gap : gaps) stalled += overlapping(gap.from, gap.to) ? 1 : 0;
  const std::uint64_t clear = gaps.size() - stalled;
  if (stalled == 0 && lost == 0) return {clear, clear};
  return {clear, clear + 2 * stalled + lost};
}

std::string StallExcuses::summary() const {
  if (excused_.empty()) return "none";
  std::string out;
  for (const auto& line : excused_) out += (out.empty() ? "" : "; ") + line;
  return out;
}

std::uint64_t StallExcuses::longest_frames() const noexcept {
  std::int64_t most = 0;
  for (const Stall& s : stalls_) most = std::max(most, s.length_nanos());
  return frames_of(most);
}

} // namespace test_support
