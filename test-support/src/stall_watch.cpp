#include "test_support/stall_watch.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "test_support/sink_monitor.hpp"
#include "test_support/threads.hpp"

namespace test_support {
namespace {

constexpr std::int64_t kWatchPeriodNanos = 1'000'000;
constexpr std::int64_t kStallNanos = 5'000'000;
// A wake this late may cost PipeWire's graph a cycle.
constexpr std::int64_t kGraphStallNanos = 1'000'000;
// Far more late wakes than a test sees.
constexpr std::size_t kKeptStalls = 1 << 16;

std::int64_t watch_clock_nanos(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

std::vector<int> cores_of(const std::vector<pid_t>& processes) {
  std::set<int> cores;
  for (const pid_t process : processes) {
    for (const pid_t thread : threads_of(process)) {
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      if (sched_getaffinity(thread, sizeof allowed, &allowed) != 0) continue;
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cores.insert(cpu);
    }
  }
  return {cores.begin(), cores.end()};
}

AudioThreads audio_threads(const std::optional<std::string>& server, std::initializer_list<pid_t> recorders) {
  std::set<pid_t> processes{::getpid()};
  if (server) {
    processes.insert(sound_server_pid(*server, false));
    processes.insert(sound_server_pid(*server, true));
  }
  processes.insert(recorders.begin(), recorders.end());
  AudioThreads audio;
  for (const pid_t p : processes)
    if (p > 0) audio.processes.push_back(p);
  audio.cores = cores_of(audio.processes);
  if (server) audio.graph = std::max<pid_t>(sound_server_pid(*server, false), 0);
  return audio;
}

std::vector<Stall> stalls_on_graph_cores(const std::vector<Stall>& wakes, const std::vector<CoreSample>& graph_cores) {
  std::vector<Stall> kept;
  for (const Stall& wake : wakes) {
    if (wake.late_nanos > kStallNanos || wake.thread != 0) {
      kept.push_back(wake);
      continue;
    }
    const std::int64_t due = wake.end_nanos - wake.late_nanos;
    // The core it was last seen on as the wake was due, and any it moved to
    // while the wake was late.
    auto it = std::upper_bound(graph_cores.begin(), graph_cores.end(), due,
                               [](std::int64_t at, const CoreSample& c) { return at < c.at; });
    bool on = it != graph_cores.begin() && std::prev(it)->cpu == wake.cpu;
    for (; !on && it != graph_cores.end() && it->at <= wake.end_nanos; ++it) on = it->cpu == wake.cpu;
    if (on) kept.push_back(Stall{wake.cpu, 0, due, wake.end_nanos, wake.late_nanos, wake.late_nanos});
  }
  return kept;
}

StallWatch::StallWatch(std::vector<int> cores, OnStall on_stall)
    : on_stall_(std::move(on_stall)), cores_(std::move(cores)), kept_(new Stall[kKeptStalls]) {
  start();
}

StallWatch::StallWatch(const AudioThreads& audio)
    : cores_(audio.cores), processes_(audio.processes), kept_(new Stall[kKeptStalls]), graph_(audio.graph) {
  start();
}

// Once every watcher has asked for its priority the watch knows what a
// stall means here, so describe() and the sampler are right from the start.
void StallWatch::start() {
  if (cores_.empty()) cores_ = cores_of({::getpid()});
  for (const int cpu : cores_) watchers_.emplace_back([this, cpu] { watch(cpu); });
  while (settled_.load() < static_cast<int>(watchers_.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!processes_.empty()) sampler_ = std::thread([this] { sample_waits(); });
  if (graph_ > 0 && top_priority()) graph_follower_ = std::thread([this] { follow_graph(); });
}

StallWatch::~StallWatch() { stop(); }

void StallWatch::stop() {
  stop_.store(true);
  for (auto& w : watchers_)
    if (w.joinable()) w.join();
  if (sampler_.joinable()) sampler_.join();
  if (graph_follower_.joinable()) graph_follower_.join();
}

std::vector<Stall> StallWatch::stalls() const {
  if (!top_priority() && !processes_.empty()) return waited_;
  const std::size_t n = std::min(count_.load(std::memory_order_acquire), kKeptStalls);
  std::vector<Stall> out;
  for (std::size_t i = 0; i < n; ++i)
    if (kept_[i].late_nanos > kStallNanos) out.push_back(kept_[i]);
  return out;
}

std::vector<Stall> StallWatch::graph_stalls() const {
  if (!top_priority()) return stalls();
  const std::size_t n = std::min(count_.load(std::memory_order_acquire), kKeptStalls);
  return stalls_on_graph_cores({kept_.get(), kept_.get() + n}, graph_cores_);
}

namespace {

// The core a thread last ran on, from its stat (the 39th field), or -1.
int last_core(int fd) {
  char buf[1024];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = stat_field(buf, 39);
  return at ? static_cast<int>(std::strtol(at, nullptr, 10)) : -1;
}

} // namespace

// Every millisecond, the core the graph's real-time thread (its data loop)
// last ran on; each move is kept.
void StallWatch::follow_graph() {
  // The graph runs in one data loop: its moves are one thread's.
  const std::vector<pid_t> loops = real_time_threads(graph_);
  if (loops.empty()) return;
  const std::string stat = "/proc/" + std::to_string(graph_) + "/task/" + std::to_string(loops.front()) + "/stat";
  const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int last = -1;
  while (!stop_.load(std::memory_order_relaxed)) {
    const std::int64_t now = watch_clock_nanos(CLOCK_MONOTONIC);
    if (const int cpu = last_core(fd); cpu >= 0 && cpu != last) {
      last = cpu;
      graph_cores_.push_back({now, cpu});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
}

std::string StallWatch::describe() const {
  std::ostringstream out;
  out << "watching core" << (cores_.size() == 1 ? " " : "s ");
  for (std::size_t i = 0; i < cores_.size(); ++i) out << (i ? "," : "") << cores_[i];
  if (top_priority()) {
    out << " at real-time priority (a stall: no program could run there)";
  } else if (!processes_.empty()) {
    out << " without real-time priority (a stall: a thread carrying the audio waited 5 ms or more to run)";
  } else {
    out << " without real-time priority (a stall: no ordinary thread ran there)";
  }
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
  settled_.fetch_add(1);
  std::int64_t due = watch_clock_nanos(CLOCK_MONOTONIC);
  std::int64_t last_wake = due;
  while (!stop_.load(std::memory_order_relaxed)) {
    due += kWatchPeriodNanos;
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const std::int64_t now = watch_clock_nanos(CLOCK_MONOTONIC);
    const std::int64_t late = now - due;
    if (late > kGraphStallNanos) {
      // The core may have stopped any time after the last wake that came.
      keep(Stall{cpu, 0, last_wake, now, now - last_wake, late});
      if (on_stall_ && late > kStallNanos) on_stall_(cpu, watch_clock_nanos(CLOCK_REALTIME) - late, late);
    }
    last_wake = now;
    // After a stall the next wake is a period from now, not a burst of
    // wakes catching up.
    if (late > kWatchPeriodNanos) due = now;
  }
}

void StallWatch::keep(const Stall& stall) {
  const std::size_t slot = count_.fetch_add(1, std::memory_order_acq_rel);
  if (slot < kKeptStalls) kept_[slot] = stall;
}

namespace {

// A thread the sampler follows: its run-queue wait so far, and the stretch
// of heavy waiting it is in.
struct WaitingThread {
  int fd = -1;
  bool ours = false;  // a thread of this process
  bool audio = false; // one that carries the audio (else followed for its run time)
  std::int64_t ran = 0;
  std::int64_t waited = 0, waited_more = 0; // so far, and in the last sample
  bool gone = false;
  std::int64_t stretch_start = 0, stretch_end = 0, stretch_waited = 0;
  bool seen = false;
};

// A thread's time on a core and its run-queue wait, from its schedstat
// ("run wait slices"); false when it is gone.
bool read_run_wait(int fd, std::int64_t& ran, std::int64_t& waited) {
  char buf[128];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* end = nullptr;
  ran = std::strtoll(buf, &end, 10);
  waited = std::strtoll(end, nullptr, 10);
  return true;
}

// A thread's name and niceness from /proc.
bool read_thread(const std::string& task, std::string& name, long& nice) {
  name = proc_text(task + "/comm");
  const std::string stat = proc_text(task + "/stat");
  const char* at = stat.empty() ? nullptr : stat_field(stat.c_str(), 19); // niceness
  if (!at) return false;
  nice = std::strtol(at, nullptr, 10);
  return true;
}

} // namespace

void StallWatch::sample_waits() {
  // With real time every watcher's lateness is the machine's, and nothing
  // need be sampled.
  if (top_priority()) return;
  constexpr std::int64_t kSampleNanos = 2'000'000;
  const pid_t self = ::getpid();
  std::string self_name;
  long ignored = 0;
  (void)read_thread("/proc/" + std::to_string(self) + "/task/" + std::to_string(self), self_name, ignored);
  std::map<pid_t, WaitingThread> threads;
  const auto close_stretch = [&](pid_t tid, WaitingThread& t) {
    if (t.stretch_start != 0 && t.stretch_waited >= kStallNanos)
      waited_.push_back(Stall{-1, tid, t.stretch_start, t.stretch_end, t.stretch_waited});
    t.stretch_start = t.stretch_end = t.stretch_waited = 0;
  };
  // The threads carrying the audio: every thread of the servers and the
  // recorders; of this process only those the program named (the test's
  // own helpers, this watch's among them, keep the program's name) and not
  // the test's main thread; none that runs below normal priority (a load the
  // test makes). The rest of this process's are followed for the time they
  // ran.
  const pid_t sampler = static_cast<pid_t>(::gettid());
  const auto list = [&] {
    for (auto& [tid, t] : threads) t.seen = false;
    for (const pid_t process : processes_) {
      for (const pid_t tid : threads_of(process)) {
        const std::string task = "/proc/" + std::to_string(process) + "/task/" + std::to_string(tid);
        std::string name;
        long nice = 0;
        if (auto known = threads.find(tid); known != threads.end()) {
          WaitingThread& t = known->second;
          t.seen = true;
          // A thread of ours is named, or lowered to a load's priority, by
          // its own first statements: one first seen before that, under the
          // program's name at normal priority, is looked at again. Lowered,
          // it is followed no more (as one seen lowered never is); named,
          // it carries the audio from here on, with its times kept.
          if (t.ours && !t.audio && tid != self && read_thread(task, name, nice)) {
            if (nice > 0)
              t.seen = false;
            else if (name != self_name)
              t.audio = true;
          }
          continue;
        }
        if (tid == sampler || !read_thread(task, name, nice) || nice > 0) continue;
        WaitingThread t;
        t.ours = process == self;
        t.audio = !t.ours || (tid != self && name != self_name);
        t.fd = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        if (t.fd < 0) continue;
        if (!read_run_wait(t.fd, t.ran, t.waited)) {
          ::close(t.fd);
          continue;
        }
        t.seen = true;
        threads.emplace(tid, t);
      }
    }
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->second.seen) {
        ++it;
        continue;
      }
      close_stretch(it->first, it->second);
      ::close(it->second.fd);
      it = threads.erase(it);
    }
  };
  list();
  std::int64_t last = watch_clock_nanos(CLOCK_MONOTONIC);
  for (std::uint64_t round = 1; !stop_.load(std::memory_order_relaxed); ++round) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSampleNanos));
    const std::int64_t now = watch_clock_nanos(CLOCK_MONOTONIC);
    std::int64_t ours_ran = 0;
    for (auto& [tid, t] : threads) {
      std::int64_t ran = 0, waited = 0;
      t.gone = !read_run_wait(t.fd, ran, waited);
      if (t.gone) continue;
      if (t.ours) ours_ran += ran - t.ran;
      t.ran = ran;
      t.waited_more = waited - t.waited;
      t.waited = waited;
    }
    for (auto& [tid, t] : threads) {
      if (!t.audio || t.gone) continue;
      const std::int64_t more = t.waited_more;
      // Waiting for a quarter of the time or more, while this process's own
      // threads did not fill half of it (a busy thread of the program's own,
      // its fault perhaps, then held the core); a thread that now and then
      // waits a little for a busy core is not stalled.
      if (more * 4 >= now - last && ours_ran * 2 < now - last) {
        if (t.stretch_start == 0) t.stretch_start = last;
        t.stretch_end = now;
        t.stretch_waited += more;
      } else {
        close_stretch(tid, t);
      }
    }
    last = now;
    if (round % 50 == 0) list();
  }
  for (auto& [tid, t] : threads) {
    close_stretch(tid, t);
    ::close(t.fd);
  }
}

StallExcuses::StallExcuses(std::vector<Stall> stalls, std::uint32_t rate, std::uint32_t buffer_frames)
    : stalls_(std::move(stalls)), rate_(rate), buffer_frames_(buffer_frames) {}

std::uint64_t StallExcuses::frames_of(std::int64_t nanos) const noexcept {
  if (nanos <= 0) return 0;
  return (static_cast<std::uint64_t>(nanos) * rate_ + 999'999'999) / 1'000'000'000;
}

namespace {

// When `stall` stood still: its length, back from its end (a thread's wait
// is told once it runs again, after the stretch it was sampled in began).
Span stood_still(const Stall& stall) {
  return {std::min(stall.start_nanos, stall.end_nanos - stall.length_nanos()), stall.end_nanos};
}

// How long `stalls` stood still, a time two of them shared counted once.
std::int64_t stood_still_together(const std::vector<Stall>& stalls) {
  std::vector<Span> still;
  for (const Stall& s : stalls) still.push_back(stood_still(s));
  std::sort(still.begin(), still.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::int64_t total = 0;
  std::optional<Span> run;
  for (const Span& s : still) {
    if (run && s.from <= run->to) {
      run->to = std::max(run->to, s.to);
      continue;
    }
    if (run) total += run->to - run->from;
    run = s;
  }
  if (run) total += run->to - run->from;
  return total;
}

// "12.5 ms on core 3", or "... (thread 812 waited to run)".
std::string stall_text(const Stall& stall) {
  std::ostringstream out;
  out << static_cast<double>(stall.length_nanos()) / 1e6 << " ms";
  if (stall.thread != 0) {
    out << " (thread " << stall.thread << " waited to run)";
  } else {
    out << " on core " << stall.cpu;
  }
  return out.str();
}

} // namespace

std::int64_t StallExcuses::buffer_nanos() const noexcept {
  return rate_ ? static_cast<std::int64_t>(buffer_frames_) * 1'000'000'000 / rate_ : 0;
}

std::vector<Stall> StallExcuses::over(const Span& played) const {
  const std::int64_t buffer = buffer_nanos();
  const std::int64_t early = played.from - buffer - kRecordingLatencyNanos;
  const std::int64_t late = played.to + buffer;
  std::vector<Stall> over;
  for (const Stall& s : stalls_) {
    const Span still = stood_still(s);
    if (still.to >= early && still.from <= late) over.push_back(s);
  }
  return over;
}

std::optional<Stall> StallExcuses::overlapping(const Span& played) const {
  std::optional<Stall> longest;
  for (const Stall& s : over(played))
    if (!longest || s.length_nanos() > longest->length_nanos()) longest = s;
  return longest;
}

bool StallExcuses::excuse(const std::string& what, std::uint64_t frames, std::uint64_t claim, const Span& played,
                          std::optional<std::uint64_t> beyond) {
  if (frames <= claim) return true;
  const std::vector<Stall> stalls = over(played);
  if (stalls.empty()) return false;
  const std::int64_t still = stood_still_together(stalls);
  const std::uint64_t allowed = claim + frames_of(still) + beyond.value_or(buffer_frames_);
  if (frames > allowed) return false;
  std::ostringstream line;
  line << what << ": " << frames << " frames (claim " << claim << ", allowed " << allowed << ") by ";
  if (stalls.size() == 1) {
    line << "a stall of " << stall_text(stalls.front());
  } else {
    line << stalls.size() << " stalls, " << static_cast<double>(still) / 1e6 << " ms in all:";
    for (std::size_t i = 0; i < stalls.size(); ++i) line << (i ? ", " : " ") << stall_text(stalls[i]);
  }
  excused_.push_back(line.str());
  return true;
}

CountBounds StallExcuses::count_bounds(const std::vector<Span>& gaps, Accounts accounts, std::uint64_t lost) const {
  if (accounts == Accounts::Placed) return {gaps.size(), gaps.size() + lost};
  const std::int64_t cycle = buffer_nanos();
  std::uint64_t stalled = 0, uncounted = 0;
  for (const Span& gap : gaps) {
    const bool over = overlapping(gap).has_value();
    stalled += over ? 1 : 0;
    // A single cycle of silence (a millisecond of slack for the
    // recording's clock) may be the graph's own: its driver late, the
    // stream's node done in time, nothing for the stream to be told.
    uncounted += over || gap.to - gap.from <= cycle + 1'000'000 ? 1 : 0;
  }
  return {gaps.size() - uncounted, gaps.size() + stalled + lost};
}

std::string StallExcuses::unexcused(const Span& played) const {
  constexpr std::int64_t kNear = 200'000'000;
  const auto ms = [](std::int64_t nanos) { return static_cast<double>(nanos) / 1e6; };
  std::ostringstream near;
  for (const Stall& s : stalls_) {
    const Span still = stood_still(s);
    if (still.to < played.from - kNear || still.from > played.to + kNear) continue;
    near << (near.tellp() > 0 ? "; " : "") << "a stall of " << stall_text(s) << " from " << ms(still.from - played.from)
         << " to " << ms(still.to - played.from) << " ms of a stretch of " << ms(played.to - played.from) << " ms";
  }
  return "with too little stall of the audio's cores over it to explain it (" +
         (near.tellp() > 0 ? near.str() : std::string("no stall near it")) + ")";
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
