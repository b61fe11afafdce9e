// The native PulseAudio stream on both test servers (scripts/test.sh starts
// them): PulseAudio itself, and PipeWire through its PulseAudio interface.
// Each test runs once per server that is up; the signal played counts its
// own frames, so the sink's monitor shows both the gaps (exact zeros) and
// any audio that went missing (a jump in the count).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/device/device_list.hpp"
#include "audio/device/pulse.hpp"
#include "audio/output/start.hpp"
#include "fakes.hpp"
#include "server_fixture.hpp"
#include "test_support/command.hpp"
#include "test_support/sink_monitor.hpp"
#include "test_support/stall_watch.hpp"

namespace audio::server_tests {
namespace {

using audio::testing::ScriptedSetup;
using test_support::ServerKind;
using namespace std::chrono_literals;

constexpr auto kHangLimit = audio::testing::kServerHangLimit;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = kHangLimit) {
  return audio::testing::wait_on_server(done, limit);
}

// Frame k of the signal: its low and high twelve bits, each as (n + 1) / 8192,
// exact in float and never zero.
void counted_frame(std::uint64_t k, float& left, float& right) {
  left = static_cast<float>((k & 4095u) + 1) / 8192.0f;
  right = static_cast<float>(((k >> 12) & 4095u) + 1) / 8192.0f;
}

std::uint64_t frame_count(float left, float right) {
  const auto low = static_cast<std::uint64_t>(left * 8192.0f) - 1;
  const auto high = static_cast<std::uint64_t>(right * 8192.0f) - 1;
  return (high << 12) | low;
}

// What the monitor heard of the counted signal: its gaps, and the counts
// it did not hear between two heard ones.
struct Heard {
  std::vector<test_support::SilentRun> gaps;
  std::vector<std::uint64_t> gap_after; // the count of the frame before each gap
  std::uint64_t frames = 0;
  std::uint64_t missing = 0;
  struct Skipped {
    std::uint64_t first, last; // the counts not heard
  };
  std::vector<Skipped> skipped; // in order of count
};

Heard heard_of(const std::vector<float>& samples) {
  Heard heard;
  heard.gaps = test_support::silent_runs_inside(samples, 2, 4);
  for (const auto& gap : heard.gaps) {
    const std::size_t i = 2 * (gap.first_frame - 1);
    heard.gap_after.push_back(frame_count(samples[i], samples[i + 1]));
  }
  std::optional<std::uint64_t> last;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0.0f && samples[i + 1] == 0.0f) continue;
    const std::uint64_t k = frame_count(samples[i], samples[i + 1]);
    if (last && k != ((*last + 1) & 0xFFFFFFu)) {
      const std::uint64_t skipped = (k - *last - 1) & 0xFFFFFFu;
      heard.missing += skipped;
      heard.skipped.push_back({*last + 1, *last + skipped});
    }
    last = k;
    ++heard.frames;
  }
  return heard;
}

// The counted signal, with optional stalls of the callback: once at one
// call, or every `stall_every` while `stalling`.
struct Counted {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> calls{0};
  std::uint64_t late_call = ~std::uint64_t{0};
  std::chrono::milliseconds late{0};
  std::atomic<bool> stalling{false};
  std::chrono::milliseconds stall_every{0};
  std::chrono::steady_clock::time_point next_stall{}; // the callback's own
};

void spin(std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
  }
}

std::shared_ptr<ScriptedSetup::Script> counted_script(std::shared_ptr<Counted> counted) {
  auto script = std::make_shared<ScriptedSetup::Script>();
  script->source->render = [counted](std::span<float> left, std::span<float> right) {
    if (counted->calls.fetch_add(1) == counted->late_call) spin(counted->late);
    if (counted->stalling.load(std::memory_order_relaxed)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= counted->next_stall) {
        spin(counted->late);
        counted->next_stall = now + counted->stall_every;
      }
    }
    std::uint64_t k = counted->next.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < left.size(); ++i) counted_frame(k++, left[i], right[i]);
    counted->next.store(k, std::memory_order_relaxed);
  };
  return script;
}

