/*
 * Tests a stereo echo with feedback, damping, ping-pong, a side offset and a wet stage. Most tests
 * send an impulse through one-frame blocks and look at when and how strongly it returns. At 48 kHz
 * one millisecond is 48 samples, which gives the expected arrival frames. Delay and offset glide
 * once a sample has been processed and jump before that or after reset, so several tests first run
 * one silent frame. Silence means exact zeros in the histories and in the filter states.
 */
#include "fx/delay/echo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "graph/signal.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRate;
using base::kNaN;

// Plain delay: no feedback, all wet, no glide, cuts off.
EchoSettings plain(double delay_ms) { return {delay_ms, 0.0, 1.0, 4500.0, 0.0, false}; }

// Sizes the history for maximum_ms, which limits the delays that later settings can reach. The
// sizing result is dereferenced unchecked, so the maximum must be one that can be laid out.
Echo make(double maximum_ms, const EchoSettings& s, double rate = kRate) {
  return Echo(*echo_history_frames(maximum_ms, rate), rate, s);
}

struct Frames {
  std::vector<float> left, right;
};

// Runs `count` frames of the input given per frame; returns the output.
template <class F>
Frames run(Echo& echo, std::size_t count, F input) {
  Frames out;
  for (std::size_t n = 0; n < count; ++n) {
    auto [l, r] = input(n);
    // process works in place, so the one-frame buffers carry the input in and the output back.
    float lb[1] = {l}, rb[1] = {r};
    echo.process(lb, rb);
    out.left.push_back(lb[0]);
    out.right.push_back(rb[0]);
  }
  return out;
}

auto impulse(float left, float right) {
  // n restarts at 0 in each call of run, so every call sends a new impulse. A zero impulse is
  // simply silence.
  return [=](std::size_t n) { return n == 0 ? std::pair{left, right} : std::pair{0.0f, 0.0f}; };
}

std::size_t first_nonzero(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0.0f) return i;
  }
  // The size of the vector stands for no nonzero sample, which cannot be mistaken for a valid
  // index.
  return v.size();
}

TEST(EchoSizing, HistoryFramesAndStorageBytes) {
  struct Case {
    double ms, rate;
    std::size_t frames;
    std::uint64_t bytes;
  };
  // The counts match the delay in samples rounded up, plus 4: 350.5 ms at 44100 Hz is 15457.05, so
  // 15458 + 4 = 15462. A maximum of 0 ms counts as 1 ms, 48 + 4 = 52, and 16 frames is the
  // smallest history here.
  for (const Case c : {Case{1, 8000, 16, 128}, Case{5000, 384000, 1920004, 15360032}, Case{5000, 48000, 240004, 1920032},
                       Case{0, 48000, 52, 416}, Case{kNaN, 500, 16, 128}, Case{350.5, 44100, 15462, 123696}}) {
    EXPECT_EQ(*echo_history_frames(c.ms, c.rate), c.frames) << c.ms << " " << c.rate;
    EXPECT_EQ(echo_storage_bytes(c.ms, c.rate), c.bytes) << c.ms << " " << c.rate;
    EXPECT_EQ(8 * c.frames, c.bytes);  // two binary32 histories
  }
  // The frame count reports an impossible size as an error value, whereas the byte count stops
  // with an invariant failure.
  EXPECT_EQ(echo_history_frames(1e300, kRate).error(), dsp::StorageLayoutError::CapacityOverflow);
  try {
    (void)echo_storage_bytes(1e30, kRate);
    // Reached only if the call returned normally.
    ADD_FAILURE() << "no stop";
  } catch (const base::InvariantFailure& e) {
    EXPECT_EQ(e.message(), "echo histories must have an addressable storage layout");
  }
}

