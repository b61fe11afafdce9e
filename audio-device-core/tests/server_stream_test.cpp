// The native PulseAudio stream on both test servers (scripts/test.sh starts
// them): PulseAudio itself, and PipeWire through its PulseAudio interface.
// Each test runs once per server that is up; the signal played counts its
// own frames, so the sink's monitor shows both the gaps (exact zeros) and
// any audio that went missing (a jump in the count).
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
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
#include "test_support/gap_claims.hpp"
#include "test_support/sink_monitor.hpp"
#include "test_support/stall_watch.hpp"
#include "written_audio.hpp"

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

// What the monitor heard of the counted signal: its gaps, and the counts
// it did not hear between two heard ones.
using test_support::Span;

struct Heard {
  std::vector<test_support::SilentRun> gaps;
  std::vector<std::uint64_t> gap_after; // the count of the frame before each gap
  std::vector<Span> gap_played;
  std::uint64_t frames = 0;
  std::uint64_t missing = 0;
  struct Skipped {
    std::uint64_t first, last; // the counts not heard
    Span played;         // where they were due: up to the next frame heard
  };
  std::vector<Skipped> skipped; // in order of count
  // Frames heard again: the count going back (a recorder or the server's
  // graph giving a cycle twice; what the stream wrote is in order, see
  // WrittenAudio).
  std::uint64_t repeated = 0;
};

