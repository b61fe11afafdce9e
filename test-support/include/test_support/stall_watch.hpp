#pragma once
// How long the cores that carry a test's audio stood still. On each watched
// core a thread at the highest real-time priority wakes every millisecond;
// a wake that comes late is time in which no thread of any program could
// run on that core: the kernel busy without giving way (a kernel built
// without preemption finishes a large fork, exit or page-table change
// first) or the virtual core not running at all. No priority a program can
// take spares its audio from such a stall, so a paced test keeps each one
// (its core, when it began, how long it lasted) and excuses a gap only by a
// stall that overlapped it (see StallExcuses). A wake up to 5 ms late is the
// ordinary cost of waking and counts as no stall.
//
// Where real-time priority is refused, a watcher's lateness would include
// the time the test's own busy threads took from it, and excuse what they
// cost. The watch then reads, every 2 ms, how long each thread that carries
// the audio (the test's own, the sound server's, the recorders') has waited
// to run while it could (the kernel's run-queue wait, /proc/.../schedstat): a
// stall is then a stretch in which one of them waited 5 ms or more in all,
// kept with that thread and the time it waited. A thread busy with work of
// its own does not wait, so a fault of the program's own never excuses
// itself.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/sink_monitor.hpp"

namespace test_support {

// One stretch in which the audio could not run: on a watched core, from the
// last wake that came on time to the late one; or (without real-time
// priority) one in which a thread carrying the audio waited to run, for
// `lost_nanos` of it. On the monotonic clock.
struct Stall {
  int cpu = -1;        // the core watched, or -1
  pid_t thread = 0;    // the thread that waited, or 0
  std::int64_t start_nanos = 0;
  std::int64_t end_nanos = 0;
  std::int64_t lost_nanos = 0;
  std::int64_t late_nanos = 0; // how late the watcher's wake came
  std::int64_t length_nanos() const noexcept { return lost_nanos; }
};

// The cores on which any thread of these processes may run, from each
// thread's affinity; sorted, each once.
std::vector<int> cores_of(const std::vector<pid_t>& processes);

// The processes whose threads carry a paced test's audio and the cores they
// may run on: this process (our callback's thread), the sound server's at
// `server` (its mixer and its PulseAudio interface) and the recorders'.
struct AudioThreads {
  std::vector<pid_t> processes;
  std::vector<int> cores;
  pid_t graph = 0; // the server's process that mixes (PipeWire's graph runs there), or 0
};

// Where the thread that runs a server's graph ran: from `at` on (the
// monotonic clock) it was last seen on `cpu`.
struct CoreSample {
  std::int64_t at = 0;
  int cpu = -1;
};

// Of the wakes between 1 and 5 ms late (each counted as its own lateness,
// from when it was due), those on the core the graph's thread was on then:
// a late wake elsewhere cost the graph nothing. Longer stalls are kept as
// they are. `graph_cores` in time order.
std::vector<Stall> stalls_on_graph_cores(const std::vector<Stall>& wakes, const std::vector<CoreSample>& graph_cores);
AudioThreads audio_threads(const std::optional<std::string>& server, std::initializer_list<pid_t> recorders);

class StallWatch {
public:
  // Told of each stall, on that core's watcher thread: the core, the
  // wall-clock time the wake was due (ns since the epoch) and how late it
  // came (ns).
  using OnStall = std::function<void(int cpu, std::int64_t due_wall_nanos, std::int64_t late_nanos)>;

