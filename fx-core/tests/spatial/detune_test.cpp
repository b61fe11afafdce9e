/*
 * Checks a two-voice detuner in which each voice reads a delay line at a drifting offset and jumps
 * back through a short crossfade when it has strayed too far. Settings travel as one array of 17
 * values indexed by V, and set replaces them all at once. The tests switch off drift, ducking or
 * the dry path as needed and then read the voice state beside the output. That lets jump times,
 * offsets and pitch be compared with figures worked out from the cents and the delay.
 */
#include "fx/spatial/detune.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using V = StereoDetune::Value;

// The order of the numbers must match the indices in V, because set writes by position. A
// std::array keeps the building of a settings block free of allocations, which the counting test
// at the end depends on.
struct DetuneValues {
  std::array<double, 17> v = {1.0, 1.0, -9.0, 12.0, 17.0, 0.28, -0.84, 28.0, 0.28,
                              0.84, 130.0, 8800.0, 1.5, 0.31, 0.45, 68.0, 0.0};
  DetuneValues& set(std::size_t i, double x) {
    v[i] = x;
    return *this;
  }
};

// No detune, no drift, no ducking, voice A hard left and B hard right, wet
// only.
DetuneValues plain() {
  // Hard panning gives each output channel one voice alone, so left measures voice A and right
  // voice B.
  return DetuneValues()
      .set(V::dry, 0.0)
      .set(V::a_detune, 0.0)
      .set(V::b_detune, 0.0)
      .set(V::drift_cents, 0.0)
      .set(V::protection, 0.0)
      .set(V::a_level, 1.0)
      .set(V::b_level, 1.0)
      .set(V::a_pan, -1.0)
      .set(V::b_pan, 1.0);
}

StereoDetune make(float rate, const DetuneValues& values) {
  return StereoDetune(rate, StereoDetune::layout(rate).value(), values.v);
}

// The seed is fixed, so each new instance repeats the same sequence and a failure can be
// reproduced.
struct Noise {
  std::mt19937 rng{11};
  std::uniform_real_distribution<float> d{-0.5f, 0.5f};
  float operator()() { return d(rng); }
};

TEST(StereoDetune, WithoutDetuneOrDriftTheVoicesArePlainDelaysOfTheFilteredInput) {
  StereoDetune detune = make(48000.0f, plain().set(V::low_cut_hz, 130.0));
  filter::SvfSection64 low = filter::tpt_f64_rate(48000.0f), high = filter::tpt_f64_rate(48000.0f);
  filter::tpt_f64(low, 130.0, 0.7071067811865476);
  filter::tpt_f64(high, 8800.0, 0.7071067811865476);
  Noise noise;
  std::vector<float> filtered;
  for (std::size_t n = 0; n < 4000; ++n) {
    const float x = noise();
    const StereoFrame y = detune.process(x, 0.0f);
    ASSERT_FALSE(detune.voice(0).splicing) << n;
    // With a ratio of exactly 1 the offset never moves, so the read stays on whole samples and
    // exact equality is possible.
    ASSERT_EQ(detune.voice(0).offset, 0.0);
    // 17 ms is 816 samples.
    ASSERT_EQ(y.left, n >= 816 ? filtered[n - 816] : 0.0f) << n;
    ASSERT_EQ(y.right, 0.0f) << n;
    // Stored after the comparison, so filtered[n − 816] is the input of 816 frames ago. The low
    // cut runs first, its high output feeds the high cut, and the result is rounded to float once;
    // another order would change the last bits.
    filtered.push_back(static_cast<float>(filter::svf_tick(high, filter::svf_tick(low, double{x}).high).low));
  }
}

TEST(StereoDetune, ADelayChangeJumpsWithASixMillisecondCrossfade) {
  for (const float rate : {48000.0f, 44100.0f}) {
    StereoDetune detune = make(rate, plain());
    Noise noise;
    for (std::size_t n = 0; n < 2000; ++n) detune.process(noise(), noise());
    detune.set(plain().set(V::a_delay_ms, 40.0).v);
    // 288 samples at 48 kHz; at 44.1 kHz the 264.6 samples round to 265.
    const auto length = static_cast<std::size_t>(std::round(6.0 * rate * 0.001));
    // The crossfade weights run over 0/length … (length − 1)/length.
    for (std::size_t n = 1; n < length; ++n) {
      detune.process(noise(), noise());
      ASSERT_TRUE(detune.voice(0).splicing) << n;
      ASSERT_EQ(detune.voice(0).splice_step, n);
      ASSERT_FALSE(detune.voice(1).splicing) << n;
    }
    // One sample before the end the voice already holds its new base, while the old 17 ms delay is
    // kept for the outgoing read.
    EXPECT_EQ(detune.voice(0).splice_length, length);
    EXPECT_EQ(detune.voice(0).base, 40.0 * rate * 0.001);
    EXPECT_EQ(detune.voice(0).offset, 0.0);
    EXPECT_EQ(detune.voice(0).old_delay, 17.0 * rate * 0.001);
    detune.process(noise(), noise());
    EXPECT_FALSE(detune.voice(0).splicing);
  }
}