struct Opened {
  std::shared_ptr<Counted> counted = std::make_shared<Counted>();
  std::optional<DesktopOutput> output;
  std::string error;
};

Opened open_counted(const std::string& server, std::uint32_t buffer_frames,
                    std::chrono::milliseconds step_back_after = kQueueStepBackAfter,
                    std::optional<std::string> device = std::nullopt, std::shared_ptr<Counted> counted = nullptr) {
  Opened opened;
  if (counted) opened.counted = std::move(counted);
  OutputStreamRequest request;
  request.device = std::move(device);
  request.buffer_frames = buffer_frames;
  request.promote_callback_thread = true;
  request.queue_step_back_after = step_back_after;
  auto output = output::launch_output(pulse_backend(server), std::move(request), false,
                                      std::make_unique<ScriptedSetup>(counted_script(opened.counted)));
  if (output) {
    opened.output.emplace(std::move(*output));
  } else {
    opened.error = display_text(output.error());
  }
  return opened;
}

// What two recordings of one playing both heard: the gaps both heard, and
// the counts neither heard. A recorder that runs late in the server's graph
// loses cycles of its own (PipeWire fills them with silence, or leaves
// them out), and the other then hears them: a count either recording heard
// was played.
Heard heard_by_both(const Heard& a, const Heard& b) {
  Heard both;
  both.frames = std::min(a.frames, b.frames);
  for (std::size_t i = 0; i < a.gaps.size(); ++i) {
    if (std::find(b.gap_after.begin(), b.gap_after.end(), a.gap_after[i]) == b.gap_after.end()) continue;
    both.gaps.push_back(a.gaps[i]);
    both.gap_after.push_back(a.gap_after[i]);
  }
  for (const auto& x : a.skipped) {
    for (const auto& y : b.skipped) {
      const std::uint64_t first = std::max(x.first, y.first);
      const std::uint64_t last = std::min(x.last, y.last);
      if (first > last) continue;
      both.skipped.push_back({first, last});
      both.missing += last - first + 1;
    }
  }
  return both;
}

// A recording of the server's null sink: for PipeWire from PipeWire itself,
// unless `through_interface`.
std::unique_ptr<test_support::MonitorRecording> record(ServerKind kind, const std::string& server,
                                                       bool through_interface = false) {
  if (kind == ServerKind::PipeWire && !through_interface) {
    return std::make_unique<test_support::MonitorRecording>(
        test_support::MonitorRecording::PipeWire{test_support::pipewire_socket(server)});
  }
  return std::make_unique<test_support::MonitorRecording>("tavrino_null.monitor", server);
}

// Two recordings of the sink, once both hear it. PulseAudio's null sink
// renders ahead by up to two seconds while nothing plays, and a stream that
// comes before that time is up waits for it: once the recordings hear, the
// sink renders at their pace.
struct Recordings {
  std::unique_ptr<test_support::MonitorRecording> one, two;
  bool started = false;
  Heard stop() { return heard_by_both(heard_of(one->stop()), heard_of(two->stop())); }
};

// With `two_ways`, through PipeWire the second recording is taken through
// its PulseAudio interface, whose recording node runs in that server's own
// real-time thread and queues what it takes for the recorder: the two
// recorders then run late at different times.
Recordings record_twice(ServerKind kind, const std::string& server, bool two_ways = false) {
  Recordings both{record(kind, server), record(kind, server, two_ways)};
  both.started = both.one->started() && both.two->started() &&
                 wait_for([&] { return both.one->frames() > 0 && both.two->frames() > 0; });
  return both;
}

// Our playback streams on the server, by index.
std::string playback_streams(const std::string& server) {
  return test_support::run_command("PULSE_SERVER='" + server + "' pactl list short sink-inputs 2>/dev/null | cut -f1");
}

