/*
 * Records what a test sound server plays and works out when each recorded frame was played, and
 * also runs private servers, finds real-time threads and loads the processor. A MonitorRecording
 * starts a recorder as a child process; a reader thread drains its pipe, appends the samples and
 * marks when each read arrived. stop() ends the child, joins the reader and hands over the
 * samples, while the marks stay behind for played_at() and the spans built on it. Those read the
 * marks without a lock, so they belong after stop().
 */
#include "test_support/sink_monitor.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/command.hpp"
#include "test_support/stall_watch.hpp"

extern char** environ;

namespace test_support {

// StallWatch times its stalls on the same clock, so a recording's spans and the stalls can be
// compared directly.
std::int64_t monotonic_nanos() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

const char* server_name(ServerKind kind) noexcept { return kind == ServerKind::PipeWire ? "PipeWire" : "PulseAudio"; }

// A variable that is set but empty counts as no server.
std::optional<std::string> test_server(ServerKind kind) {
  const char* address = std::getenv(kind == ServerKind::PipeWire ? "TAVRINO_PIPEWIRE_SERVER" : "PULSE_SERVER");
  if (!address || !address[0]) return std::nullopt;
  return std::string(address);
}

// For example, unix:/tmp/s/pulse/native becomes /tmp/s/pipewire-0.
std::string pipewire_socket(const std::string& pulse_server) {
  std::string path = pulse_server.starts_with("unix:") ? pulse_server.substr(5) : pulse_server;
  const std::string native = "/pulse/native";
  if (path.ends_with(native)) path.resize(path.size() - native.size());
  return path + "/pipewire-0";
}

MonitorRecording::MonitorRecording(std::string source, std::optional<std::string> server) {
  std::vector<std::string> args{"parec", "-d", std::move(source), "--rate=48000", "--channels=2",
                                "--format=float32le", "--raw", "--latency-msec=20"};
  if (server) args.push_back("--server=" + *server);
  spawn(std::move(args), {}, false);
}

MonitorRecording::MonitorRecording(PipeWire native) {
  const std::string runtime = native.socket.substr(0, native.socket.rfind('/'));
  // The recorder is a node of the graph like the stream it records: it runs
  // in real time where this user may ask for it, so that a busy machine does
  // not make it lose cycles; elsewhere it records at normal priority.
  std::vector<std::string> args = {"pw-record", "--remote", native.socket, "--target", native.sink, "-P",
                                   "{ stream.capture.sink = true }", "--rate", "48000", "--channels", "2",
                                   "--format", "f32", "--latency", "20ms", "-"};
  spawn(std::move(args), {"PIPEWIRE_RUNTIME_DIR=" + runtime}, true);
}

void MonitorRecording::spawn(std::vector<std::string> args, std::vector<std::string> env, bool real_time) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children. A stray copy of the write end would keep
  // the reader from seeing the end of the stream; the copy that dup2 puts on the recorder's stdout
  // does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // Room for seconds of audio: a recorder that writes from its real-time
  // thread loses cycles while it waits for a busy reader.
  (void)::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  // What the recorder says goes to memory of its own, read when asked.
  said_fd_ = ::memfd_create("recorder-said", MFD_CLOEXEC);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The added variables come before the inherited ones, because getenv takes the first match and
  // they must win over a variable of the same name.
  std::vector<std::string> environment = std::move(env);
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  // The pointers are collected only once the environment is complete: a vector that grows moves
  // its strings, and pointers taken earlier would dangle.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (said_fd_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, said_fd_, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // Starting as a failure sends a recorder without real time to the plain spawn below, the same
  // one that follows a refused real-time start.
  int rc = -1;
  if (real_time) {
    // Real time is asked for as the recorder starts; where it is refused
    // (no permission, or a container without the capability) the spawn
    // fails at once and the recorder starts again at normal priority.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sched_param param{};
    param.sched_priority = 20;
    posix_spawnattr_setschedpolicy(&attr, SCHED_FIFO);
    posix_spawnattr_setschedparam(&attr, &param);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
  }
  if (rc != 0) rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // With the parent's write end closed next, the recorder's exit ends the stream and the reader's
  // read returns 0.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    // No reader was started, so this is what tells a waiting caller that nothing will come.
    ended_.store(true);
    return;
  }
  pid_ = pid;
  fd_ = pipe_fds[0];
  marks_.reserve(1 << 14);
  reader_ = std::thread([this] {
    std::vector<char> pending;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The time is taken before the samples are copied, so that the copying does not make the
      // arrival look later.
      const std::int64_t now = monotonic_nanos();
      pending.insert(pending.end(), buf, buf + n);
      // A read may end inside a frame. With 20 bytes pending and 8 to a stereo frame, 16 are taken
      // as two frames and 4 wait for the next read.
      const std::size_t whole = pending.size() / (2 * sizeof(float)) * (2 * sizeof(float));
      const std::size_t old = samples_.size();
      samples_.resize(old + whole / sizeof(float));
      std::memcpy(samples_.data() + old, pending.data(), whole);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
      marks_.push_back({samples_.size() / 2, now});
      // While the reader runs, the frame count is what others may look at: samples_ and marks_ can
      // move as they grow and are the reader's until stop() has joined it.
      frames_.store(samples_.size() / 2, std::memory_order_release);
    }
    // The recorder ended: of itself, or stopped.
    ended_.store(true, std::memory_order_release);
  });
}

