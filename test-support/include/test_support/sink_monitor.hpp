#pragma once
// What a paced audio test needs around the test servers
// (scripts/audio-test-server.sh: PulseAudio, and a PipeWire session behind
// its PulseAudio interface): a recording of the null sink's monitor, the
// silent gaps inside it, a private server of a test's own, and a bounded
// CPU load.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace test_support {

inline constexpr std::uint32_t kMonitorRate = 48000;
// How long after the sink played a frame the recorder may hand it on at the
// least (its latency is asked for as 20 ms).
inline constexpr std::int64_t kRecordingLatencyNanos = 20'000'000;

// When a stretch of a recording played, on the monotonic clock.
struct Span {
  std::int64_t from = 0, to = 0;
};

// Now on that clock, in nanoseconds.
std::int64_t monotonic_nanos() noexcept;

// A run of frames whose samples are all exactly zero.
struct SilentRun {
  std::size_t first_frame = 0;
  std::size_t frames = 0;
  friend bool operator==(const SilentRun&, const SilentRun&) = default;
};

// The sound servers the test servers run.
enum class ServerKind : std::uint8_t { PulseAudio, PipeWire };
const char* server_name(ServerKind kind) noexcept;

// The test servers scripts/test.sh started, by their PulseAudio addresses:
// PULSE_SERVER and TAVRINO_PIPEWIRE_SERVER; none when not running.
std::optional<std::string> test_server(ServerKind kind);

// PipeWire's own socket beside the address of its PulseAudio interface.
std::string pipewire_socket(const std::string& pulse_server);

// Records a sink's monitor (stereo float at 48 kHz) from construction until
// stop(): through the PulseAudio interface with `parec`, or, given PipeWire's
// socket, from PipeWire itself with `pw-record` in real time (so that a
// stalled PulseAudio interface does not stall the recording too).
class MonitorRecording {
public:
  explicit MonitorRecording(std::string source = "tavrino_null.monitor",
                            std::optional<std::string> server = std::nullopt);
  struct PipeWire {
    std::string socket;
    std::string sink = "tavrino_null";
  };
  explicit MonitorRecording(PipeWire native);
  ~MonitorRecording();
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  // Whether the recorder was started and has not ended of itself.
  bool started() const noexcept { return pid_ > 0 && !ended_.load(std::memory_order_acquire); }
  // Until the recorder hears its sink (true), ends first, or `until`.
  bool hears(std::chrono::steady_clock::time_point until) const;
  // What the recorder said on standard error so far (why it did not start).
  std::string said() const;
  pid_t pid() const noexcept { return pid_; }
  // Frames recorded so far (any thread).
  std::size_t frames() const noexcept { return frames_.load(std::memory_order_acquire); }
  // Ends the recorder and returns the interleaved stereo samples.
  std::vector<float> stop();
  // When the sink played `frame` of the recording, on the monotonic clock,
  // after stop(). A frame reaches this process no sooner than it played,
  // and the sink plays at its rate: the earliest arrival of a later frame,
  // less the frames between, bounds it. It is late by at most the
  // recorder's latency (kRecordingLatencyNanos).
  std::int64_t played_at(std::size_t frame) const;
  // When `frames` from `first` played (after stop()); each of `runs`, whose
  // frames count from `offset` in the recording.
  Span played_over(std::size_t first, std::size_t frames) const;
  std::vector<Span> played_over(const std::vector<SilentRun>& runs, std::size_t offset = 0) const;
  // Where `frames` the recording lacks were due, just before `frame`.
  Span missed_before(std::size_t frame, std::uint64_t frames) const;

private:
  void spawn(std::vector<std::string> args, std::vector<std::string> env, bool real_time);
  struct Mark {
    std::size_t frames; // frames recorded once a read returned
    std::int64_t nanos; // when it returned
  };
  pid_t pid_ = -1;
  int fd_ = -1;
  int said_fd_ = -1;
  std::vector<float> samples_;
  std::vector<Mark> marks_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

// The runs of at least `min_frames` exactly silent frames between the first
// and the last frame that is not silent.
std::vector<SilentRun> silent_runs_inside(const std::vector<float>& interleaved, std::size_t channels,
                                          std::size_t min_frames);

// A sound server of the test's own, with the test server's null sink, in
// the folder `dir` followed by this process's number: test runs side by
// side on one machine each get their own server.
class PrivateSoundServer {
public:
  explicit PrivateSoundServer(std::string dir, ServerKind kind = ServerKind::PulseAudio);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // The server's PulseAudio address once it answers, or none.
  std::optional<std::string> start();
  // Ends the server's processes.
  void stop();
  // The process that mixes (PulseAudio's daemon, PipeWire's), or with
  // `interface` the one behind the PulseAudio interface; -1 when none runs.
  pid_t pid(bool interface = false) const;

private:
  std::string dir_;
  ServerKind kind_;
};

// The process id of a server the test server script started, found from
// its PulseAudio address (as PrivateSoundServer::pid); -1 when none runs.
pid_t sound_server_pid(const std::string& address, bool interface = false);

// The threads of process `pid` that run in real time (SCHED_FIFO or
// SCHED_RR), and whether there is one.
std::vector<pid_t> real_time_threads(pid_t pid);
bool runs_in_real_time(pid_t pid);

// The threads of process `pid`, from /proc; none when it is gone.
std::vector<pid_t> threads_of(pid_t pid);

// Busy threads on every core until stopped or until `limit` has passed,
// whichever comes first.
class CpuLoad {
public:
  // `threads` busy threads (0: one for each core this process may run on);
  // `nice` is each busy thread's niceness (0: as much of a core as any
  // other normal thread).
  explicit CpuLoad(std::chrono::seconds limit, unsigned threads = 0, int nice = 0);
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  void stop();
  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()); }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

} // namespace test_support