// A one-second history: silence needs every slot overwritten once.
TEST(Echo, ImpulseArrivesExactlyAfterTheDelay) {
  Echo echo = make(1000, plain(10.0));
  // Two seconds of input pass through a history of about one second, so the impulse has been
  // overwritten by the end.
  const Frames out = run(echo, 96000, impulse(1.0f, -0.5f));
  for (std::size_t n = 0; n < out.left.size(); ++n) {
    ASSERT_EQ(out.left[n], n == 480 ? 1.0f : 0.0f) << n;
    ASSERT_EQ(out.right[n], n == 480 ? -0.5f : 0.0f) << n;
  }
  EXPECT_TRUE(echo.is_silent());
}

TEST(Echo, FeedbackDecaysToExactSilence) {
  EchoSettings s = plain(10.0);
  s.feedback = 0.5;
  Echo echo = make(1000, s);
  const Frames out = run(echo, 1441, impulse(1.0f, 1.0f));
  // The first arrival is exact because the low-pass sits in the feedback path and acts from the
  // second pass on.
  EXPECT_EQ(out.left[480], 1.0f);
  EXPECT_GT(out.left[960], 0.1f);  // the first repeat, through the feedback low-pass
  EXPECT_FALSE(echo.is_silent());
  bool silent = false;
  for (int n = 0; n < 5 * 48000 && !silent; ++n) {
    float l[1] = {0.0f}, r[1] = {0.0f};
    echo.process(l, r);
    silent = echo.is_silent();
  }
  EXPECT_TRUE(silent);

  // Both values are far out of range. Feedback is held at 0.98, below 1, so that the loop still
  // loses energy on each pass.
  s.feedback = 7.0;
  s.damping_hz = 1e9;
  echo.set(s);
  EXPECT_EQ(echo.feedback().target, 0.98);
  const Frames loud = run(echo, 4 * 48000, impulse(1.0f, 1.0f));
  auto peak = [&](std::size_t from) {
    float p = 0.0f;
    for (std::size_t i = from; i < from + 48000; ++i) p = std::fmax(p, std::fabs(loud.left[i]));
    return p;
  };
  // Two seconds lie between the compared windows, 200 passes of a 10 ms loop, so even slow decay
  // must show.
  EXPECT_LT(peak(3 * 48000), 0.9f * peak(48000));
}

TEST(Echo, DelayIsClampedToTheHistory) {
  struct Case {
    double ms;
    std::size_t arrival;
  };
  // 100 ms of history: N = 4804 frames, the longest delay N − 2.
  for (const Case c : {Case{0.0, 1}, Case{-3.0, 1}, Case{0.01, 1}, Case{1000.0, 4802}, Case{50.0, 2400}}) {
    Echo echo = make(100, plain(c.ms));
    EXPECT_EQ(first_nonzero(run(echo, 6000, impulse(1.0f, 0.0f)).left), c.arrival) << c.ms;
  }
  // Construction aborts when the history or the rate leaves a clamp without a valid range.
  EXPECT_DEATH(Echo(2, kRate, EchoSettings{}), "echo delay clamp: history shorter than three frames");
  EXPECT_DEATH(Echo(64, 400.0, EchoSettings{}), "echo feedback low-pass clamp");
}

TEST(Echo, NonFiniteSettingsTakeTheirDefaults) {
  Echo echo = make(1000, {kNaN, kNaN, kNaN, kNaN, kNaN, false});
  // The defaults are 350 ms, feedback 0.35, mix 0.25, damping at 4500 Hz and a slew of 80 ms.
  EXPECT_EQ(echo.delay_target(), 350.0 * 48.0);
  EXPECT_EQ(echo.feedback().target, 0.35);
  EXPECT_EQ(echo.mix().target, 0.25);
  EXPECT_EQ(echo.damping_coefficient(), -std::expm1(-2.0 * std::numbers::pi * 4500.0 / kRate));
  EXPECT_EQ(echo.delay_coefficient(), -std::expm1(-1.0 / (0.08 * kRate)));
  // Finite values out of range are clamped rather than replaced: damping of 10 Hz becomes 200 Hz
  // and a slew of 9000 ms becomes 5 s.
  echo.set({10.0, -1.0, 3.0, 10.0, 9000.0, true});
  EXPECT_EQ(echo.feedback().target, 0.0);
  EXPECT_EQ(echo.mix().target, 1.0);
  EXPECT_EQ(echo.damping_coefficient(), -std::expm1(-2.0 * std::numbers::pi * 200.0 / kRate));
  EXPECT_EQ(echo.delay_coefficient(), -std::expm1(-1.0 / (5.0 * kRate)));
  EXPECT_TRUE(echo.ping_pong());
}

