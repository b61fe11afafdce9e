// The live output end to end on the PulseAudio test server's null sink: a
// looped progression plays for ten seconds while the sink's monitor is
// recorded; every run of exact zeros inside the music is audio that never
// reached the sink. PulseNullUnderLoad runs alone (CMake gives it
// RUN_SERIAL): it loads every core itself, for a bounded time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "../audio_fixture.hpp"
#include "audio/device/pulse.hpp"
#include "engine/infra/audio/session/engine.hpp"
#include "engine/infra/audio/session/engine_stage.hpp"
#include "session_fakes.hpp"
#include "test_support/deadline.hpp"
#include "test_support/sink_monitor.hpp"
#include "test_support/gap_claims.hpp"
#include "test_support/stall_watch.hpp"

namespace engine::audio {
namespace {

using testing::Waiter;
using namespace std::chrono_literals;

#define SKIP_WITHOUT_PULSE() \
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PulseAudio test server not running"

constexpr std::size_t kBufferFrames = 512;
constexpr auto kPlayed = 10s;

// Four chords of four beats at 96 BPM, strummed: one pass is ten seconds,
// and the strings never fall silent.
struct Played {
  std::vector<test_support::SilentRun> gaps;
  // When each gap played, on the monotonic clock.
  std::vector<test_support::Span> gap_played;
  std::uint64_t counted = 0;
  std::string description;
  // The stalls of the audio's cores while it played (see
  // test_support::StallWatch).
  std::vector<test_support::Stall> stalls;
  std::string watch;
};

// Plays the loop through the system's output until the monitor holds
// `kPlayed` of it, then stops; bounded by the waits below.
Played play_loop() {
  Played played;
  std::optional<Waiter> waiting;
  auto session = AudioSession::start(system_worker_services());
  Waiter& waiter = waiting.emplace(*session);
  test_support::MonitorRecording recording;
  EXPECT_TRUE(recording.hears(test_support::wait_end(Waiter::kHangLimit))) << "the recorder did not start: " << recording.said();
  test_support::StallWatch stalls(
      test_support::audio_threads(test_support::test_server(test_support::ServerKind::PulseAudio), {recording.pid()}));
  EXPECT_TRUE(session->audition(testing::four_chords(), true, PlayStyle::Strum, 1));
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing || s.last_error.has_value(); }));
  const SessionStatus opened = session->status();
  EXPECT_FALSE(opened.last_error) << opened.last_error.value_or("");
  played.description = opened.output_description;
  const std::size_t from = recording.frames();
  const auto deadline = test_support::wait_end(kPlayed + Waiter::kHangLimit);
  while (recording.frames() < from + test_support::kMonitorRate * kPlayed.count() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The worker polls the output at least every 20 ms; one more wake after
  // the recording is long enough carries the final count.
  const std::size_t wakes = waiter.wakes();
  (void)waiter.woken_after(wakes);
  played.counted = session->status().dropouts;
  EXPECT_TRUE(session->status().playing);
  session->stop_playback();
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return !s.playing; }));
  // Let the loop's last buffers reach the monitor before it stops.
  const std::size_t stopped_at = recording.frames();
  const auto settle = test_support::wait_end(Waiter::kHangLimit);
  while (recording.frames() < stopped_at + 4800 && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(10ms);
  session.reset();
  stalls.stop();
  played.stalls = stalls.stalls();
  played.watch = stalls.describe();
  played.gaps = test_support::silent_runs_inside(recording.stop(), 2, 4);
  played.gap_played = recording.played_over(played.gaps);
  for (const auto& g : played.gaps) {
    std::cout << "gap at frame " << g.first_frame << ": " << g.frames << " frames\n";
  }
  std::cout << played.description << "; underruns counted: " << played.counted << "; " << played.watch << "\n";
  return played;
}

// Each gap within `claim` frames, or excused by a stall of the audio's
// cores that overlapped it (no longer than the claim, that stall and the
// buffer it fell in); what was excused goes beside the longest stall. Each
// gap is counted: exactly, unless a stall overlapped one (see
// test_support::StallExcuses::count_bounds).
void expect_gaps_within(const Played& played, std::uint64_t claim) {
  test_support::StallExcuses excuses(played.stalls, test_support::kMonitorRate, kBufferFrames);
  test_support::expect_counted(excuses, played.gap_played, played.counted, test_support::StallExcuses::Accounts::Placed);
  test_support::expect_gaps_within(excuses, played.gaps, played.gap_played, claim, played.watch);
}

// No gap at all: a gap is excused only by a stall of the cores carrying the
// audio that overlapped it (no priority a program can take plays through
// one), and is then no longer than that stall and the buffer it fell in.
TEST(PulseNullLiveOutput, ALoopedProgressionPlaysTenSecondsWithoutAGapAtTheSinksOwnRate) {
  SKIP_WITHOUT_PULSE();
  const Played played = play_loop();
  EXPECT_EQ(played.description, "Null Output \u00B7 48000 Hz \u00B7 512 frames");
  expect_gaps_within(played, 0);
}