TEST(StereoDetune, DriftingReadsJumpBackAtTheirLimit) {
  // On silence the splice search returns its preferred position, 0.65 of
  // the limit back toward the base.
  struct Case {
    std::size_t voice;
    double cents, delay_ms;
  };
  const Case cases[] = {{0, -9.0, 17.0}, {0, -9.0, 60.0}, {1, 12.0, 28.0}, {1, 50.0, 6.0}, {0, 25.0, 120.0}};
  for (const Case& c : cases) {
    const double rate = 48000.0;
    DetuneValues values = plain().set(c.voice == 0 ? V::a_detune : V::b_detune, c.cents);
    values.set(c.voice == 0 ? V::a_delay_ms : V::b_delay_ms, c.delay_ms);
    StereoDetune detune = make(48000.0f, values);
    // The read position slips by e samples per frame: at −9 cents the ratio is 0.99481, so the
    // offset grows by 0.00519 each frame.
    const double e = 1.0 - std::exp2(c.cents / 1200.0);
    const double base = c.delay_ms * rate * 0.001;
    // For 17 ms the base is 816 samples, so the limit is 0.58 × 816 = 473.3; for 60 ms the cap of
    // 13 ms, or 624 samples, is the smaller. Tying the limit to the base keeps a short delay from
    // being used up.
    const double lim = std::fmin(13.0 * rate * 0.001, 0.58 * base);
    std::size_t n = 0;
    double offset = 0.0;
    while (!detune.voice(c.voice).splicing) {
      // Taken before the call, so after the loop it holds the last offset before the jump, which
      // is n − 1 steps of drift.
      offset = detune.voice(c.voice).offset;
      detune.process(0.0f, 0.0f);
      ASSERT_LT(++n, 200000u);
    }
    EXPECT_GE(std::fabs(offset), lim) << c.cents;
    EXPECT_LT(std::fabs(offset), lim + std::fabs(e) * 1.000001) << c.cents;
    EXPECT_NEAR(offset, e * static_cast<double>(n - 1), 1e-6) << c.cents;
    // After the jump's own step of drift.
    const double sign = e > 0.0 ? 1.0 : -1.0;
    // In the first case the jump goes from about 473.3 to −307.6, on the far side of the base,
    // which leaves more room before the next one.
    EXPECT_NEAR(detune.voice(c.voice).offset, -0.65 * lim * sign + e, 1e-9) << c.cents;
    EXPECT_EQ(detune.voice(c.voice).base, base);
  }
  EXPECT_NEAR(1.0 - std::exp2(-9.0 / 1200.0), 0.0051851, 1e-7);
}

// Frequency from the rising zero crossings, interpolated.
double detune_crossing_frequency(const std::vector<float>& y, double rate) {
  // Needs at least two rising crossings. Between the first and the last lie count − 1 full cycles,
  // and the straight line between two samples places each crossing at a fraction of a frame.
  double first = -1.0, last = -1.0;
  std::size_t count = 0;
  for (std::size_t n = 1; n < y.size(); ++n) {
    if (y[n - 1] < 0.0f && y[n] >= 0.0f) {
      const double t = static_cast<double>(n - 1) + y[n - 1] / (y[n - 1] - y[n]);
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  return static_cast<double>(count - 1) * rate / (last - first);
}

TEST(StereoDetune, MeasuredPitchShiftOfASineBetweenJumps) {
  struct Case {
    double a_cents, b_cents;
  };
  for (const Case c : {Case{-9.0, 12.0}, Case{35.0, -25.0}}) {
    StereoDetune detune =
        make(48000.0f, plain().set(V::a_detune, c.a_cents).set(V::b_detune, c.b_cents).set(V::low_cut_hz, 0.0));
    std::vector<float> left, right;
    for (std::size_t n = 0; n < 18000; ++n) {
      const auto x = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0));
      const StereoFrame y = detune.process(x, x);
      // A jump would disturb the phase and spoil the count of cycles. The soonest is due at +35
      // cents on 17 ms: 473.3 / 0.0204 is about 23200 frames, well past the 18000 rendered.
      ASSERT_FALSE(detune.voice(0).splicing || detune.voice(1).splicing) << n;
      // Voice B starts to sound only after 28 ms, or 1344 samples; the rest of the skip lets the
      // filter settle.
      if (n >= 2000) {
        left.push_back(y.left);
        right.push_back(y.right);
      }
    }
    EXPECT_NEAR(1200.0 * std::log2(detune_crossing_frequency(left, 48000.0) / 1000.0), c.a_cents, 0.1) << c.a_cents;
    EXPECT_NEAR(1200.0 * std::log2(detune_crossing_frequency(right, 48000.0) / 1000.0), c.b_cents, 0.1) << c.b_cents;
  }
}

