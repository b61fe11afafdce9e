// An open output with nothing to play, as the sound server sees it: once an
// audition has ended the session keeps the output open with its stream
// corked, and the next audition uncorks the same stream and sounds. Run on
// each test server that is up (PulseAudio, and PipeWire behind its
// PulseAudio interface).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../audio_fixture.hpp"
#include "audio/device/pulse.hpp"
#include "audio/device/queue.hpp"
#include "engine/infra/audio/session/engine.hpp"
#include "engine/infra/audio/session/worker.hpp"
#include "session_fakes.hpp"
#include "test_support/sink_monitor.hpp"

extern char** environ;

namespace engine::audio {
namespace {

using testing::Waiter;
using namespace std::chrono_literals;

// A bound for a hang, not for a slow machine.
constexpr auto kHang = 2min;

// What a slow machine may add to a wait whose end the session's own timing
// fixes, pactl's polling included.
constexpr std::chrono::milliseconds kIdleOutputMargin = 5s;

// How long after the status says nothing plays the stream is corked: the
// worker suspends the output once it has rendered silence for all it queues
// (a queue grows to at most max_queue_frames, a tenth of a second) and
// kSilenceBeforeSuspend more, seen in its next pass (receive_timeout).
std::chrono::milliseconds idle_output_cork_due(const WorkerServices& services) {
  constexpr std::uint32_t rate = 48000;
  return std::chrono::milliseconds(1000 * ::audio::max_queue_frames(rate) / rate) + kSilenceBeforeSuspend +
         std::chrono::ceil<std::chrono::milliseconds>(services.receive_timeout);
}

// What `pactl` prints, run without a shell: the address goes in as one
// argument, and the C locale keeps the field names in English.
std::optional<std::string> pactl_output(const std::string& server, std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  args.insert(args.begin(), {"pactl", "--server=" + server});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment{"LC_ALL=C"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The program's playback stream as the server lists it.
struct SinkInput {
  std::uint32_t index = 0;
  bool corked = false;
};

// The sink inputs of the program's client, from `pactl list sink-inputs`.
std::vector<SinkInput> program_streams(const std::string& server) {
  std::vector<SinkInput> found;
  const auto listed = pactl_output(server, {"list", "sink-inputs"});
  if (!listed) return found;
  constexpr std::string_view kHead = "Sink Input #";
  std::string_view rest = *listed;
  for (std::size_t at = rest.find(kHead); at != std::string_view::npos;) {
    const std::size_t next = rest.find(kHead, at + kHead.size());
    const std::string_view block = rest.substr(at, next == std::string_view::npos ? next : next - at);
    if (block.find("application.name = \"Tavrino\"") != std::string_view::npos) {
      SinkInput input;
      input.index = static_cast<std::uint32_t>(std::stoul(std::string(block.substr(kHead.size()))));
      input.corked = block.find("Corked: yes") != std::string_view::npos;
      found.push_back(input);
    }
    at = next;
  }
  return found;
}

// Polls the server until its one stream of the program is in the state
// asked for; that stream, or none after `limit`.
std::optional<SinkInput> await_stream(const std::string& server, bool corked, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto streams = program_streams(server);
    if (streams.size() == 1 && streams.front().corked == corked) return streams.front();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Auditions the first chord on its own and waits until it plays.
void start_audition(AudioSession& session, Waiter& waiter) {
  ASSERT_TRUE(session.audition(testing::four_chords(), false, PlayStyle::Strum, 0));
  ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing || s.last_error.has_value(); }));
  ASSERT_FALSE(session.status().last_error) << session.status().last_error.value_or("");
}

void check_idle_output(test_support::ServerKind kind) {
  const auto server = test_support::test_server(kind);
  if (!server) GTEST_SKIP() << test_support::server_name(kind) << " test server not running";
  WorkerServices services = system_worker_services();
  services.opener = output_opener(::audio::pulse_backend(*server));
  const auto cork_due = idle_output_cork_due(services);
  std::optional<Waiter> waiting;
  auto session = AudioSession::start(std::move(services));
  Waiter& waiter = waiting.emplace(*session);

  ASSERT_NO_FATAL_FAILURE(start_audition(*session, waiter));
  ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return !s.playing; }));
  // Nothing plays now: the stream stays, corked.
  const auto corked = await_stream(*server, true, cork_due + kIdleOutputMargin);
  ASSERT_TRUE(corked) << "the program's stream was not corked within " << (cork_due + kIdleOutputMargin).count()
                      << " ms of the audition's end (due after " << cork_due.count()
                      << " ms, with a slow machine's margin)";
  EXPECT_TRUE(session->status().output_open);

  test_support::MonitorRecording recording("tavrino_null.monitor", *server);
  ASSERT_TRUE(recording.hears(test_support::wait_end(kHang))) << "the recorder got nothing: " << recording.said();
  const std::size_t from = recording.frames();

  ASSERT_NO_FATAL_FAILURE(start_audition(*session, waiter));
  // The same stream plays again: the output was not opened anew. The server
  // confirmed the uncork before the status said it plays.
  const auto playing = await_stream(*server, false, kIdleOutputMargin);
  ASSERT_TRUE(playing) << "the program's stream was not uncorked within " << kIdleOutputMargin.count()
                       << " ms of the audition's start";
  EXPECT_EQ(playing->index, corked->index);
  const auto heard_by = test_support::wait_end(kHang);
  while (recording.frames() < from + test_support::kMonitorRate && std::chrono::steady_clock::now() < heard_by)
    std::this_thread::sleep_for(10ms);
  session->stop_playback();
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return !s.playing; }));
  const std::vector<float> samples = recording.stop();
  session.reset();
  float peak = 0.0f;
  for (std::size_t i = from * 2; i < samples.size(); ++i) peak = std::max(peak, std::abs(samples[i]));
  EXPECT_GT(peak, 0.01f) << "the second audition was not heard";
}

TEST(PulseNullIdleOutput, AnEndedAuditionLeavesTheStreamCorkedAndTheNextAuditionSoundsThroughIt) {
  check_idle_output(test_support::ServerKind::PulseAudio);
}

TEST(PulseNullIdleOutput, ThroughPipeWireAnEndedAuditionLeavesTheStreamCorkedAndTheNextAuditionSounds) {
  check_idle_output(test_support::ServerKind::PipeWire);
}

} // namespace
} // namespace engine::audio