TEST(PulseNullUnderLoad, EveryCoreBusyCostsNoGapLongerThanOneBufferAndEachIsCounted) {
  SKIP_WITHOUT_PULSE();
  // Every core busy with threads at niceness 10, as a background build
  // runs. At niceness 0 a gap of two buffers showed now and then: the sound
  // server's request thread is not a real-time one and shares the cores
  // with them, however early our callback renders.
  // Beyond the buffer, a gap is excused only by a stall that overlapped it
  // (on a kernel that does not preempt itself, a neighbour's forks and
  // exits stop every thread for up to 100 ms).
  test_support::CpuLoad load(45s, 0, 10);
  std::cout << "busy threads: " << load.threads() << "\n";
  const Played played = play_loop();
  load.stop();
  expect_gaps_within(played, kBufferFrames);
}

// A server of the test's own ends under a playing loop: playback ends with
// the words for a server that does not answer, the device's text after
// them, in the status line and a notice; once the server is back the next
// audition plays.
TEST(PulseNullLiveOutput, EndingTheServerEndsPlaybackAndTheNextAuditionPlaysOnceItIsBack) {
  SKIP_WITHOUT_PULSE();
  test_support::PrivateSoundServer server(::testing::TempDir() + "tavrino-session-pulse");
  const auto address = server.start();
  if (!address) GTEST_SKIP() << "a private PulseAudio server did not start";
  WorkerServices services = system_worker_services();
  services.opener = output_opener(::audio::pulse_backend(*address));
  std::optional<Waiter> waiting;
  auto session = AudioSession::start(std::move(services));
  Waiter& waiter = waiting.emplace(*session);
  ASSERT_TRUE(session->audition(testing::four_chords(), true, PlayStyle::Strum, 1));
  ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing || s.last_error.has_value(); }));
  ASSERT_TRUE(session->status().playing) << session->status().last_error.value_or("");
  server.stop();
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return s.last_error.has_value() && !s.playing; }));
  const std::string lost =
      std::string(kServerSilent) + " (Connection refused; audio output device is no longer available)";
  EXPECT_EQ(session->status().last_error, lost);
  EXPECT_EQ(session->status().notice, lost);
  EXPECT_EQ(session->status().notices, 1u);
  EXPECT_FALSE(session->status().output_open);
  ASSERT_EQ(server.start(), address);
  ASSERT_TRUE(session->audition(testing::four_chords(), true, PlayStyle::Strum, 0));
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing && !s.last_error.has_value(); }));
  session->stop_playback();
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return !s.playing; }));
  session.reset();
}

// Opens the session's outputs on the system's device with a construction of
// the test's choosing, as the session's own opener does with the default.
class LiveBuildOpener final : public OutputOpener {
public:
  explicit LiveBuildOpener(session_output::OutputBuild build) : build_(std::move(build)) {}
  std::expected<std::unique_ptr<::audio::RunningOutput>, std::string> open(const SessionOutputPlan& plan) override {
    auto started = session_output::start_output(::audio::system_backend(), plan, build_);
    if (!started) return std::unexpected(::audio::display_text(started.error()));
    return std::make_unique<::audio::DesktopOutput>(std::move(*started));
  }

private:
  session_output::OutputBuild build_;
};

// Auditions the first chord once and records the sink until a second of it
// has played; the largest sample heard, or the session's error.
std::expected<float, std::string> audition_heard(std::unique_ptr<OutputOpener> opener) {
  WorkerServices services = system_worker_services();
  if (opener) services.opener = std::move(opener);
  std::optional<Waiter> waiting;
  auto session = AudioSession::start(std::move(services));
  Waiter& waiter = waiting.emplace(*session);
  test_support::MonitorRecording recording;
  EXPECT_TRUE(recording.started());
  EXPECT_TRUE(session->audition(testing::four_chords(), false, PlayStyle::Strum, 0));
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing || s.last_error.has_value(); }));
  if (const auto error = session->status().last_error) {
    session.reset();
    (void)recording.stop();
    return std::unexpected(*error);
  }
  const std::size_t from = recording.frames();
  const auto deadline = test_support::wait_end(Waiter::kHangLimit);
  while (recording.frames() < from + test_support::kMonitorRate && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  session->stop_playback();
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return !s.playing; }));
  session.reset();
  float peak = 0.0f;
  for (const float sample : recording.stop()) peak = std::max(peak, std::abs(sample));
  return peak;
}

// The session's own opener builds the budgeted engine; through a scene the
// same instrument set plays alike. Against a resolver the guitar strings,
// which have no admitted storage layout, are refused with the build's text.
TEST(PulseNullLiveOutput, AnAuditionPlaysThroughEveryConstructionTheSessionsOptionsAllow) {
  SKIP_WITHOUT_PULSE();
  const auto budgeted = audition_heard(nullptr);
  ASSERT_TRUE(budgeted) << budgeted.error();
  EXPECT_GT(*budgeted, 0.01f);
  const auto scene = audition_heard(std::make_unique<LiveBuildOpener>(session_output::OutputBuild{std::nullopt, true}));
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_GT(*scene, 0.01f);
  const dsp::ResourcePool pool({1u << 30, 1u << 20});
  for (const bool through_scene : {false, true}) {
    const auto resolved =
        audition_heard(std::make_unique<LiveBuildOpener>(session_output::OutputBuild{pool, through_scene}));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "invalid input: this instrument has no admitted synthesis storage layout");
  }
  EXPECT_EQ(pool.references(), 1u);
}

} // namespace
} // namespace engine::audio