  // Watches `cores` (none given: every core this process may use).
  explicit StallWatch(std::vector<int> cores = {}, OnStall on_stall = {});
  // Watches the cores of these threads, and the threads themselves where
  // real-time priority is refused.
  explicit StallWatch(const AudioThreads& audio);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void stop();
  // Every stall, in the order they were seen; read after stop(). Without
  // real-time priority, the stretches the audio's threads waited to run.
  std::vector<Stall> stalls() const;
  // With real-time priority, also each wake between 1 and 5 ms late on the
  // core the graph's thread was on (see stalls_on_graph_cores): short for a
  // program's audio, whose buffer spans it, but long enough to cost
  // PipeWire's graph a cycle (a quantum of 256 frames lasts 5.3 ms), so
  // only that graph's own losses are excused by them.
  std::vector<Stall> graph_stalls() const;
  // Whether every watcher took real-time priority.
  bool top_priority() const noexcept { return unprivileged_.load() == 0; }
  std::size_t cores() const noexcept { return watchers_.size(); }
  // The watched cores and what a stall means here, for a test's output.
  std::string describe() const;

private:
  void start();
  void watch(int cpu);
  void sample_waits();
  void follow_graph();
  void keep(const Stall& stall);
  OnStall on_stall_;
  std::vector<int> cores_;
  std::vector<pid_t> processes_;
  std::unique_ptr<Stall[]> kept_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> unprivileged_{0};
  std::atomic<int> settled_{0}; // watchers that have asked for their priority
  std::vector<std::thread> watchers_;
  std::thread sampler_;
  std::vector<Stall> waited_; // the sampler's, read after stop()
  pid_t graph_ = 0;
  std::thread graph_follower_;
  std::vector<CoreSample> graph_cores_; // the follower's, read after stop()
};

// How many dropouts a stream may have counted for the gaps a recording
// heard.
struct CountBounds {
  std::uint64_t least = 0, most = 0;
};

// What a paced test excuses by the stalls it measured. A stretch of audio
// (a gap, frames missing) is excused only when a stall overlapped it, with
// one buffer of slack either side and the recording's own latency before
// it, and when it is no longer than what the test claims plus the time the
// stalls over it stood still and one buffer. Several stalls over one gap
// count together, each stretch of time once: a buffer on its way passes
// several threads (the server's request, our callback, the server's mix),
// and each one's wait delays it. A stall stood still for its length up to
// its end: a thread's run-queue wait is told once it runs again, so its
// stretch may begin after the wait did. Every excuse is kept with the
// stalls that gave it.
class StallExcuses {
public:
  StallExcuses(std::vector<Stall> stalls, std::uint32_t rate, std::uint32_t buffer_frames);

  // The longest stall that overlapped the stretch `played`.
  std::optional<Stall> overlapping(const Span& played) const;
  // Whether `frames` played over `played`, beyond the `claim`, is excused;
  // an excuse is kept under `what`. `beyond` is what the stalls may add on
  // top of their own time (one buffer unless the test says otherwise).
  bool excuse(const std::string& what, std::uint64_t frames, std::uint64_t claim, const Span& played,
              std::optional<std::uint64_t> beyond = std::nullopt);
  // How a stream tells of its dropouts: only by the server's underflow
  // notices, each placed in the stream so that one gap told twice is told
  // at one place (PulseAudio); or also by accounts that carry only their
  // times (PipeWire's graph, the stream's timing), so that a stall between
  // two accounts of one gap may part them.
  enum class Accounts : std::uint8_t { Placed, Timed };
  // The count for `gaps` heard. Told by placed notices (PulseAudio),
  // exactly one each whatever stood still: a stream that ran dry is told of
  // in a notice, and one gap told twice is told at one place. With timed
  // accounts (PipeWire), exactly one each where no stall overlapped it; a
  // stall over a gap allows one more for it (two accounts of it parted) or
  // none (a graph that stood still played silence inside one dropout, heard
  // as several gaps, or as a whole, which no account of the stream's tells
  // of), and a gap of a single cycle (a buffer) may go uncounted too: the
  // graph's driver late, the stream's node done in time. `lost` more for
  // gaps one recording heard where the other lost the frames around them.
  CountBounds count_bounds(const std::vector<Span>& gaps, Accounts accounts, std::uint64_t lost = 0) const;
  // For the failure message of a stretch played over `played` that no
  // stall excused: the stalls within a fifth of a second of it, each with
  // its length, core and where it lay against that stretch.
  std::string unexcused(const Span& played) const;
  // Each excuse and its stall, one a line; "none" when there was none.
  std::string summary() const;
  // The longest stall measured, in frames (rounded up).
  std::uint64_t longest_frames() const noexcept;

private:
  // The stalls that overlapped `played`, with the slack above.
  std::vector<Stall> over(const Span& played) const;
  std::uint64_t frames_of(std::int64_t nanos) const noexcept;
  std::int64_t buffer_nanos() const noexcept;
  std::vector<Stall> stalls_;
  std::uint32_t rate_;
  std::uint32_t buffer_frames_;
  std::vector<std::string> excused_;
};

} // namespace test_support