// Frames `from` to `to` of the recording (the frames outside are not held).
Heard heard_of(const std::vector<float>& samples, const test_support::MonitorRecording& recording,
               std::size_t from = 0, std::size_t to = ~std::size_t{0}) {
  Heard heard;
  to = std::min(to, samples.size() / 2);
  for (const auto& gap : test_support::silent_runs_inside(samples, 2, 4))
    if (gap.first_frame > from && gap.first_frame + gap.frames < to) heard.gaps.push_back(gap);
  heard.gap_played = recording.played_over(heard.gaps);
  for (const auto& gap : heard.gaps) {
    const std::size_t i = 2 * (gap.first_frame - 1);
    heard.gap_after.push_back(frame_count(samples[i], samples[i + 1]));
  }
  std::optional<std::uint64_t> last;
  for (std::size_t i = 2 * from; i + 1 < 2 * to; i += 2) {
    // A frame with a silent channel carries no count: its frames are heard
    // as missing once the count goes on.
    if (samples[i] == 0.0f || samples[i + 1] == 0.0f) continue;
    const std::uint64_t k = frame_count(samples[i], samples[i + 1]);
    if (last && k != ((*last + 1) & 0xFFFFFFu)) {
      const std::uint64_t skipped = (k - *last - 1) & 0xFFFFFFu;
      if (skipped >= 0x800000u) {
        heard.repeated += (*last - k + 1) & 0xFFFFFFu;
        last = k;
        ++heard.frames;
        continue;
      }
      heard.missing += skipped;
      heard.skipped.push_back({*last + 1, *last + skipped, recording.missed_before(i / 2, skipped)});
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
  std::uint64_t late_call_again = ~std::uint64_t{0};
  std::chrono::milliseconds late_again{0};
  std::atomic<bool> stalling{false};
  std::chrono::milliseconds stall_every{0};
  std::chrono::steady_clock::time_point next_stall{}; // the callback's own
  // The first calls: when each began (on the monotonic clock) and the count
  // it rendered first, so that a gap in a stream's opening can be set
  // against when the callbacks around it ran.
  static constexpr std::size_t kTimedCalls = 128;
  std::array<std::atomic<std::int64_t>, kTimedCalls> call_at{};
  std::array<std::atomic<std::uint64_t>, kTimedCalls> call_first{};
};

// When the callbacks that rendered the counts around `after` ran, each
// after the one before: "768 +10.7 ms, 1280 +18.5 ms, ...".
std::string callbacks_around(const Counted& counted, std::uint64_t after, std::uint64_t base) {
  const std::size_t timed = std::min<std::uint64_t>(counted.calls.load(), Counted::kTimedCalls);
  std::ostringstream out;
  out << std::fixed << std::setprecision(1);
  for (std::size_t i = 1; i < timed; ++i) {
    const std::uint64_t first = counted.call_first[i].load(std::memory_order_relaxed);
    if (first + 2048 < after || first > after + 2048) continue;
    const double since =
        static_cast<double>(counted.call_at[i].load(std::memory_order_relaxed) - counted.call_at[i - 1].load(std::memory_order_relaxed)) / 1e6;
    out << (out.tellp() > 0 ? ", " : "") << first - base << " +" << since << " ms";
  }
  if (out.tellp() == 0) return "no callback timed near it";
  return "the callbacks near it, by the count each rendered first and its time after the one before: " + out.str();
}

void spin(std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
  }
}

std::shared_ptr<ScriptedSetup::Script> counted_script(std::shared_ptr<Counted> counted) {
  auto script = std::make_shared<ScriptedSetup::Script>();
  script->source->render = [counted](std::span<float> left, std::span<float> right) {
    const std::uint64_t call = counted->calls.fetch_add(1);
    if (call == counted->late_call) spin(counted->late);
    if (call == counted->late_call_again) spin(counted->late_again);
    if (counted->stalling.load(std::memory_order_relaxed)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= counted->next_stall) {
        spin(counted->late);
        counted->next_stall = now + counted->stall_every;
      }
    }
    std::uint64_t k = counted->next.load(std::memory_order_relaxed);
    if (call < Counted::kTimedCalls) {
      counted->call_at[call].store(test_support::monotonic_nanos(), std::memory_order_relaxed);
      counted->call_first[call].store(k, std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < left.size(); ++i) counted_frame(k++, left[i], right[i]);
    counted->next.store(k, std::memory_order_relaxed);
  };
  return script;
}

// Closing a stream drops what it still holds: what was heard is checked up
// to the last frames rendered, two queues at their longest.
std::uint64_t closing_tail() { return 2 * std::uint64_t{max_queue_frames(48000)}; }

// Plays on from the count `from` until a second past it lies clear of the
// closing tail, so that what an event there lost is heard missing.
bool play_past_closing_tail(const Counted& counted, std::uint64_t from) {
  return wait_for([&] { return counted.next.load() >= from + closing_tail() + 48000; });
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

// The counts neither of two recordings heard, where each was due in the first.
std::vector<Heard::Skipped> skipped_by_both(const std::vector<Heard::Skipped>& a,
                                            const std::vector<Heard::Skipped>& b) {
  std::vector<Heard::Skipped> both;
  for (const auto& x : a) {
    for (const auto& y : b) {
      const std::uint64_t first = std::max(x.first, y.first);
      const std::uint64_t last = std::min(x.last, y.last);
      if (first <= last) both.push_back({first, last, x.played});
    }
  }
  return both;
}

// What two recordings of one playing both heard: the gaps both heard, and
// the counts neither heard. A recorder that runs late in the server's graph
// loses cycles of its own (PipeWire fills them with silence, or leaves
// them out), and the other then hears them: a count either recording heard
// was played.
Heard heard_by_both(const Heard& a, const Heard& b) {
  Heard both;
  both.frames = std::min(a.frames, b.frames);
  both.repeated = std::min(a.repeated, b.repeated);
  for (std::size_t i = 0; i < a.gaps.size(); ++i) {
    if (std::find(b.gap_after.begin(), b.gap_after.end(), a.gap_after[i]) == b.gap_after.end()) continue;
    both.gaps.push_back(a.gaps[i]);
    both.gap_after.push_back(a.gap_after[i]);
    both.gap_played.push_back(a.gap_played[i]);
  }
  both.skipped = skipped_by_both(a.skipped, b.skipped);
  for (const auto& x : both.skipped) both.missing += x.last - x.first + 1;
  return both;
}

// The gaps one recording heard alone that may be the stream's, the other
// recorder having lost the frames around them (a recorder late in the
// graph loses cycles of its own): the other heard the counts on either side
// of the gap go missing. Where it heard them follow each other, the stream
// had no gap there and the one recording lost a cycle of its own.
std::uint64_t lost_by_a_recorder(const std::vector<Heard>& alone, const Heard& both) {
  std::uint64_t lost = 0;
  for (std::size_t r = 0; r < alone.size(); ++r) {
    const Heard& other = alone[1 - r];
    for (const std::uint64_t after : alone[r].gap_after) {
      if (std::find(both.gap_after.begin(), both.gap_after.end(), after) != both.gap_after.end()) continue;
      const bool other_lost = std::any_of(other.skipped.begin(), other.skipped.end(), [&](const Heard::Skipped& m) {
        return m.first <= after + 1 && m.last >= after;
      });
      if (other_lost) ++lost;
    }
  }
  return lost;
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
  // Each recording alone, once stopped.
  Heard heard_one, heard_two;
  Heard stop() {
    heard_one = heard_of(one->stop(), *one);
    heard_two = heard_of(two->stop(), *two);
    return heard_by_both(heard_one, heard_two);
  }
  // Why they did not both hear the sink.
  std::string why() const {
    return std::string(one->started() ? "" : "a recorder ended: " + one->said()) +
           (two->started() ? "" : "a recorder ended: " + two->said());
  }
};

// With `two_ways`, through PipeWire the second recording is taken through
// its PulseAudio interface, whose recording node runs in that server's own
// real-time thread and queues what it takes for the recorder: the two
// recorders then run late at different times.
Recordings record_twice(ServerKind kind, const std::string& server, bool two_ways = false) {
  Recordings both{record(kind, server), record(kind, server, two_ways)};
  // A recorder that could not start ends at once, and the wait with it.
  both.started = both.one->hears(test_support::wait_end(kHangLimit)) && both.two->hears(test_support::wait_end(kHangLimit));
  return both;
}

// Our playback streams on the server, by index.
std::string playback_streams(const std::string& server) {
  return test_support::run_command("PULSE_SERVER='" + server + "' pactl list short sink-inputs 2>/dev/null | cut -f1");
}

class ServerStream : public audio::testing::OnTestServer {};

constexpr auto kind_name = audio::testing::server_kind_name;

// How the server tells of dropouts: PulseAudio only by notices placed in
// the stream, PipeWire also by its graph and the stream's timing.
test_support::StallExcuses::Accounts accounts_of(ServerKind kind) {
  return kind == ServerKind::PipeWire ? test_support::StallExcuses::Accounts::Timed
                                      : test_support::StallExcuses::Accounts::Placed;
}

// The queue a stream of `buffer_frames` opens with: three buffers on
// PulseAudio, four through PipeWire.
std::uint32_t base_queue_frames(bool pipewire, std::uint32_t buffer_frames) {
  return (pipewire ? 4u : 3u) * buffer_frames;
}

// A gap made on purpose, once the stream plays: our callback held late
// (once, or twice in a row), or the server's process stalled (the daemon of
// PulseAudio; PipeWire's PulseAudio interface).
enum class Cause : std::uint8_t { LateCallback, StalledServer, LateTwice };

struct MadeGap {
  std::uint64_t counted = 0;
  Heard both;
  std::vector<Heard> alone; // each recording's own
  std::vector<test_support::Stall> stalls;
  std::string watch;
  WrittenAudio written;
  bool graph_watched = false;
};

// Everything our stream rendered reached the server, in order, with no
// flush or seek nobody asked for.
void expect_written_whole(const WrittenAudio& written) {
  EXPECT_GT(written.frames, 0u);
  EXPECT_EQ(written.breaks, 0u) << written.first_break;
  EXPECT_EQ(written.silent, 0u) << "frames of the signal written as silence";
  EXPECT_EQ(written.flushes, 0u) << "the stream flushed what it had queued, unasked";
  EXPECT_EQ(written.seeks, 0u) << "the stream wrote over what it had queued, unasked";
}

MadeGap make_gap(ServerKind kind, Cause cause, const std::string& server) {
  MadeGap made;
  auto recordings = record_twice(kind, server);
  EXPECT_TRUE(recordings.started) << recordings.why();
  test_support::StallWatch stalls(test_support::audio_threads(server, {recordings.one->pid(), recordings.two->pid()}));
  made.watch = stalls.describe();
  auto counted = std::make_shared<Counted>();
  if (cause == Cause::LateCallback) {
    counted->late_call = 100;
    counted->late = 60ms;
  }
  if (cause == Cause::LateTwice) {
    // Back to back, with the one buffer between them played: the server's
    // two notices reach us together, once our thread is free again.
    counted->late_call = 100;
    counted->late = 80ms;
    counted->late_call_again = 101;
    counted->late_again = 60ms;
  }
  watch_written_audio(true);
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
  made.written = written_audio();
  watch_written_audio(false);
  EXPECT_FALSE(output.poll_failure());
  std::move(output).close();
  stalls.stop();
  made.stalls = stalls.stalls();
  made.both = recordings.stop();
  made.alone = {recordings.heard_one, recordings.heard_two};
  return made;
}

// Each gap the recordings hear is one dropout counted, whether the server
// told of it in a notice, in its graph's lost cycles or only in its timing;
// two gaps in a row are two, though their notices reach us together.
// Through PulseAudio it is exact whatever stood still; through PipeWire it
// is exact where no stall of the audio's cores overlapped a gap, and a stall
// moves it by one at most (test_support::StallExcuses::count_bounds). A gap
// one recorder heard where the other lost the frames around it may be
// counted too; a dropout our late callback made always is.
TEST_P(ServerStream, AGapMadeOnPurposeIsCountedOnce) {
  struct Case {
    Cause cause;
    const char* what;
    const char* trace;
  };
  const Case cases[] = {{Cause::LateCallback, "late_callback", "our callback held late"},
                        {Cause::StalledServer, "stalled_server", "the server stalled"},
                        {Cause::LateTwice, "late_twice", "our callback held late twice in a row"}};
  for (const auto& [cause, what, trace] : cases) {
    SCOPED_TRACE(trace);
    const MadeGap made = make_gap(GetParam(), cause, server_);
    // Our late callback always makes a gap; a stalled server may catch up
    // on what it holds instead (seen through PulseAudio without real time),
    // and then no dropout is the count to hold.
    if (cause == Cause::StalledServer && made.both.gaps.empty()) {
      std::cout << what << ": the server's stall made no gap both recordings heard\n";
    } else {
      EXPECT_FALSE(made.both.gaps.empty());
    }
    expect_written_whole(made.written);
    const test_support::StallExcuses excuses(made.stalls, 48000, 512);
    const std::uint64_t stalled_alone = lost_by_a_recorder(made.alone, made.both);
    const auto bounds = excuses.count_bounds(made.both.gap_played, accounts_of(GetParam()), stalled_alone);
    const std::uint64_t agreed = made.both.gaps.size();
    std::cout << what << ": counted " << made.counted << " for " << agreed << " gaps both heard, " << stalled_alone
              << " more heard by one recorder where the other lost frames (allowed " << bounds.least << " to " << bounds.most << "); "
              << made.watch << "; the longest stall " << excuses.longest_frames() << " frames\n";
    RecordProperty(std::string(what) + "_counted", std::to_string(made.counted) + " for " + std::to_string(agreed) +
                                                       " gaps, allowed " + std::to_string(bounds.least) + " to " +
                                                       std::to_string(bounds.most));
    std::ostringstream spans;
    for (const Span& p : made.both.gap_played)
      spans << " " << (p.from - made.both.gap_played.front().from) / 1000 << "+" << (p.to - p.from) / 1000 << " us";
    EXPECT_GE(made.counted, bounds.least) << "gaps heard at" << spans.str();
    // Our callback held late ran the stream dry: each such dropout is told
    // whatever else stood still (a notice, the graph or the timing), so it
    // is counted.
    const std::uint64_t made_on_purpose = cause == Cause::LateTwice ? 2 : cause == Cause::LateCallback ? 1 : 0;
    EXPECT_GE(made.counted, made_on_purpose) << "for the dropouts our late callback made";
    EXPECT_LE(made.counted, bounds.most) << "gaps heard at" << spans.str();
    // Through PipeWire the graph's own account is read when its socket
    // answers; without it the notices and the timing still count.
    if (GetParam() == ServerKind::PipeWire) RecordProperty("graph_watched", made.graph_watched ? "yes" : "no");
  }
}

// Every frame rendered from `from` to `closed_from` was heard (closing the
// stream drops what it still holds): neither a dropout nor a change of the
// queue loses queued audio.
void expect_nothing_dropped(const Heard& heard, std::uint64_t from, std::uint64_t closed_from) {
  std::size_t told = 0;
  for (const auto& skipped : heard.skipped) {
    if (skipped.first < from || skipped.last >= closed_from) continue;
    if (++told > 10) continue;
    ADD_FAILURE() << (skipped.last - skipped.first + 1) << " frames went missing (counts " << skipped.first << " to "
                  << skipped.last << "), heard by neither recording";
  }
  if (told > 10) ADD_FAILURE() << "and " << (told - 10) << " more stretches went missing";
}

// Whether the server's graph runs in real time: a thread of the process
// that mixes (PipeWire's data loop, PulseAudio's sink thread) does, and then
// outranks every load the test makes.
bool graph_in_real_time(const std::string& server) {
  return test_support::runs_in_real_time(test_support::sound_server_pid(server));
}

// Frames both recordings missed (`m`, `counts` naming them, `what` where):
// through PulseAudio none goes missing; through PipeWire only where a stall
// of the graph excuses it, and where its graph does not run in real time
// they are added to `reported`, not failed.
void expect_missing_excused(const Heard::Skipped& m, const std::string& counts, bool pipewire, bool real_time,
                            test_support::StallExcuses& graph_excuses, const std::string& what,
                            std::uint64_t& reported) {
  const std::uint64_t frames = m.last - m.first + 1;
  if (!pipewire) {
    ADD_FAILURE() << what << ": " << frames << " frames missing from both recordings" << counts;
  } else if (!real_time) {
    reported += frames;
  } else {
    EXPECT_TRUE(graph_excuses.excuse(what + ": frames missing", frames, 0, m.played))
        << what << ": " << frames << " frames missing from both recordings" << counts << ", "
        << graph_excuses.unexcused(m.played);
  }
}

// The losses a recording heard, in the order they played: its gaps (and,
// with `missing`, the stretches whose counts it did not hear) kept by `keep`.
template <class Keep>
std::vector<Span> losses_heard(const Heard& heard, bool missing, Keep keep) {
  std::vector<Span> losses;
  for (const Span& gap : heard.gap_played)
    if (keep(gap)) losses.push_back(gap);
  for (const auto& m : heard.skipped)
    if (missing && keep(m.played)) losses.push_back(m.played);
  std::sort(losses.begin(), losses.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  return losses;
}

// The queue the server holds for the stream, as it granted it (read back
// through the client library once two writes have gone out after now and
// the server has told its timing since), against the queue the program
// reports: the stream's target and the sink's latency make the queue, and the
// request and the prebuffer are the share the stream asks for (on
// PulseAudio a buffer for each base length of the queue, through PipeWire
// one buffer, whose request the server may raise).
void expect_server_holds(const DesktopOutput& output, std::uint32_t buffer_frames, std::uint32_t base_frames,
                         bool pipewire, const std::string& when) {
  SCOPED_TRACE(when);
  // A reading newer than `since` (two writes and a timing report after it),
  // with the program's report the same before and after it. While the queue
  // changes the two may pass each other, so they are read again until they
  // agree or two seconds have passed; a server that holds other than the
  // program says disagrees throughout.
  GrantedQueue granted;
  std::uint32_t reported = 0;
  const auto share_of = [&](std::uint32_t queue) {
    return pipewire ? buffer_frames
                    : std::max<std::uint32_t>(buffer_frames,
                                              static_cast<std::uint32_t>(std::uint64_t{queue} * buffer_frames / base_frames));
  };
  const auto settled = [&] {
    const std::uint64_t writes = granted_queue().writes;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (!wait_for([&] {
          const GrantedQueue g = granted_queue();
          return g.writes >= writes + 2 && g.timed_at >= now;
        }))
      return true;
    reported = output.queued_frames();
    granted = granted_queue();
    const std::uint32_t share = share_of(reported);
    return reported == output.queued_frames() && granted.target + granted.sink == reported &&
           (pipewire ? granted.request >= share : granted.request == share) && granted.prebuffer == share;
  };
  (void)wait_for(settled, 2000ms);
  ASSERT_GT(granted.writes, 0u) << "the stream wrote nothing, or the server told no timing";
  const std::uint32_t share = share_of(reported);
  std::cout << when << ": the program reports " << reported << " frames queued; the server granted a target of "
            << granted.target << " with the sink's " << granted.sink << ", a request of " << granted.request
            << " and a prebuffer of " << granted.prebuffer << "\n";
  EXPECT_EQ(granted.target + granted.sink, reported);
  // PipeWire's interface raises a small request to its own least.
  if (pipewire) {
    EXPECT_GE(granted.request, share);
  } else {
    EXPECT_EQ(granted.request, share);
  }
  EXPECT_EQ(granted.prebuffer, share);
}

// What the program said of its stream while a test ran, read every
// millisecond on a thread of the test's own: when each dropout was counted
// and when the queue changed, on the monotonic clock.
class QueueLog {
public:
  explicit QueueLog(const DesktopOutput& output) : output_(output) {
    seen_dropouts_ = output.underruns();
    seen_frames_ = output.queued_frames();
    thread_ = std::thread([this] { run(); });
  }
  ~QueueLog() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  struct Change {
    std::int64_t at;
    std::uint32_t frames;
  };
  // After stop().
  const std::vector<std::int64_t>& dropouts() const { return dropouts_; }
  const std::vector<Change>& changes() const { return changes_; }
  std::uint64_t dropouts_within(std::int64_t from, std::int64_t to) const {
    return static_cast<std::uint64_t>(
        std::count_if(dropouts_.begin(), dropouts_.end(), [&](std::int64_t at) { return at >= from && at <= to; }));
  }

private:
  void run() {
    while (!stop_.load()) {
      const std::int64_t now = test_support::monotonic_nanos();
      const std::uint64_t dropouts = output_.underruns();
      for (; seen_dropouts_ < dropouts; ++seen_dropouts_) dropouts_.push_back(now);
      const std::uint32_t frames = output_.queued_frames();
      if (frames != seen_frames_) changes_.push_back({now, seen_frames_ = frames});
      std::this_thread::sleep_for(1ms);
    }
  }
  const DesktopOutput& output_;
  std::uint64_t seen_dropouts_ = 0;
  std::uint32_t seen_frames_ = 0;
  std::vector<std::int64_t> dropouts_;
  std::vector<Change> changes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each step back of the queue came no sooner than `quiet` after the last
// dropout or the last change before it, as the queue's rule has it; the
// log's own reading may see a dropout up to `slack` after it was counted.
void expect_steps_back_by_the_rule(const QueueLog& log, std::chrono::milliseconds quiet, std::int64_t slack) {
  const std::int64_t quiet_nanos = std::chrono::nanoseconds(quiet).count();
  std::optional<std::int64_t> since;
  std::uint32_t frames = 0;
  std::size_t d = 0;
  for (const auto& change : log.changes()) {
    while (d < log.dropouts().size() && log.dropouts()[d] <= change.at) since = std::max(since.value_or(0), log.dropouts()[d++]);
    if (frames != 0 && change.frames < frames) {
      EXPECT_TRUE(since.has_value()) << "the queue stepped back from " << frames << " to " << change.frames
                                     << " frames with no dropout before it";
      if (since) {
        EXPECT_GE(change.at - *since, quiet_nanos - slack)
            << "the queue stepped back from " << frames << " to " << change.frames << " frames "
            << static_cast<double>(change.at - *since) / 1e6 << " ms after the last dropout or step, sooner than its "
            << quiet.count() << " ms of quiet";
      }
    }
    if (frames != 0 || since) since = std::max(since.value_or(0), change.at);
    frames = change.frames;
  }
}

// A small buffer (64 frames) with a busy thread on every core, and our
// callback held 20 ms late four times a second (the dropouts a busy machine
// makes, at a known size): each dropout grows the queue, and once it holds
// the load (three times the lateness; a length that went 3 s without a
// dropout may still grow once more) the load costs no dropout at all but
// where a stall of the audio's cores stood over it; the server holds the queue the
// program says; once playback has been quiet for the rule's time, and no
// sooner, the queue steps back (on PulseAudio), and the stream plays on past
// it with no gap and no dropout but a stall's. All on the one stream, with
// everything it rendered written whole and nothing queued dropped. Through
// PipeWire the graph may drop cycles it had already taken from the stream
// while the audio's cores stood still: those frames, and only those, are
// excused by the stall. Where its graph does not run in real time (a user
// without the permission) its own losses are reported, not failed.
TEST_P(ServerStream, UnderLoadTheQueueGrowsAfterADropoutHoldsTheLoadAndStepsBackOnceQuiet) {
  constexpr auto kQuiet = 4s;
  constexpr auto kLate = 20ms;
  constexpr std::uint32_t kBuffer = 64;
  const bool pipewire = GetParam() == ServerKind::PipeWire;
  auto recordings = record_twice(GetParam(), server_, true);
  ASSERT_TRUE(recordings.started) << recordings.why();
  test_support::StallWatch stalls(test_support::audio_threads(server_, {recordings.one->pid(), recordings.two->pid()}));
  watch_written_audio(true);
  auto counted = std::make_shared<Counted>();
  counted->late = kLate;
  counted->stall_every = 250ms;
  auto opened = open_counted(server_, kBuffer, kQuiet, std::nullopt, counted);
  ASSERT_TRUE(opened.output) << opened.error;
  DesktopOutput& output = *opened.output;
  const std::string stream = playback_streams(server_);
  ASSERT_FALSE(stream.empty());
  const std::uint32_t base = base_queue_frames(pipewire, kBuffer);
  EXPECT_GE(output.queued_frames(), base);
  expect_server_holds(output, kBuffer, base, pipewire, "opened");

  QueueLog log(output);
  test_support::CpuLoad load(40s, 0, 10);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  counted->stalling = true;
  // The queue grows until it holds the load: three times the callback's
  // lateness, or less where the load has gone 3 s without a dropout since
  // it last grew (through PipeWire on two cores 2,048 frames held).
  constexpr std::uint32_t kHolding = 3 * 48 * 20;
  constexpr auto kHeldQuiet = 3s;
  const std::uint32_t opened_with = output.queued_frames();
  std::uint64_t last_count = output.underruns();
  auto last_dropout = Clock::now();
  const bool grew = wait_for(
      [&] {
        const auto now = Clock::now();
        if (output.underruns() != last_count) {
          last_count = output.underruns();
          last_dropout = now;
        }
        return output.queued_frames() >= kHolding ||
               (output.queued_frames() > opened_with && now - last_dropout >= kHeldQuiet);
      },
      std::chrono::milliseconds(20s));
  const std::int64_t held_from = test_support::monotonic_nanos();
  EXPECT_TRUE(grew) << "the queue grew to " << output.queued_frames() << " frames under load, short of " << kHolding
                    << ", and did not hold it for " << kHeldQuiet.count() << " s";
  if (grew) expect_server_holds(output, kBuffer, base, pipewire, "grown");
  // Held under the same load for a span (a sleep that is the span, no wait
  // for a state).
  std::this_thread::sleep_for(3s);
  const std::int64_t held_to = test_support::monotonic_nanos();
  const std::uint32_t grown = output.queued_frames();
  counted->stalling = false;
  load.stop();
  const std::int64_t quiet_from = test_support::monotonic_nanos();

  // Quiet again: the queue steps back without a dropout in between; through
  // PipeWire it holds what it grew to (there lowering a playing stream's
  // latency loses queued audio), which the same wait, as a span a second
  // longer than the step-back time, shows.
  const bool steps_back = !pipewire;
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
  // What follows the step back (through PipeWire, the end of the quiet
  // period in which a step back would have come) is held as the rest of the
  // run is: the stream plays on until a second past it lies clear of the
  // closing tail (below), so audio a step back loses is heard missing. The
  // step was asked for before the server's word reported it: a tenth of a
  // second before the report belongs to it.
  const std::int64_t after_from = stepped ? test_support::monotonic_nanos() - 100'000'000
                                          : quiet_from + std::chrono::nanoseconds(kQuiet).count();
  EXPECT_TRUE(play_past_closing_tail(*counted, counted->next.load())) << "the stream stopped taking audio";
  const std::int64_t after_to = test_support::monotonic_nanos();
  if (stepped) expect_server_holds(output, kBuffer, base, pipewire, "played on after the step back");
  log.stop();
  // Through PipeWire the queue holds what it grew to, the stretch played on
  // after the quiet period too.
  if (!steps_back) {
    std::uint32_t most = grown;
    for (const auto& change : log.changes()) {
      if (change.at < quiet_from) continue;
      EXPECT_GE(change.frames, most) << "the queue stepped back through PipeWire, "
                                     << static_cast<double>(change.at - quiet_from) / 1e6 << " ms after the load ended";
      most = std::max(most, change.frames);
    }
  }

  EXPECT_GE(output.queued_frames(), base);
  EXPECT_EQ(playback_streams(server_), stream);
  EXPECT_FALSE(output.poll_failure());
  // The stream took its audio at the sink's pace: no more than played and
  // what the queue holds at its most.
  const std::uint64_t rendered = counted->next.load();
  const double played = std::chrono::duration<double>(Clock::now() - start).count() + 1.0;
  EXPECT_LE(rendered, static_cast<std::uint64_t>(played * 48000) + 2 * max_queue_frames(48000));
  const WrittenAudio written = written_audio();
  watch_written_audio(false);
  const bool real_time = graph_in_real_time(server_);
  // Dropouts from the opening on: one there may have grown the queue
  // already, before the load began.
  const std::uint64_t dropouts_in_all = output.underruns();
  std::move(output).close();
  stalls.stop();
  expect_written_whole(written);
  std::cout << "queue " << base << " -> " << grown << " frames; " << log.dropouts().size() << " dropouts, changes:";
  for (const auto& change : log.changes())
    std::cout << " " << change.frames << " at " << static_cast<double>(change.at - held_from) / 1e6 << " ms";
  std::cout << " (from the hold); dropouts at";
  for (const std::int64_t at : log.dropouts()) std::cout << " " << static_cast<double>(at - held_from) / 1e6;
  std::cout << " ms\n";
  EXPECT_GE(dropouts_in_all, 1u);
  EXPECT_GT(grown, base);
  // The log reads the count every millisecond; a busy machine may delay it
  // by as much again as the longest stall (a tenth of a second is more).
  expect_steps_back_by_the_rule(log, kQuiet, 100'000'000);

  // A stall costs whole cycles of the graph, whose share of the queue is at
  // most half the queue the stream grew to; through PipeWire a wake a few
  // milliseconds late may already cost one (StallWatch::graph_stalls).
  test_support::StallExcuses excuses(pipewire ? stalls.graph_stalls() : stalls.stalls(), 48000,
                                     std::max(grown, highest) / 2);
  std::cout << stalls.describe() << "; the longest stall " << excuses.longest_frames() << " frames\n";
  RecordProperty("longest_stall_frames", std::to_string(excuses.longest_frames()));
  const Heard heard = recordings.stop();
  // While the queue held the load, every gap heard (from once the grown
  // queue had filled, a tenth of a second at most) is a stall's, and the
  // program counted no dropout beyond them.
  const std::int64_t filled = held_from + 100'000'000;
  test_support::StallExcuses hold_excuses(stalls.stalls(), 48000, kBuffer);
  // What the program reported as queued at `t`.
  const auto queue_at = [&](std::int64_t t) {
    std::uint32_t q = opened_with;
    for (const auto& change : log.changes())
      if (change.at <= t) q = change.frames;
    return q;
  };
  // Every gap heard from `from` to `to` is a stall's; in the hold
  // (`growing`) also one the queue that played it was still short for.
  const auto expect_gaps_stalled = [&](std::int64_t from, std::int64_t to, const std::string& where, bool growing) {
    for (std::size_t i = 0; i < heard.gaps.size(); ++i) {
      const Span& played_gap = heard.gap_played[i];
      if (played_gap.from < from || played_gap.from > to) continue;
      const std::string what = "a gap of " + std::to_string(heard.gaps[i].frames) + " frames " +
                               std::to_string(static_cast<double>(played_gap.from - from) / 1e6) + " ms " + where;
      if (hold_excuses.excuse(what, heard.gaps[i].frames, 0, played_gap)) continue;
      // The queue that played it, as reported before the gap began (its
      // time late by at most the recorder's latency) and the grown queue
      // had filled (a tenth of a second): the gap's own dropout grows it.
      // One that went 3 s without a dropout, short of three times the
      // lateness, may still prove short (through PipeWire 2,048 frames did,
      // 3.5 s after it grew), and grows as the rule has it.
      const std::uint32_t playing = queue_at(played_gap.from - test_support::kRecordingLatencyNanos - 100'000'000);
      if (growing && playing < kHolding) {
        std::cout << what << " with the queue at " << playing << " frames, short of " << kHolding << ": it grew\n";
        continue;
      }
      // Through PipeWire a graph that does not run in real time drops
      // cycles of its own: those are reported, not failed.
      if (pipewire && !real_time) {
        std::cout << "PipeWire's data loop does not run in real time here: " << what << " is reported, not failed\n";
        continue;
      }
      ADD_FAILURE() << what << ", with the queue at " << playing << " frames, " << hold_excuses.unexcused(played_gap)
                    << "; " << stalls.describe();
    }
  };
  // No more dropouts counted from `lag` after `from` to `lag` after `to`
  // than the losses heard from `from` to `to` allow. Through PipeWire its
  // graph may drop cycles it had taken from the stream (heard as counts
  // missing, below): each is a dropout too. A gap is counted by the time the
  // stream's timing has shown it (a fifth of a second, more on a busy
  // machine); one heard in the second before may be counted in the stretch.
  const auto expect_counted_for = [&](std::int64_t from, std::int64_t to, std::int64_t lag, const std::string& where) {
    const auto within = [&](const Span& p) { return p.from >= from && p.from <= to; };
    const std::vector<Span> losses = losses_heard(heard, true, within);
    const std::size_t gaps = losses_heard(heard, false, within).size();
    const bool heard_before = !losses_heard(heard, true, [&](const Span& p) {
                                 return p.from >= from - 1'100'000'000 && p.from < from;
                               }).empty();
    EXPECT_LE(log.dropouts_within(from + lag, to + lag),
              hold_excuses.count_bounds(losses, accounts_of(GetParam())).most + (heard_before ? 1 : 0))
        << "dropouts counted " << where << ", for " << gaps << " gaps heard and " << losses.size() - gaps
        << " stretches missing in it, "
        << (heard_before ? "and a loss heard in the second before it" : "and none in the second before it");
  };
  if (grew) {
    expect_gaps_stalled(filled, held_to, "into the hold", true);
    expect_counted_for(filled, held_to, 300'000'000, "while the queue held the load");
  }
  // Once the step back has come (through PipeWire, once its time has
  // passed), the machine quiet: every gap until the end is a stall's, and
  // no dropout is counted beyond them.
  const std::string after = steps_back ? "after the step back" : "after the quiet period";
  expect_gaps_stalled(after_from, after_to, after, false);
  expect_counted_for(after_from, after_to, 0, after);
  RecordProperty("excused_while_held", hold_excuses.summary());
  const std::uint64_t closed_from = rendered - closing_tail();
  if (!pipewire) {
    expect_nothing_dropped(heard, 0, closed_from);
    return;
  }
  // Through PipeWire both recordings, one from the graph and one through
  // the PulseAudio interface, miss the frames its graph dropped after the
  // interface had read them; the stream asked for no flush (see above).
  std::uint64_t dropped = 0;
  std::size_t told = 0;
  for (const auto& skipped : heard.skipped) {
    if (skipped.first >= closed_from) continue;
    const std::uint64_t n = skipped.last - skipped.first + 1;
    dropped += n;
    if (!real_time) continue;
    if (excuses.excuse("counts " + std::to_string(skipped.first) + " to " + std::to_string(skipped.last), n, 0,
                       skipped.played) ||
        ++told > 10)
      continue;
    ADD_FAILURE() << n << " frames went missing (counts " << skipped.first << " to " << skipped.last
                  << "), heard by neither recording, " << excuses.unexcused(skipped.played);
  }
  if (told > 10) ADD_FAILURE() << "and " << (told - 10) << " more stretches went missing";
  RecordProperty("frames_the_server_dropped", std::to_string(dropped));
  RecordProperty("frames_heard_twice", std::to_string(heard.repeated));
  RecordProperty("excused", excuses.summary());
  RecordProperty("graph_in_real_time", real_time ? "yes" : "no");
  if (!real_time) {
    std::cout << "PipeWire's data loop does not run in real time here: the " << dropped
              << " frames its graph dropped are reported, not failed\n";
  }
}

// A stream played, corked (as the session's idle output does once nothing
// has sounded for a while) and played again, three times: everything
// rendered after each resume is written once and in order, and heard from
// its first frame on with no gap, no frame lost and none heard twice; a
// pause is no dropout, and the count after it is what the recordings heard,
// each dropout counted once its gap had begun to play. Through PipeWire the
// graph may drop cycles it had taken while the audio's cores stood still:
// those frames, and only those, are excused by the stall.
TEST_P(ServerStream, PlayAfterTheStreamWasCorkedIsHeardWholeFromItsFirstFrameAndThePauseIsNoDropout) {
  constexpr int kPauses = 3;
  constexpr std::size_t kPauseFrames = 9600; // the least a pause of 400 ms leaves silent
  const bool pipewire = GetParam() == ServerKind::PipeWire;
  auto recordings = record_twice(GetParam(), server_);
  ASSERT_TRUE(recordings.started) << recordings.why();
  test_support::StallWatch stalls(test_support::audio_threads(server_, {recordings.one->pid(), recordings.two->pid()}));
  constexpr std::uint32_t kBuffer = 512;
  auto opened = open_counted(server_, kBuffer);
  ASSERT_TRUE(opened.output) << opened.error;
  DesktopOutput& output = *opened.output;
  const auto counted = opened.counted;
  ASSERT_TRUE(wait_for([&] { return counted->calls.load() > 80; }));
  expect_server_holds(output, kBuffer, base_queue_frames(pipewire, kBuffer), pipewire, "playing");
  std::optional<QueueLog> log;
  std::uint64_t counted_after = 0;
  std::int64_t first_resume = 0;
  WrittenAudio written;
  for (int pause = 0; pause < kPauses; ++pause) {
    ASSERT_TRUE(output.suspend());
    // Corked: nothing the server tells of counts from here on until the
    // stream plays again. The pause is a span, long enough to be told from
    // any gap, and no wait for a state.
    const std::uint64_t before = output.underruns();
    if (!log) log.emplace(output);
    watch_written_audio(true);
    std::this_thread::sleep_for(400ms);
    const std::uint64_t rendered_at_resume = counted->next.load();
    if (pause == 0) first_resume = test_support::monotonic_nanos();
    ASSERT_TRUE(output.resume());
    // The last resume is heard whole too.
    EXPECT_TRUE(play_past_closing_tail(*counted, rendered_at_resume));
    written += written_audio();
    watch_written_audio(false);
    counted_after += output.underruns() - before;
  }
  expect_server_holds(output, kBuffer, base_queue_frames(pipewire, kBuffer), pipewire, "played again");
  const std::uint64_t rendered = counted->next.load();
  const bool real_time = graph_in_real_time(server_);
  EXPECT_FALSE(output.poll_failure());
  log->stop();
  std::move(output).close();
  stalls.stop();
  expect_written_whole(written);

  // Each recording between its pauses, from the first frame after each: the
  // pauses are its silences of most of 400 ms.
  std::array<std::vector<Heard>, kPauses> alone;
  for (auto* recording : {recordings.one.get(), recordings.two.get()}) {
    const std::vector<float> samples = recording->stop();
    std::vector<std::size_t> resumed;
    std::string longest;
    for (const auto& run : test_support::silent_runs_inside(samples, 2, 4)) {
      if (run.frames >= kPauseFrames) resumed.push_back(run.first_frame + run.frames);
      if (run.frames >= 480) longest += " " + std::to_string(run.frames) + " at " + std::to_string(run.first_frame);
    }
    ASSERT_EQ(resumed.size(), std::size_t{kPauses})
        << "a recording heard other than " << kPauses << " pauses in " << samples.size() / 2
        << " frames; its silences of 10 ms or more:" << longest;
    for (int k = 0; k < kPauses; ++k) {
      const std::size_t to = k + 1 < kPauses ? resumed[k + 1] - kPauseFrames : samples.size() / 2;
      alone[k].push_back(heard_of(samples, *recording, resumed[k], to));
    }
  }
  test_support::StallExcuses excuses(stalls.stalls(), 48000, kBuffer);
  test_support::StallExcuses graph_excuses(stalls.graph_stalls(), 48000, kBuffer);
  const std::uint64_t closed_from = rendered - closing_tail();
  std::uint64_t reported_missing = 0;
  std::vector<Span> gaps;
  std::vector<test_support::SilentRun> gap_runs;
  std::uint64_t lost = 0;
  std::array<Heard, kPauses> boths;
  for (int k = 0; k < kPauses; ++k) {
    SCOPED_TRACE("after pause " + std::to_string(k + 1));
    const Heard& both = boths[k] = heard_by_both(alone[k][0], alone[k][1]);
    EXPECT_GT(both.frames, 24000u) << "too little was heard after the resume";
    EXPECT_EQ(both.repeated, 0u) << "frames were heard twice after the resume";
    gaps.insert(gaps.end(), both.gap_played.begin(), both.gap_played.end());
    gap_runs.insert(gap_runs.end(), both.gaps.begin(), both.gaps.end());
    lost += lost_by_a_recorder(alone[k], both);
    for (const auto& m : both.skipped) {
      if (m.last >= closed_from) continue;
      const std::string counts = " (counts " + std::to_string(m.first) + " to " + std::to_string(m.last) + ")";
      expect_missing_excused(m, counts, pipewire, real_time, graph_excuses, "after the resume", reported_missing);
    }
  }
  test_support::expect_gaps_within(excuses, gap_runs, gaps, 0, stalls.describe());
  // The count is the gaps heard after the resumes, the pauses never among
  // them. Through PipeWire a busy machine once counted one more that
  // neither recording heard: one is allowed where a stall was measured.
  const std::uint64_t unheard = pipewire && excuses.longest_frames() > 0 ? 1 : 0;
  auto bounds = excuses.count_bounds(gaps, accounts_of(GetParam()), lost);
  bounds.most += unheard;
  std::cout << "counted " << counted_after << " after " << kPauses << " pauses for " << gaps.size()
            << " gaps heard (allowed " << bounds.least << " to " << bounds.most << "); " << stalls.describe()
            << "; the longest stall " << excuses.longest_frames() << " frames\n";
  EXPECT_GE(counted_after, bounds.least);
  EXPECT_LE(counted_after, bounds.most);
  // And each dropout was counted once its loss had begun to play (a frame's
  // time is late by at most the recorder's latency): by any moment no more
  // dropouts than the losses begun by then allow, so a pause counted as one
  // shows at the resume, before anything was lost. Through PipeWire the
  // frames its graph dropped without a gap are losses too.
  std::vector<Span> losses;
  for (const Heard& both : boths) {
    const auto heard = losses_heard(both, pipewire, [](const Span&) { return true; });
    losses.insert(losses.end(), heard.begin(), heard.end());
  }
  std::uint64_t seen = 0;
  for (const std::int64_t at : log->dropouts()) {
    if (at < first_resume) continue;
    ++seen;
    std::vector<Span> begun;
    for (const Span& loss : losses)
      if (loss.from - test_support::kRecordingLatencyNanos <= at) begun.push_back(loss);
    const std::uint64_t allowed = excuses.count_bounds(begun, accounts_of(GetParam()), lost).most + unheard;
    EXPECT_LE(seen, allowed) << "dropout " << seen << " was counted "
                             << static_cast<double>(at - first_resume) / 1e6 << " ms after the first resume, with "
                             << begun.size() << " losses begun by then";
  }
  RecordProperty("excused", excuses.summary());
  RecordProperty("excused_graph_losses", graph_excuses.summary());
  if (pipewire && !real_time) {
    std::cout << "PipeWire's data loop does not run in real time here: the " << reported_missing
              << " frames its graph dropped are reported, not failed\n";
    RecordProperty("frames_the_server_dropped", std::to_string(reported_missing));
  }
}

// Through PipeWire a stream's node that its PulseAudio interface cannot run
// (the interface's process stands still) loses cycles in the graph while
// the stream still holds audio: no underflow notice comes, and the server
// answers no timing request while it stands still, so only the graph tells
// of it then. The dropout is counted while the interface still stands
// still, and counted once, though the interface's timing shows it again
// once it runs.
TEST(PulseNullPipeWire, ALossOnlyTheGraphTellsOfIsCountedAtOnceAndOnce) {
  const auto server = test_support::test_server(ServerKind::PipeWire);
  if (!server) GTEST_SKIP() << "PipeWire test server not running";
  auto recordings = record_twice(ServerKind::PipeWire, *server);
  ASSERT_TRUE(recordings.started) << recordings.why();
  test_support::StallWatch stalls(test_support::audio_threads(*server, {recordings.one->pid(), recordings.two->pid()}));
  auto opened = open_counted(*server, 512);
  ASSERT_TRUE(opened.output) << opened.error;
  DesktopOutput& output = *opened.output;
  const auto counted = opened.counted;
  ASSERT_TRUE(wait_for([&] { return counted->calls.load() > 80; }));
  if (!output.failure().graph_watched.load()) GTEST_SKIP() << "PipeWire's graph is not watched here (no profiler)";
  const pid_t interface = test_support::sound_server_pid(*server, true);
  ASSERT_GT(interface, 0);
  const std::uint64_t before = output.underruns();
  const std::int64_t stopped_at = test_support::monotonic_nanos();
  ::kill(interface, SIGSTOP);
  // Until the graph's account is counted (a cycle, some milliseconds), with
  // a bound for a hang; the interface runs again whatever happened.
  const bool told = wait_for([&] { return output.underruns() > before; }, 2000ms);
  ::kill(interface, SIGCONT);
  const std::int64_t resumed_at = test_support::monotonic_nanos();
  EXPECT_TRUE(told) << "no dropout was counted while the interface stood still";
  const std::uint64_t calls = counted->calls.load();
  EXPECT_TRUE(wait_for([&] { return counted->calls.load() > calls + 100; }));
  const std::uint64_t counted_after = output.underruns() - before;
  EXPECT_FALSE(output.poll_failure());
  std::move(output).close();
  stalls.stop();
  Heard both = recordings.stop();
  // What the recordings heard from the stop on: the loss itself (a gap, or
  // counts missing where the graph dropped what it had taken), and any
  // other gap, which a stall must explain.
  const std::vector<Span> losses = losses_heard(both, true, [&](const Span& p) { return p.to >= stopped_at; });
  ASSERT_FALSE(losses.empty()) << "the recordings heard no loss while the interface stood still";
  const test_support::StallExcuses excuses(stalls.stalls(), 48000, 512);
  // What was lost while the interface stood still, and in the queue's time
  // after (a tenth of a second), is the stop's own loss, however the graph
  // played it (a sliver may part it into two gaps): one dropout.
  std::vector<Span> others;
  for (std::size_t i = 1; i < losses.size(); ++i)
    if (losses[i].from > resumed_at + 100'000'000) others.push_back(losses[i]);
  const auto bounds = excuses.count_bounds(others, test_support::StallExcuses::Accounts::Timed);
  std::cout << "counted " << counted_after << " for " << losses.size() << " losses heard after the stop (allowed "
            << 1 + bounds.least << " to " << 1 + bounds.most << "); " << stalls.describe() << "; the longest stall "
            << excuses.longest_frames() << " frames\n";
  EXPECT_GE(counted_after, 1 + bounds.least);
  EXPECT_LE(counted_after, 1 + bounds.most);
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
struct Opening {
  std::uint64_t first = 0;
  struct Gap {
    std::uint64_t after; // the count before the gap
    std::uint64_t frames;
    Span played;
  };
  std::vector<Gap> gaps;
  std::vector<Heard::Skipped> missing; // the counts not heard
};

constexpr unsigned kStreamShift = 20;
constexpr std::uint64_t kOpening = 12000;

std::vector<Opening> played_streams(const std::vector<float>& samples, const test_support::MonitorRecording& recording) {
  std::vector<Opening> played;
  std::optional<std::uint64_t> last;
  std::size_t silent = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0.0f && samples[i + 1] == 0.0f) {
      ++silent;
      continue;
    }
    // A frame with one silent channel carries no count (see heard_of).
    if (samples[i] == 0.0f || samples[i + 1] == 0.0f) continue;
    const std::uint64_t k = frame_count(samples[i], samples[i + 1]);
    // A frame heard again (the count going back) is no stream of its own
    // and no gap: what was written is in order (WrittenAudio).
    if (last && k <= *last) {
      silent = 0;
      continue;
    }
    const std::uint64_t into = k & ((std::uint64_t{1} << kStreamShift) - 1); // the frame's place in its stream
    if (!last || (k >> kStreamShift) != (*last >> kStreamShift)) {
      played.push_back({k, {}, {}});
      // A stream first heard after its first frame: those before were not.
      if (into > 0 && into < kOpening) {
        played.back().missing.push_back({k - into, k - 1, recording.missed_before(i / 2, into)});
      }
    } else if (into < kOpening) {
      const std::size_t frame = i / 2;
      if (silent >= 4) {
        played.back().gaps.push_back(
            {*last, silent, recording.played_over(frame - silent, silent)});
      }
      if (k != *last + 1) {
        const std::uint64_t n = k - *last - 1;
        played.back().missing.push_back({*last + 1, k - 1, recording.missed_before(frame, n)});
      }
    }
    last = k;
    silent = 0;
  }
  return played;
}

// Names a saved preference may hold from the older PortAudio path, which
// meant the server's default: each plays on the default sink, heard from
// its first frame on, with no gap as it starts and all it rendered written
// whole. A name that matches nothing is refused. A gap both recordings
// heard is excused only by a stall of the audio's cores that overlapped it
// (test_support::StallExcuses), and so are frames missing through
// PipeWire, a stream's first ones among them, whose graph drops cycles it
// had already taken while they stand still; through PulseAudio no frame
// queued goes missing.
TEST_P(ServerStream, NamesOfTheOlderPathsSystemDevicePlayOnTheDefaultSink) {
  const std::vector<std::string> names{"pulse", "default", "sysdefault", "tavrino_pulse"};
  ASSERT_TRUE(names_system_device("tavrino_pulse")) << "HOME's .asoundrc names it as a pcm of the pulse plugin";
  auto recordings = record_twice(GetParam(), server_);
  ASSERT_TRUE(recordings.started) << recordings.why();
  test_support::StallWatch stalls(test_support::audio_threads(server_, {recordings.one->pid(), recordings.two->pid()}));
  std::vector<std::shared_ptr<Counted>> streams;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto counted = streams.emplace_back(std::make_shared<Counted>());
    counted->next = std::uint64_t{i} << kStreamShift;
    watch_written_audio(true);
    auto opened = open_counted(server_, 512, kQueueStepBackAfter, names[i], counted);
    ASSERT_TRUE(opened.output) << names[i] << ": " << opened.error;
    EXPECT_TRUE(wait_for([&] { return counted->next.load() >= (std::uint64_t{i} << kStreamShift) + 24000; }));
    EXPECT_FALSE(opened.output->poll_failure());
    {
      SCOPED_TRACE(names[i]);
      expect_written_whole(written_audio());
    }
    watch_written_audio(false);
    std::move(*opened.output).close();
  }
  for (const std::string missing : {"hw:7,0", "Gone Card"}) {
    const auto refused = open_counted(server_, 512, kQueueStepBackAfter, missing);
    EXPECT_FALSE(refused.output);
    EXPECT_TRUE(refused.error.starts_with("audio device error: output device not found: " + missing)) << refused.error;
  }
  const bool real_time = graph_in_real_time(server_);
  stalls.stop();
  test_support::StallExcuses excuses(stalls.stalls(), 48000, 512);
  // What PipeWire's graph itself dropped: a wake a few milliseconds late may
  // cost it a cycle (StallWatch::graph_stalls).
  test_support::StallExcuses graph_excuses(stalls.graph_stalls(), 48000, 512);
  std::cout << stalls.describe() << "; the longest stall " << excuses.longest_frames() << " frames\n";
  RecordProperty("longest_stall_frames", std::to_string(excuses.longest_frames()));
  const auto one = played_streams(recordings.one->stop(), *recordings.one);
  const auto two = played_streams(recordings.two->stop(), *recordings.two);
  const auto firsts = [](const std::vector<Opening>& played) {
    std::string out;
    for (const auto& p : played) out += " " + std::to_string(p.first);
    return out;
  };
  ASSERT_EQ(one.size(), names.size()) << "streams heard from:" << firsts(one);
  ASSERT_EQ(two.size(), names.size()) << "streams heard from:" << firsts(two);
  std::uint64_t reported_missing = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::uint64_t base = std::uint64_t{i} << kStreamShift;
    // Each stream in its turn; how much of its start was heard is below.
    EXPECT_EQ(one[i].first >> kStreamShift, i);
    EXPECT_EQ(two[i].first >> kStreamShift, i);
    for (const auto& gap : one[i].gaps) {
      const bool both = std::any_of(two[i].gaps.begin(), two[i].gaps.end(),
                                    [&](const Opening::Gap& g) { return g.after == gap.after; });
      if (!both) continue;
      const std::string what = names[i] + ": a gap after frame " + std::to_string(gap.after - base);
      EXPECT_TRUE(excuses.excuse(what, gap.frames, 0, gap.played))
          << what << " of " << gap.frames << " frames, " << excuses.unexcused(gap.played) << "; "
          << callbacks_around(*streams[i], gap.after, base);
    }
    // A count one recording missed and the other heard was played.
    for (const auto& m : skipped_by_both(one[i].missing, two[i].missing)) {
      const std::string counts =
          " (counts " + std::to_string(m.first - base) + " to " + std::to_string(m.last - base) + ")";
      expect_missing_excused(m, counts, GetParam() == ServerKind::PipeWire, real_time, graph_excuses, names[i],
                             reported_missing);
    }
  }
  RecordProperty("excused", excuses.summary());
  RecordProperty("excused_graph_losses", graph_excuses.summary());
  if (!real_time && GetParam() == ServerKind::PipeWire) {
    std::cout << "PipeWire's data loop does not run in real time here: the " << reported_missing
              << " frames its graph dropped are reported, not failed\n";
    RecordProperty("frames_the_server_dropped", std::to_string(reported_missing));
  }
}

INSTANTIATE_TEST_SUITE_P(PulseNullServers, ServerStream, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         kind_name);

} // namespace
} // namespace audio::server_tests