TEST(StereoDetune, VoiceInputOneGivesBothVoicesTheMonoMean) {
  struct Case {
    double source;
    bool same;
  };
  for (const Case c : {Case{1.0, true}, Case{0.0, false}}) {
    // Equal delays leave the source as the only thing that could make the two voices differ.
    StereoDetune detune = make(48000.0f, plain().set(V::source, c.source).set(V::b_delay_ms, 17.0));
    Noise noise;
    bool differed = false;
    for (std::size_t n = 0; n < 3000; ++n) {
      const StereoFrame y = detune.process(noise(), 0.0f);
      // With separate sources voice B reads the silent right input, so the right output must be
      // exactly 0.
      ASSERT_EQ(c.same ? y.left : 0.0f, y.right) << n;
      differed = differed || y.left != y.right;
    }
    // Without this check a render of pure silence would pass the loop in both cases.
    EXPECT_EQ(differed, !c.same);
  }
  // Half the left line's read when the right is silent.
  StereoDetune mono = make(48000.0f, plain().set(V::source, 1.0));
  StereoDetune left = make(48000.0f, plain());
  Noise noise;
  for (std::size_t n = 0; n < 2000; ++n) {
    const float x = noise();
    const float a = mono.process(x, 0.0f).left;
    const float b = left.process(x, 0.0f).left;
    ASSERT_NEAR(a, 0.5f * b, 1e-7f) << n;
  }
}

TEST(StereoDetune, UnitDryWithSilentVoicesPassesTheInput) {
  StereoDetune detune = make(44100.0f, DetuneValues().set(V::a_level, 0.0).set(V::b_level, 0.0));
  Noise noise;
  for (std::size_t n = 0; n < 20000; ++n) {
    const float l = noise(), r = noise();
    ASSERT_EQ(detune.process(l, r), (StereoFrame{l, r})) << n;
  }
}

TEST(StereoDetune, DefaultsRenderTenSecondsOfNoiseWithBothVoicesSplicing) {
  StereoDetune detune = make(48000.0f, DetuneValues());
  Noise noise;
  bool spliced[2] = {false, false};
  for (std::size_t n = 0; n < 480000; ++n) {
    const StereoFrame y = detune.process(noise(), noise());
    ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << n;
    ASSERT_LT(std::fabs(y.left), 10.0f);
    // At the default detunes the first jumps fall near 90000 frames, drift aside, so ten seconds
    // leave room for several.
    for (std::size_t i = 0; i < 2; ++i) {
      spliced[i] = spliced[i] || detune.voice(i).splicing;
    }
  }
  EXPECT_TRUE(spliced[0]);
  EXPECT_TRUE(spliced[1]);
}

TEST(StereoDetune, AnAttackDucksTheVoices) {
  StereoDetune detune = make(48000.0f, plain().set(V::protection, 1.0).set(V::low_cut_hz, 0.0));
  float peak_hold = 0.0f;
  for (std::size_t n = 0; n < 4800; ++n) {
    // The silence ahead of the sine makes its start an attack. The test follows the ducking
    // control of voice 0, not the level of the output.
    const float x = n >= 100 ? static_cast<float>(0.8 * std::sin(0.05 * n)) : 0.0f;
    detune.process(x, x);
    peak_hold = std::fmax(peak_hold, detune.voice(0).hold);
  }
  EXPECT_GT(peak_hold, 0.9f);
  EXPECT_LE(peak_hold, 1.0f);
}

