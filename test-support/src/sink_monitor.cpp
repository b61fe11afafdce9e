#include "test_support/sink_monitor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/command.hpp"

extern char** environ;

namespace test_support {

const char* server_name(ServerKind kind) noexcept { return kind == ServerKind::PipeWire ? "PipeWire" : "PulseAudio"; }

std::optional<std::string> test_server(ServerKind kind) {
  const char* address = std::getenv(kind == ServerKind::PipeWire ? "TAVRINO_PIPEWIRE_SERVER" : "PULSE_SERVER");
  if (!address || !address[0]) return std::nullopt;
  return std::string(address);
}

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
  spawn(std::move(args), {});
}

MonitorRecording::MonitorRecording(PipeWire native) {
  const std::string runtime = native.socket.substr(0, native.socket.rfind('/'));
  // The recorder is a node of the graph like the stream it records: it runs
  // in real time where this user may ask for it, so that a busy machine does
  // not make it lose cycles; elsewhere it records at normal priority.
  std::vector<std::string> args = {"pw-record", "--remote", native.socket, "--target", native.sink, "-P",
                                   "{ stream.capture.sink = true }", "--rate", "48000", "--channels", "2",
                                   "--format", "f32", "--latency", "20ms", "-"};
  ::rlimit realtime{};
  if (::geteuid() == 0 || (::getrlimit(RLIMIT_RTPRIO, &realtime) == 0 && realtime.rlim_cur >= 20))
    args.insert(args.begin(), {"chrt", "-f", "20"});
  spawn(std::move(args), {"PIPEWIRE_RUNTIME_DIR=" + runtime});
}

void MonitorRecording::spawn(std::vector<std::string> args, std::vector<std::string> env) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  // Room for seconds of audio: a recorder that writes from its real-time
  // thread loses cycles while it waits for a busy reader.
  (void)::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = std::move(env);
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  fd_ = pipe_fds[0];
  reader_ = std::thread([this] {
    std::vector<char> pending;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.insert(pending.end(), buf, buf + n);
      const std::size_t whole = pending.size() / (2 * sizeof(float)) * (2 * sizeof(float));
      const std::size_t old = samples_.size();
      samples_.resize(old + whole / sizeof(float));
      std::memcpy(samples_.data() + old, pending.data(), whole);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
      frames_.store(samples_.size() / 2, std::memory_order_release);
    }
  });
}

MonitorRecording::~MonitorRecording() { (void)stop(); }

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

PrivateSoundServer::PrivateSoundServer(std::string dir, ServerKind kind)
    : dir_(std::move(dir) + "." + std::to_string(::getpid())), kind_(kind) {}

PrivateSoundServer::~PrivateSoundServer() { stop(); }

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
  return value > 0 ? static_cast<pid_t>(value) : -1;
}
} // namespace

pid_t PrivateSoundServer::pid(bool interface) const { return script_pid(dir_, interface); }

pid_t sound_server_pid(const std::string& address, bool interface) {
  // unix:DIR/native for PulseAudio, unix:DIR/runtime/pulse/native for PipeWire.
  std::string dir = address.starts_with("unix:") ? address.substr(5) : address;
  for (const std::string tail : {"/native", "/runtime/pulse"}) {
    if (dir.ends_with(tail)) dir.resize(dir.size() - tail.size());
  }
  return script_pid(dir, interface);
}

CpuLoad::CpuLoad(std::chrono::seconds limit, unsigned threads, int nice) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this, until, nice] {
      if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      volatile std::uint64_t sink = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 100000; ++k) sink = sink * 6364136223846793005ull + 1442695040888963407ull;
        if (std::chrono::steady_clock::now() > until) break;
      }
    });
  }
}

CpuLoad::~CpuLoad() { stop(); }

void CpuLoad::stop() {
  stop_.store(true);
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

} // namespace test_support