MonitorRecording::~MonitorRecording() {
  (void)stop();
  if (said_fd_ >= 0) ::close(said_fd_);
}

// Polls every 5 ms until the first frame is in. Frames are looked at first, so a recorder that
// delivered some and then ended still counts as heard.
bool MonitorRecording::hears(std::chrono::steady_clock::time_point until) const {
  while (frames() == 0) {
    if (pid_ <= 0 || ended_.load(std::memory_order_acquire) || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The recorder's stderr shares its file offset with said_fd_, so this reads with pread at an
// offset of its own; moving the shared one would change where the recorder writes next. The
// descriptor is closed only by the destructor, so this also works after stop().
std::string MonitorRecording::said() const {
  if (said_fd_ < 0) return {};
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(said_fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
    // The size is checked after each piece is added, so the text can reach 20480 bytes before it
    // is cut off.
    if (out.size() > 16384) break;
  }
  return out;
}

// The reader keeps draining the pipe while the recorder shuts down, so the recorder cannot hang on
// a full pipe and its last samples are kept. The read end is closed only after the join, since the
// reader uses it until then. A second call finds nothing to end and returns an empty vector.
std::vector<float> MonitorRecording::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return std::move(samples_);
}

// Each arrival gives an estimate: its time less the playing time of the frames between. Delivery
// can only add delay, so the earliest estimate is taken. At 48000 frames a second, for frame
// 48000, a mark of 52800 frames at 2.00 s gives 1.90 s and one of 57600 at 2.05 s gives 1.85 s,
// which wins. Without any marks the result is 0.
std::int64_t MonitorRecording::played_at(std::size_t frame) const {
  // Arrivals of the second after the frame: a recorder that lost frames
  // before it does not shift it.
  constexpr std::size_t kAfter = kMonitorRate;
  const auto per_frame = [](std::size_t frames) {
    return static_cast<std::int64_t>(frames) * 1'000'000'000 / static_cast<std::int64_t>(kMonitorRate);
  };
  std::optional<std::int64_t> best;
  // Marks are in order of their frame totals, so this finds the first read whose total passes the
  // frame, the one that brought it in.
  auto it = std::upper_bound(marks_.begin(), marks_.end(), frame,
                             [](std::size_t f, const Mark& m) { return f < m.frames; });
  for (; it != marks_.end() && it->frames <= frame + kAfter; ++it) {
    const std::int64_t at = it->nanos - per_frame(it->frames - frame);
    if (!best || at < *best) best = at;
  }
  if (best) return *best;
  // After the last arrival: counted on from it.
  if (marks_.empty()) return 0;
  const Mark& last = marks_.back();
  return frame >= last.frames ? last.nanos + per_frame(frame - last.frames) : last.nanos - per_frame(last.frames - frame);
}

// Both ends are estimated separately, so the span need not be exactly as long as its frames take
// to play.
Span MonitorRecording::played_over(std::size_t first, std::size_t frames) const {
  return {played_at(first), played_at(first + frames)};
}

// The runs count frames from the start of an excerpt that begins at `offset` in the recording:
// with an offset of 4800, a run at 100 is looked up at 4900.
std::vector<Span> MonitorRecording::played_over(const std::vector<SilentRun>& runs, std::size_t offset) const {
  std::vector<Span> spans;
  for (const SilentRun& run : runs) spans.push_back(played_over(offset + run.first_frame, run.frames));
  return spans;
}

// The span ends where `frame` was played and reaches back by the time the missing frames would
// have taken: 480 of them at 48000 a second make 10 ms.
Span MonitorRecording::missed_before(std::size_t frame, std::uint64_t frames) const {
  const std::int64_t at = played_at(frame);
  return {at - static_cast<std::int64_t>(frames * 1'000'000'000 / kMonitorRate), at};
}

// Silence at either end is trimmed off first, so only gaps between sounding frames count, and a
// wholly silent recording has none. A frame is silent when each of its channels is exactly zero.
// In mono, 0 0 1 0 0 0 1 0 with a minimum of 3 gives one run, starting at frame 3 and 3 long.
std::vector<SilentRun> silent_runs_inside(const std::vector<float>& interleaved, std::size_t channels,
                                          std::size_t min_frames) {
  std::vector<SilentRun> runs;
  if (channels == 0) return runs;
  const std::size_t frames = interleaved.size() / channels;
  auto silent = [&](std::size_t f) {
    for (std::size_t c = 0; c < channels; ++c)
      if (interleaved[f * channels + c] != 0.0f) return false;
    return true;
  };
  std::size_t first = 0;
  while (first < frames && silent(first)) ++first;
  std::size_t end = frames;
  while (end > first && silent(end - 1)) --end;
  std::size_t f = first;
  while (f < end) {
    if (!silent(f)) {
      ++f;
      continue;
    }
    const std::size_t start = f;
    while (f < end && silent(f)) ++f;
    if (f - start >= min_frames) runs.push_back({start, f - start});
  }
  return runs;
}

namespace {
std::string server_script() { return std::string(TAVRINO_SOURCE_DIR) + "/scripts/audio-test-server.sh"; }
} // namespace

// The process id in the directory's name keeps test processes that pass the same directory from
// sharing a server.
PrivateSoundServer::PrivateSoundServer(std::string dir, ServerKind kind)
    : dir_(std::move(dir) + "." + std::to_string(::getpid())), kind_(kind) {}

PrivateSoundServer::~PrivateSoundServer() { stop(); }

// Success is judged by the script's output: without an address in it there is no server to return.
// Everything after the prefix is taken as the address, less the line ends.
std::optional<std::string> PrivateSoundServer::start() {
  const std::string out = run_command("'" + server_script() + "' start '" + dir_ + "' " +
                                      (kind_ == ServerKind::PipeWire ? "pipewire" : "pulseaudio") + " 2>/dev/null");
  const std::string prefix = "PULSE_SERVER=";
  const auto at = out.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  std::string address = out.substr(at + prefix.size());
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  return address;
}

void PrivateSoundServer::stop() { (void)run_command("'" + server_script() + "' stop '" + dir_ + "' 2>/dev/null"); }

namespace {
pid_t script_pid(const std::string& dir, bool interface) {
  const std::string out =
      run_command("'" + server_script() + "' pid '" + dir + "'" + (interface ? " pulse" : "") + " 2>/dev/null");
  const long value = std::strtol(out.c_str(), nullptr, 10);
  // Empty or non-numeric output parses as 0 and becomes -1, so that callers can test for a
  // positive id.
  return value > 0 ? static_cast<pid_t>(value) : -1;
}
} // namespace

pid_t PrivateSoundServer::pid(bool interface) const { return script_pid(dir_, interface); }

pid_t sound_server_pid(const std::string& address, bool interface) {
  // unix:DIR/native for PulseAudio, unix:DIR/runtime/pulse/native for PipeWire.
  std::string dir = address.starts_with("unix:") ? address.substr(5) : address;
  // The order matters: unix:/t/a/runtime/pulse/native first loses /native and then /runtime/pulse,
  // leaving /t/a, while unix:/t/a/native loses only the first.
  for (const std::string tail : {"/native", "/runtime/pulse"}) {
    if (dir.ends_with(tail)) dir.resize(dir.size() - tail.size());
  }
  return script_pid(dir, interface);
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> threads;
  if (pid <= 0) return threads;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    // The entries "." and ".." parse as 0 and are dropped here.
    if (tid > 0) threads.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  return threads;
}

std::vector<pid_t> real_time_threads(pid_t pid) {
  std::vector<pid_t> found;
  for (const pid_t tid : threads_of(pid)) {
    // Servers ask for their policy to be reset in what they fork.
    const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    // A thread that ended since it was listed gives -1, which matches neither policy, so it is
    // left out.
    if (policy == SCHED_FIFO || policy == SCHED_RR) found.push_back(tid);
  }
  return found;
}

bool runs_in_real_time(pid_t pid) { return !real_time_threads(pid).empty(); }

CpuLoad::CpuLoad(std::chrono::seconds limit, unsigned threads, int nice) {
  // One thread a core this process may run on: the machine's count would
  // put several on each core of a process held to a few of them.
  if (threads == 0) threads = static_cast<unsigned>(cores_of({::getpid()}).size());
  // Reached when no cores could be read; hardware_concurrency may itself return 0, hence the last
  // fallback to one thread.
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The load is there once every busy thread runs at its niceness: a watch
  // that looks at the threads after the constructor returns sees them as
  // the load they are.
  std::latch lowered(static_cast<std::ptrdiff_t>(threads));
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this, until, nice, &lowered] {
      // On Linux a thread id here changes the niceness of that thread alone, so the rest of the
      // test keeps its priority.
      if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      // The latch lives on the constructor's stack, so a worker must not touch it after this line.
      lowered.count_down();
      // Volatile keeps the compiler from dropping a loop whose result nobody uses.
      volatile std::uint64_t sink = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 100000; ++k) sink = sink * 6364136223846793005ull + 1442695040888963407ull;
        // The clock and the stop flag are looked at once per batch of 100000 steps, which keeps
        // the thread computing; it can run up to a batch past either.
        if (std::chrono::steady_clock::now() > until) break;
      }
    });
  }
  lowered.wait();
}

CpuLoad::~CpuLoad() { stop(); }

// Can be called again, as the destructor does: threads already joined are skipped.
void CpuLoad::stop() {
  stop_.store(true);
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

} // namespace test_support