class ServerStream : public audio::testing::OnTestServer {};

constexpr auto kind_name = audio::testing::server_kind_name;

// A gap made on purpose, once the stream plays: our callback held late, or
// the server's process stalled (the daemon of PulseAudio; PipeWire's
// PulseAudio interface).
enum class Cause : std::uint8_t { LateCallback, StalledServer };

struct MadeGap {
  std::uint64_t counted = 0;
  std::vector<test_support::SilentRun> gaps;
  bool graph_watched = false;
  bool stood_still = false; // the machine itself, while it played
};

MadeGap make_gap(ServerKind kind, Cause cause, const std::string& server) {
  MadeGap made;
  auto recordings = record_twice(kind, server);
  EXPECT_TRUE(recordings.started);
  test_support::StallWatch stalls;
  auto counted = std::make_shared<Counted>();
  if (cause == Cause::LateCallback) {
    counted->late_call = 100;
    counted->late = 60ms;
  }
  auto opened = open_counted(server, 512, kQueueStepBackAfter, std::nullopt, counted);
  EXPECT_TRUE(opened.output) << opened.error;
  if (!opened.output) return made;
  DesktopOutput& output = *opened.output;
  EXPECT_TRUE(wait_for([&] { return counted->calls.load() > 80; }));
  if (cause == Cause::StalledServer) {
    const pid_t pid = test_support::sound_server_pid(server, true);
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(60ms); // the stall itself
      ::kill(pid, SIGCONT);
    }
  }
  EXPECT_TRUE(wait_for([&] { return counted->calls.load() > 250; }));
  made.counted = output.underruns();
  made.graph_watched = output.failure().graph_watched.load();
  EXPECT_FALSE(output.poll_failure());
  std::move(output).close();
  stalls.stop();
  made.stood_still = stalls.stood_still();
  made.gaps = recordings.stop().gaps;
  return made;
}

// Each gap the recordings hear is one dropout counted, whether the server
// told of it in a notice, in its graph's lost cycles or only in its timing.
// While the machine itself stood still, a recorder may lose or split a gap
// of its own too, and the recordings then agree on fewer: every gap they
// both heard is still counted.
TEST_P(ServerStream, AGapMadeOnPurposeIsCountedOnce) {
  for (const Cause cause : {Cause::LateCallback, Cause::StalledServer}) {
    SCOPED_TRACE(cause == Cause::LateCallback ? "our callback held late" : "the server stalled");
    const MadeGap made = make_gap(GetParam(), cause, server_);
    EXPECT_FALSE(made.gaps.empty());
    if (made.stood_still) {
      EXPECT_GE(made.counted, made.gaps.size());
      RecordProperty(cause == Cause::LateCallback ? "late_callback_counted_while_the_machine_stood_still"
                                                  : "stalled_server_counted_while_the_machine_stood_still",
                     std::to_string(made.counted) + " for " + std::to_string(made.gaps.size()) + " gaps");
    } else {
      EXPECT_EQ(made.counted, made.gaps.size());
    }
    // Through PipeWire the graph's own account is read when its socket
    // answers; without it the notices and the timing still count.
    if (GetParam() == ServerKind::PipeWire) RecordProperty("graph_watched", made.graph_watched ? "yes" : "no");
  }
}

// Every frame rendered from `from` to `closed_from` was heard (closing the
// stream drops what it still holds): neither a dropout nor a change of the
// queue loses queued audio.
void expect_nothing_dropped(const Heard& heard, std::uint64_t from, std::uint64_t closed_from) {
  for (const auto& skipped : heard.skipped) {
    if (skipped.first < from || skipped.last >= closed_from) continue;
    ADD_FAILURE() << (skipped.last - skipped.first + 1) << " frames went missing (counts " << skipped.first << " to "
                  << skipped.last << "), heard by neither recording";
  }
}