TEST(Echo, DelayChangesGlideOnceStarted) {
  EchoSettings s = plain(0.0);
  s.slew_ms = 80.0;
  Echo echo = make(5000, s);
  (void)run(echo, 1, impulse(0.0f, 0.0f));
  s.delay_ms = 1000.0;
  echo.set(s);
  std::size_t steps = 0;
  double previous = echo.delay_current();
  while (echo.delay_current() < 48000.0 - 1e-6 && steps < 400000) {
    (void)run(echo, 1, impulse(0.0f, 0.0f));
    // The delay may move by at most half a sample per sample, which limits the pitch shift heard
    // while it glides.
    ASSERT_LE(echo.delay_current() - previous, 0.5);
    previous = echo.delay_current();
    ++steps;
  }
  // Covering 48000 samples at half a sample each takes about 96000 steps, and the exponential
  // approach near the target adds more.
  EXPECT_GE(steps, 96000u);
  EXPECT_LT(steps, 400000u);

  s.slew_ms = 0.0;
  s.delay_ms = 20.0;
  echo.set(s);
  (void)run(echo, 1, impulse(0.0f, 0.0f));
  // With zero slew a running echo reaches the new delay, 20 ms or 960 samples, on the next sample.
  EXPECT_EQ(echo.delay_current(), 960.0);

  // Before the first sample (and after a reset) a change takes effect at once.
  echo.reset();
  s.slew_ms = 80.0;
  s.delay_ms = 500.0;
  echo.set(s);
  EXPECT_EQ(echo.delay_current(), 24000.0);
}

TEST(Echo, OffsetDelaysOneSide) {
  struct Case {
    double offset_ms;
    std::size_t left, right;
  };
  // A positive offset delays the right side and a negative one the left. 100 ms adds 4800 samples
  // to the one-sample minimum, and 250 ms arrives at the same frame because it is clamped.
  for (const Case c : {Case{100.0, 1, 4801}, Case{-100.0, 4801, 1}, Case{250.0, 1, 4801}, Case{10.0, 1, 481}}) {
    Echo echo = make(200, plain(0.0));
    echo.set_offset(c.offset_ms);
    echo.set_offset(kNaN);  // ignored
    const Frames out = run(echo, 6000, impulse(1.0f, 1.0f));
    EXPECT_EQ(first_nonzero(out.left), c.left) << c.offset_ms;
    EXPECT_EQ(first_nonzero(out.right), c.right) << c.offset_ms;
  }
  // Once running, the offset moves at most a quarter sample per sample.
  Echo echo = make(200, plain(0.0));
  (void)run(echo, 1, impulse(0.0f, 0.0f));
  echo.set_offset(50.0);
  // Setting the offset moves only its target; the current value changes when a sample is
  // processed.
  EXPECT_EQ(echo.offset_current(), 0.0);
  (void)run(echo, 1, impulse(0.0f, 0.0f));
  EXPECT_EQ(echo.offset_current(), 0.25);
}

