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
#include "test_support/command.hpp"
#include "test_support/sink_monitor.hpp"

namespace audio::server_tests {
namespace {

using audio::testing::ScriptedSetup;
using test_support::ServerKind;
using namespace std::chrono_literals;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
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

// What the monitor heard of the counted signal: its gaps, and the frames
// that went missing between two heard ones.
struct Heard {
  std::vector<test_support::SilentRun> gaps;
  std::vector<std::uint64_t> gap_after; // the count of the frame before each gap
  std::uint64_t frames = 0;
  std::uint64_t missing = 0;
  struct Jump {
    std::size_t at;
    std::uint64_t from, to;
  };
  std::vector<Jump> jumps;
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
      heard.missing += (k - *last - 1) & 0xFFFFFFu;
      heard.jumps.push_back({i / 2, *last, k});
    }
    last = k;
    ++heard.frames;
  }
  return heard;
}

// The counted signal, with an optional stall of the callback at one call.
struct Counted {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> calls{0};
  std::uint64_t late_call = ~std::uint64_t{0};
  std::chrono::milliseconds late{0};
};

std::shared_ptr<ScriptedSetup::Script> counted_script(std::shared_ptr<Counted> counted) {
  auto script = std::make_shared<ScriptedSetup::Script>();
  script->source->render = [counted](std::span<float> left, std::span<float> right) {
    if (counted->calls.fetch_add(1) == counted->late_call) {
      const auto until = std::chrono::steady_clock::now() + counted->late;
      while (std::chrono::steady_clock::now() < until) {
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

// What two recordings of one playing both heard: a recorder may lose a
// cycle of its own, which the other then does not.
Heard heard_by_both(const Heard& a, const Heard& b) {
  Heard both;
  both.frames = std::min(a.frames, b.frames);
  for (std::size_t i = 0; i < a.gaps.size(); ++i) {
    if (std::find(b.gap_after.begin(), b.gap_after.end(), a.gap_after[i]) == b.gap_after.end()) continue;
    both.gaps.push_back(a.gaps[i]);
    both.gap_after.push_back(a.gap_after[i]);
  }
  for (const auto& jump : a.jumps) {
    const bool shared = std::any_of(b.jumps.begin(), b.jumps.end(),
                                    [&](const Heard::Jump& j) { return j.from == jump.from && j.to == jump.to; });
    if (!shared) continue;
    both.jumps.push_back(jump);
    both.missing += (jump.to - jump.from - 1) & 0xFFFFFFu;
  }
  return both;
}

// A recording of the server's null sink: for PipeWire from PipeWire itself.
std::unique_ptr<test_support::MonitorRecording> record(ServerKind kind, const std::string& server) {
  if (kind == ServerKind::PipeWire) {
    return std::make_unique<test_support::MonitorRecording>(
        test_support::MonitorRecording::PipeWire{test_support::pipewire_socket(server)});
  }
  return std::make_unique<test_support::MonitorRecording>("tavrino_null.monitor", server);
}

// Our playback streams on the server, by index.
std::string playback_streams(const std::string& server) {
  return test_support::run_command("PULSE_SERVER='" + server + "' pactl list short sink-inputs 2>/dev/null | cut -f1");
}

class ServerStream : public ::testing::TestWithParam<ServerKind> {
protected:
  void SetUp() override {
    const auto address = test_support::test_server(GetParam());
    if (!address) GTEST_SKIP() << test_support::server_name(GetParam()) << " test server not running";
    server_ = *address;
  }
  std::string server_;
};

std::string kind_name(const ::testing::TestParamInfo<ServerKind>& info) { return test_support::server_name(info.param); }

// A gap made on purpose, once the stream plays: our callback held late, or
// the server's process stalled (the daemon of PulseAudio; PipeWire's
// PulseAudio interface), on a private server of the test's own.
enum class Cause : std::uint8_t { LateCallback, StalledServer };

struct MadeGap {
  std::uint64_t counted = 0;
  std::vector<test_support::SilentRun> gaps;
  std::uint64_t missing = 0;
};

MadeGap make_gap(ServerKind kind, Cause cause, const std::string& dir) {
  MadeGap made;
  test_support::PrivateSoundServer server(dir, kind);
  const auto address = server.start();
  EXPECT_TRUE(address) << "a private " << test_support::server_name(kind) << " server did not start";
  if (!address) return made;
  auto recording = record(kind, *address);
  auto second = record(kind, *address);
  EXPECT_TRUE(recording->started() && second->started());
  auto counted = std::make_shared<Counted>();
  if (cause == Cause::LateCallback) {
    counted->late_call = 150;
    counted->late = 60ms;
  }
  auto opened = open_counted(*address, 512, kQueueStepBackAfter, std::nullopt, counted);
  EXPECT_TRUE(opened.output) << opened.error;
  if (!opened.output) return made;
  DesktopOutput& output = *opened.output;
  EXPECT_TRUE(wait_for([&] { return counted->calls.load() > 100; }, 10s));
  if (cause == Cause::StalledServer) {
    const pid_t pid = server.pid(true);
    EXPECT_GT(pid, 0);
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(60ms); // the stall itself
    ::kill(pid, SIGCONT);
  }
  EXPECT_TRUE(wait_for([&] { return counted->calls.load() > 350; }, 20s));
  made.counted = output.underruns();
  EXPECT_FALSE(output.poll_failure());
  std::move(output).close();
  const Heard one = heard_of(recording->stop());
  const Heard heard = heard_by_both(one, heard_of(second->stop()));
  std::cout << "first recording: " << one.gaps.size() << " gaps, " << one.missing << " missing\n";
  made.gaps = heard.gaps;
  made.missing = heard.missing;
  return made;
}

TEST_P(ServerStream, AGapMadeOnPurposeIsCountedOnce) {
  for (const Cause cause : {Cause::LateCallback, Cause::StalledServer}) {
    const char* what = cause == Cause::LateCallback ? "our callback held late" : "the server stalled";
    SCOPED_TRACE(what);
    const MadeGap made = make_gap(GetParam(), cause, ::testing::TempDir() + "tavrino-gap-" + kind_name({GetParam(), 0}));
    std::cout << what << ": counted " << made.counted << ", gaps found " << made.gaps.size() << ", missing "
              << made.missing << "\n";
    for (const auto& gap : made.gaps) std::cout << "  gap at " << gap.first_frame << " of " << gap.frames << "\n";
    EXPECT_FALSE(made.gaps.empty());
    EXPECT_EQ(made.counted, made.gaps.size());
  }
}

INSTANTIATE_TEST_SUITE_P(PulseNullServers, ServerStream, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         kind_name);

} // namespace
} // namespace audio::server_tests