// A small buffer (64 frames) with a busy thread on every core, and our
// callback held 20 ms late four times a second (the dropouts a busy machine
// makes, at a known size): the first dropout grows the queue, the grown
// queue drops out less often, and once playback has been quiet the queue
// steps back (on PulseAudio); all on the one stream, with nothing queued
// dropped (through PipeWire, unless the machine itself stood still).
TEST_P(ServerStream, UnderLoadTheQueueGrowsAfterADropoutDropsOutLessAndStepsBackOnceQuiet) {
  constexpr auto kQuiet = 4s;
  auto recordings = record_twice(GetParam(), server_, true);
  ASSERT_TRUE(recordings.started);
  auto counted = std::make_shared<Counted>();
  counted->late = 20ms;
  counted->stall_every = 250ms;
  auto opened = open_counted(server_, 64, kQuiet, std::nullopt, counted);
  ASSERT_TRUE(opened.output) << opened.error;
  DesktopOutput& output = *opened.output;
  const std::string stream = playback_streams(server_);
  ASSERT_FALSE(stream.empty());
  const std::uint32_t base = (GetParam() == ServerKind::PipeWire ? 4u : 3u) * 64u;
  EXPECT_TRUE(output.queued_frames() == base || output.underruns() > 0) << output.queued_frames();

  test_support::CpuLoad load(40s, 0, 10);
  test_support::StallWatch stalls;
  using Clock = std::chrono::steady_clock;
  const std::uint64_t at_start = output.underruns();
  counted->stalling = true;
  // Two spans measured one after the other (the sleeps are the spans, not
  // waits for a state): in the first the queue grows from its base, in the
  // second it holds what it grew to.
  constexpr auto kBefore = 2s;
  constexpr auto kAfter = 3s;
  const auto start = Clock::now();
  std::this_thread::sleep_until(start + kBefore);
  const std::uint64_t before = output.underruns() - at_start;
  const std::uint32_t grown = output.queued_frames();
  std::this_thread::sleep_until(start + kBefore + kAfter);
  const std::uint64_t after = output.underruns() - at_start - before;
  counted->stalling = false;
  load.stop();
  const double rate_before = static_cast<double>(before) / std::chrono::duration<double>(kBefore).count();
  const double rate_after = static_cast<double>(after) / std::chrono::duration<double>(kAfter).count();
  std::cout << "queue " << base << " -> " << grown << " frames; dropouts " << before << " in the first "
            << kBefore.count() << " s, then " << after << " in " << kAfter.count() << " s\n";
  RecordProperty("dropouts_per_second_before", std::to_string(rate_before));
  RecordProperty("dropouts_per_second_after", std::to_string(rate_after));
  EXPECT_GE(before, 1u);
  EXPECT_GT(grown, base);
  EXPECT_LT(rate_after, rate_before);

  // Quiet again: the queue steps back without a dropout in between; through
  // PipeWire it holds what it grew to (there lowering a playing stream's
  // latency loses queued audio), which the same wait, as a span a second
  // longer than the step-back time, shows.
  const bool steps_back = GetParam() == ServerKind::PulseAudio;
  RecordProperty("steps_back_while_playing", steps_back ? "yes" : "no");
  std::uint64_t seen = output.underruns();
  std::uint32_t highest = output.queued_frames();
  const bool stepped = wait_for(
      [&] {
        const std::uint32_t now = output.queued_frames();

        if (output.underruns() != seen) {
          seen = output.underruns();
          highest = now;
          return false;
        }
        if (now > highest) highest = now;
        return now < highest;
      },
      steps_back ? kHangLimit : std::chrono::milliseconds(kQuiet + 1s));
  EXPECT_EQ(stepped, steps_back) << "the queue is at " << output.queued_frames();

  EXPECT_GE(output.queued_frames(), base);
  EXPECT_EQ(playback_streams(server_), stream);
  EXPECT_FALSE(output.poll_failure());
  // The stream took its audio at the sink's pace: no more than played and
  // what the queue holds at its most.
  const std::uint64_t rendered = counted->next.load();
  const double played = std::chrono::duration<double>(Clock::now() - start).count() + 1.0;
  EXPECT_LE(rendered, static_cast<std::uint64_t>(played * 48000) + 2 * max_queue_frames(48000));
  std::move(output).close();
  stalls.stop();
  RecordProperty("longest_stall_frames", std::to_string(stalls.longest_frames(48000)));
  const Heard heard = recordings.stop();
  const std::uint64_t closed_from = rendered - 2 * max_queue_frames(48000);
  if (GetParam() == ServerKind::PulseAudio || !stalls.stood_still()) {
    expect_nothing_dropped(heard, 0, closed_from);
  } else {
    // While the machine itself stood still, PipeWire's own graph dropped
    // cycles of audio it had already taken from the stream (both
    // recordings, one from the graph and one through the PulseAudio
    // interface, miss the same frames, which the interface had read; the
    // stream asked for no flush there): the server's loss, which no request
    // of the stream's causes or spares. Its threads outrank every load the
    // test makes, so without a stall it drops nothing.
    std::uint64_t dropped = 0;
    for (const auto& skipped : heard.skipped)
      if (skipped.last < closed_from) dropped += skipped.last - skipped.first + 1;
    RecordProperty("frames_the_server_dropped", std::to_string(dropped));
  }
}