TEST(Echo, PingPongAlternatesSides) {
  EchoSettings s = plain(10.0);
  s.feedback = 0.9;
  s.damping_hz = 20000.0;
  s.ping_pong = true;
  Echo echo = make(100, s);
  // The run ends with the measuring window of the fourth repeat, 240 frames from frame 1920.
  const Frames out = run(echo, 4 * 480 + 240, impulse(1.0f, 0.0f));
  auto energy = [](const std::vector<float>& v, std::size_t repeat) {
    double e = 0.0;
    // A window is used instead of a single frame because damping smears each later repeat over the
    // frames that follow.
    for (std::size_t i = repeat * 480; i < repeat * 480 + 240; ++i) e += double(v[i]) * v[i];
    return e;
  };
  for (std::size_t repeat = 1; repeat <= 4; ++repeat) {
    const bool on_left = repeat % 2 == 1;
    const double here = energy(on_left ? out.left : out.right, repeat);
    const double there = energy(on_left ? out.right : out.left, repeat);
    EXPECT_GT(here, 0.01) << repeat;
    // The input is on the left alone, so any leak between the sides would make this differ from
    // exact zero.
    EXPECT_EQ(there, 0.0) << repeat;
  }
}

TEST(Echo, MixZeroReturnsTheInputExactly) {
  // Every other setting is active, so only the mix of zero can account for an unchanged output.
  Echo echo = make(1000, {123.0, 0.7, 0.0, 3000.0, 40.0, true});
  echo.set_offset(-30.0);
  echo.wet().set(300.0, 5000.0, 1.7);
  const Frames out = run(echo, 20000, [](std::size_t n) {
    return std::pair{testing::sine(331.0, kRate, n), 0.3f * testing::sine(1700.0, kRate, n)};
  });
  for (std::size_t n = 0; n < out.left.size(); ++n) {
    ASSERT_EQ(out.left[n], testing::sine(331.0, kRate, n));
    ASSERT_EQ(out.right[n], 0.3f * testing::sine(1700.0, kRate, n));
  }
  // The histories are filled even at zero mix, so the echo holds sound although none is heard.
  EXPECT_FALSE(echo.is_silent());
  echo.reset();
  EXPECT_TRUE(echo.is_silent());
  EXPECT_FALSE(echo.started());
  // reset keeps the offset setting and jumps to it: -30 ms is -1440 samples.
  EXPECT_EQ(echo.offset_current(), -30.0 * 48.0);
}

TEST(Echo, SilenceCoversTheWetStageAndDampingStates) {
  Echo echo = make(50, plain(1.0));
  echo.wet().set(500.0, 0.0, 1.0);
  (void)run(echo, 1, impulse(1.0f, 0.0f));
  EXPECT_FALSE(echo.is_silent());
  // Long after the history has been overwritten the filters still ring down
  // to exact zeros.
  bool silent = false;
  // One second is ample for a 50 ms history and the filter tails, and the bound keeps a stuck
  // state from looping forever.
  for (int n = 0; n < 48000 && !silent; ++n) {
    float l[1] = {0.0f}, r[1] = {0.0f};
    echo.process(l, r);
    silent = echo.is_silent();
  }
  EXPECT_TRUE(silent);
  // An echo that reports silence must also have a silent history and wet stage; the filters can
  // outlast the history.
  EXPECT_TRUE(echo.left_history().is_silent());
  EXPECT_TRUE(echo.wet().is_silent());
}

TEST(Echo, AllocatesOnlyItsTwoHistories) {
  test_support::AllocationCounter building;
  Echo echo(*echo_history_frames(2000, kRate), kRate, EchoSettings{});
  // One allocation for each side's history.
  EXPECT_EQ(building.count(), 2u);

  test_support::AllocationCounter running;
  float l[1], r[1];
  for (std::size_t n = 0; n < 10000; ++n) {
    // Changes the delay, offset, width and cuts and toggles ping-pong every 1000 frames, so the
    // counter also covers glides and setting changes in mid-run.
    if (n % 1000 == 0) {
      echo.set({100.0 + static_cast<double>(n) / 100.0, 0.6, 0.5, 2000.0, 20.0, n % 2000 == 0});
      echo.set_offset(static_cast<double>(n) / 200.0);
      echo.wet().set(50.0, 8000.0, 1.5);
    }
    l[0] = testing::sine(200.0, kRate, n);
    r[0] = -l[0];
    echo.process(l, r);
    (void)echo.is_silent();
  }
  echo.reset();
  EXPECT_EQ(running.count(), 0u);
}

} // namespace
} // namespace fx