TEST(StereoDetune, SilenceResetAndLowCutBypass) {
  StereoDetune detune = make(48000.0f, DetuneValues());
  EXPECT_TRUE(detune.is_silent());
  Noise noise;
  for (std::size_t n = 0; n < 2000; ++n) detune.process(noise(), noise());
  EXPECT_FALSE(detune.is_silent());
  EXPECT_NE(detune.low_cut(0).state1, 0.0);
  detune.set(DetuneValues().set(V::low_cut_hz, 0.0).v);
  // Switching the low cut off clears its state at once, and the later check shows that processing
  // no longer feeds it; old state therefore cannot return when the cut is switched on again.
  EXPECT_EQ(detune.low_cut(0).state1, 0.0);
  EXPECT_EQ(detune.low_cut(1).state2, 0.0);
  for (std::size_t n = 0; n < 2000; ++n) detune.process(noise(), noise());
  EXPECT_EQ(detune.low_cut(0).state1, 0.0);

  detune.reset();
  EXPECT_TRUE(detune.is_silent());
  // Reset restores start phases, not zeros: the voices begin their drift 0.37 of a cycle apart, so
  // they do not wander together.
  EXPECT_EQ(detune.voice(1).drift_phase, 0.37);
  EXPECT_EQ(detune.voice(0).drift_phase, 0.0);
  EXPECT_EQ(detune.voice(1).base, 28.0 * 48.0);
  EXPECT_FALSE(detune.voice(0).splicing);
  // Silence in stays silent once the lines have emptied.
  StereoDetune quiet = make(48000.0f, DetuneValues());
  for (std::size_t n = 0; n < 48000; ++n) ASSERT_EQ(quiet.process(0.0f, 0.0f), (StereoFrame{0.0f, 0.0f}));
  EXPECT_TRUE(quiet.is_silent());
}

TEST(StereoDetune, SetterSanitisesAndDerives) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN falls back to the −9 cents also used above, while a pan of 7 is held at 1, which leaves
  // exactly nothing on the left. The centre pan gives √0.5 on both sides, so the power stays
  // constant.
  StereoDetune detune = make(48000.0f, DetuneValues().set(V::a_detune, nan).set(V::b_pan, 7.0).set(V::a_pan, 0.0));
  EXPECT_EQ(detune.values()[V::a_detune], -9.0);
  EXPECT_EQ(detune.voice(0).ratio, std::exp2(-9.0 / 1200.0));
  EXPECT_EQ(detune.voice(1).pan_left, 0.0f);
  EXPECT_EQ(detune.voice(1).pan_right, 1.0f);
  EXPECT_EQ(detune.voice(0).pan_left, static_cast<float>(std::sqrt(0.5)));
  EXPECT_EQ(detune.voice(0).pan_right, static_cast<float>(std::sqrt(0.5)));
  EXPECT_EQ(detune.high_cut(0).cutoff, 8800.0);
  // At 8 kHz the high cut is held to 0.45 × rate.
  StereoDetune low = make(8000.0f, DetuneValues());
  EXPECT_EQ(low.high_cut(1).cutoff, 3600.0);

  // The constructor rejects 16 values where 17 are needed, and a layout made for another rate,
  // whose lines would not have the right length.
  EXPECT_THROW(StereoDetune(48000.0f, StereoDetune::layout(48000.0f).value(), std::vector<double>(16, 0.0)),
               base::InvariantFailure);
  EXPECT_THROW(StereoDetune(48000.0f, StereoDetune::layout(44100.0f).value(), DetuneValues().v), base::InvariantFailure);
}

TEST(StereoDetune, AllocatesItsTwoLinesAndNothingAfter) {
  const auto lines = StereoDetune::layout(48000.0f).value();
  EXPECT_EQ(lines.lines[0].samples, 7059u);
  EXPECT_EQ(lines.total.allocations, 2u);
  test_support::AllocationCounter counter;
  StereoDetune detune(48000.0f, lines, DetuneValues().v);
  EXPECT_EQ(counter.count(), 2u);
  counter.reset();
  Noise noise;
  for (std::size_t n = 0; n < 96000; ++n) {
    // The longer delay starts a crossfade and the lower cut derives new filter coefficients, both
    // while allocations are counted.
    if (n == 30000) detune.set(DetuneValues().set(V::a_delay_ms, 90.0).set(V::high_cut_hz, 3000.0).v);
    detune.process(noise(), noise());
  }
  detune.reset();
  EXPECT_TRUE(detune.is_silent());
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