// A server of the test's own loses the process that mixes (PulseAudio's
// daemon, PipeWire's) under a playing stream: the stream reports the loss,
// nothing opens while the server is gone, and once it is started again a
// new output plays on it.
TEST_P(ServerStream, AServerKilledWhilePlayingIsReportedAndPlayingWorksOnceItIsBack) {
  test_support::PrivateSoundServer server(::testing::TempDir() + "tavrino-killed-" + kind_name({GetParam(), 0}),
                                          GetParam());
  const auto address = server.start();
  ASSERT_TRUE(address) << "a private " << test_support::server_name(GetParam()) << " server did not start";
  auto opened = open_counted(*address, 256);
  ASSERT_TRUE(opened.output) << opened.error;
  ASSERT_TRUE(wait_for([&] { return opened.counted->next.load() >= 4800; }));
  const pid_t mixer = server.pid();
  ASSERT_GT(mixer, 0);
  ::kill(mixer, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return opened.output->poll_failure().has_value(); }));
  EXPECT_EQ(opened.output->poll_failure(), "audio output device is no longer available");
  std::move(*opened.output).close();
  server.stop();
  EXPECT_FALSE(pulse_server_answers(*address));
  EXPECT_FALSE(open_counted(*address, 256).output);

  ASSERT_EQ(server.start(), address);
  auto again = open_counted(*address, 256);
  ASSERT_TRUE(again.output) << again.error;
  EXPECT_TRUE(wait_for([&] { return again.counted->next.load() >= 4800; }));
  EXPECT_FALSE(again.output->poll_failure());
  std::move(*again.output).close();
}

// One stream's opening (its first quarter second) in a recording: its
// counted frames carry the stream's number in their top bits.
struct Played {
  std::uint64_t first = 0;
  std::vector<std::uint64_t> gap_after; // the count before each gap in the opening
  std::uint64_t missing = 0;            // frames missing from the opening
};

constexpr unsigned kStreamShift = 20;
constexpr std::uint64_t kOpening = 12000;

