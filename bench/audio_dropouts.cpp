// Dropouts of the live output per minute, on a test server's null sink
// (scripts/audio-test-server.sh): PulseAudio (PULSE_SERVER names it) or a
// PipeWire session (TAVRINO_PIPEWIRE_SERVER names its PulseAudio address).
// A looped four-chord progression (96 BPM, strum, 512-frame buffer) plays
// for 30 s (TAVRINO_DROPOUT_SECONDS sets another length) while the sink is
// recorded (PipeWire's by a recorder of its own), on an idle machine and
// with a busy thread on every core. Each run of exact zeros inside the
// music is a dropout. Two paths on PulseAudio: PortAudio through ALSA's
// pulse plugin, and the native PulseAudio stream; the native one on
// PipeWire. Counters: dropouts_per_min, silent_pct, longest_ms, counted
// (underruns the output counted), new_streams (playback streams the server
// saw created). A figure, not a timing: run it with
//   tavrino_bench --benchmark_filter=LiveOutputDropouts
// bench-deps: tavrino-engine audio-device-core test-support
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tavrino-engine/tests/audio/audio_fixture.hpp"
#include "audio/device/portaudio.hpp"
#include "audio/device/pulse.hpp"
#include "engine/infra/audio/session/engine.hpp"
#include "engine/infra/audio/session/worker.hpp"
#include "test_support/sink_monitor.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
// Counts the playback streams the server creates while it lives.
class StreamEvents {
public:
  explicit StreamEvents(const std::string& server) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char pactl[] = "pactl";
    std::string named = "--server=" + server;
    char subscribe[] = "subscribe";
    char* argv[] = {pactl, named.data(), subscribe, nullptr};
    if (posix_spawnp(&pid_, "pactl", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::string line;
      char c;
      while (::read(fd_, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        if (line.find("'new' on sink-input") != std::string::npos) ++created_;
        line.clear();
      }
    });
  }
  ~StreamEvents() { (void)stop(); }
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return created_;
  }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int created_ = 0;
  std::thread reader_;
};

void BM_LiveOutputDropouts(benchmark::State& state) {
  const bool native = state.range(0) == 1;
  const bool loaded = state.range(1) == 1;
  const auto kind = state.range(2) == 1 ? test_support::ServerKind::PipeWire : test_support::ServerKind::PulseAudio;
  const auto server = test_support::test_server(kind);
  if (!server) {
    state.SkipWithError("no test server of that kind is named");
    return;
  }
  const char* seconds = std::getenv("TAVRINO_DROPOUT_SECONDS");
  const auto played = std::chrono::seconds(seconds ? std::atoi(seconds) : 30);
  for (auto _ : state) {
    engine::audio::WorkerServices services = engine::audio::system_worker_services();
    services.opener = engine::audio::output_opener(native ? audio::pulse_backend(*server) : audio::portaudio_backend());
    auto session = engine::audio::AudioSession::start(std::move(services));
    std::optional<test_support::CpuLoad> load;
    if (loaded) load.emplace(played + 20s);
    StreamEvents streams(*server);
    std::optional<test_support::MonitorRecording> recording;
    if (kind == test_support::ServerKind::PipeWire) {
      recording.emplace(test_support::MonitorRecording::PipeWire{test_support::pipewire_socket(*server)});
    } else {
      recording.emplace("tavrino_null.monitor", *server);
    }
    // The sink is heard before anything plays.
    const auto heard = std::chrono::steady_clock::now() + 10s;
    while (recording->frames() == 0 && std::chrono::steady_clock::now() < heard) std::this_thread::sleep_for(5ms);
    if (!session->audition(engine::audio::testing::four_chords(), true, engine::audio::PlayStyle::Strum, 1)) {
      state.SkipWithError("the audition was refused");
      return;
    }
    const std::size_t from = recording->frames();
    const auto deadline = std::chrono::steady_clock::now() + played + 20s;
    while (recording->frames() < from + test_support::kMonitorRate * static_cast<std::size_t>(played.count()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const auto status = session->status();
    session->stop_playback();
    session.reset();
    if (load) load->stop();
    const int created = streams.stop();
    const auto samples = recording->stop();
    const auto gaps = test_support::silent_runs_inside(samples, 2, 4);
    std::size_t silent = 0, longest = 0;
    for (const auto& g : gaps) {
      silent += g.frames;
      if (g.frames > longest) longest = g.frames;
    }
    const double minutes = static_cast<double>(samples.size() / 2) / test_support::kMonitorRate / 60.0;
    state.counters["dropouts_per_min"] = minutes > 0 ? static_cast<double>(gaps.size()) / minutes : 0.0;
    state.counters["silent_pct"] = samples.empty() ? 0.0 : 100.0 * static_cast<double>(silent) / (samples.size() / 2);
    state.counters["longest_ms"] = 1000.0 * static_cast<double>(longest) / test_support::kMonitorRate;
    state.counters["counted"] = static_cast<double>(status.dropouts);
    state.counters["new_streams"] = created;
    state.SetLabel(status.last_error ? *status.last_error : status.output_description);
  }
}
BENCHMARK(BM_LiveOutputDropouts)
    ->ArgNames({"native", "load", "pipewire"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