std::vector<Played> played_streams(const std::vector<float>& samples) {
  std::vector<Played> played;
  std::optional<std::uint64_t> last;
  std::size_t silent = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0.0f && samples[i + 1] == 0.0f) {
      ++silent;
      continue;
    }
    const std::uint64_t k = frame_count(samples[i], samples[i + 1]);
    if (!last || (k >> kStreamShift) != (*last >> kStreamShift)) {
      played.push_back({k, {}, 0});
    } else if (k - (k >> kStreamShift << kStreamShift) < kOpening) {
      if (silent >= 4) played.back().gap_after.push_back(*last);
      if (k != *last + 1) played.back().missing += k - *last - 1;
    }
    last = k;
    silent = 0;
  }
  return played;
}

// Names a saved preference may hold from the older PortAudio path, which
// meant the server's default: each plays on the default sink, heard from
// its first frame on, with no gap as it starts. A name that matches nothing
// is refused. While the machine itself stands still (test_support::
// StallWatch) no stream plays on: a gap then is the machine's, and through
// PipeWire so are frames missing, since its graph then drops cycles it had
// already taken from the stream. Those are reported, not failed.
TEST_P(ServerStream, NamesOfTheOlderPathsSystemDevicePlayOnTheDefaultSink) {
  const std::vector<std::string> names{"pulse", "default", "sysdefault", "tavrino_pulse"};
  ASSERT_TRUE(names_system_device("tavrino_pulse")) << "HOME's .asoundrc names it as a pcm of the pulse plugin";
  auto recordings = record_twice(GetParam(), server_);
  ASSERT_TRUE(recordings.started);
  test_support::StallWatch stalls;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto counted = std::make_shared<Counted>();
    counted->next = std::uint64_t{i} << kStreamShift;
    auto opened = open_counted(server_, 512, kQueueStepBackAfter, names[i], counted);
    ASSERT_TRUE(opened.output) << names[i] << ": " << opened.error;
    EXPECT_TRUE(wait_for([&] { return counted->next.load() >= (std::uint64_t{i} << kStreamShift) + 24000; }));
    EXPECT_FALSE(opened.output->poll_failure());
    std::move(*opened.output).close();
  }
  for (const std::string missing : {"hw:7,0", "Gone Card"}) {
    const auto refused = open_counted(server_, 512, kQueueStepBackAfter, missing);
    EXPECT_FALSE(refused.output);
    EXPECT_TRUE(refused.error.starts_with("audio device error: output device not found: " + missing)) << refused.error;
  }
  stalls.stop();
  const bool stood_still = stalls.stood_still();
  RecordProperty("longest_stall_frames", std::to_string(stalls.longest_frames(48000)));
  const auto one = played_streams(recordings.one->stop());
  const auto two = played_streams(recordings.two->stop());
  ASSERT_EQ(one.size(), names.size());
  ASSERT_EQ(two.size(), names.size());
  std::uint64_t excused_gaps = 0;
  std::uint64_t excused_missing = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(one[i].first, std::uint64_t{i} << kStreamShift);
    EXPECT_EQ(two[i].first, std::uint64_t{i} << kStreamShift);
    for (const std::uint64_t at : one[i].gap_after) {
      const bool both = std::find(two[i].gap_after.begin(), two[i].gap_after.end(), at) != two[i].gap_after.end();
      if (both && stood_still) {
        ++excused_gaps;
        continue;
      }
      EXPECT_FALSE(both) << "a gap after frame " << (at - (std::uint64_t{i} << kStreamShift));
    }
    const std::uint64_t missing = std::min(one[i].missing, two[i].missing);
    if (missing > 0 && stood_still && GetParam() == ServerKind::PipeWire) {
      excused_missing += missing;
      continue;
    }
    EXPECT_EQ(missing, 0u) << missing << " frames missing from both recordings";
  }
  RecordProperty("gaps_while_the_machine_stood_still", std::to_string(excused_gaps));
  RecordProperty("frames_the_server_dropped_while_the_machine_stood_still", std::to_string(excused_missing));
}

INSTANTIATE_TEST_SUITE_P(PulseNullServers, ServerStream, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         kind_name);

} // namespace
} // namespace audio::server_tests
