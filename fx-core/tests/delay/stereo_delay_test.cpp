#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "delay/delay_signals.hpp"
#include "fx/delay/stereo_delay.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using DelayValues = std::array<double, StereoDelay::kValueCount>;

// Descriptor order: left ms, right ms, feedback, crossfeed, low cut, high cut,
// rate, depth, right phase, duck dB, duck release, width, mix, left beats,
// right beats.
DelayValues delay_defaults() { return {340, 435, 0.38, 0.35, 95, 6500, 0.4, 0.22, 90, 0, 250, 1, 0.25, 0, 0}; }

// No feedback, modulation or ducking, width 1, all wet.
DelayValues measured(double left_ms, double right_ms) {
  DelayValues v = delay_defaults();
  v[0] = left_ms;
  v[1] = right_ms;
  v[2] = 0.0;
  v[4] = 0.0;
  v[7] = 0.0;
  v[9] = 0.0;
  v[11] = 1.0;
  v[12] = 1.0;
  return v;
}

StereoDelay make(double rate, const DelayValues& v) { return StereoDelay(*StereoDelay::layout(rate), rate, v); }

TEST(StereoDelay, ImpulseArrivesAtTheSetTimes) {
  StereoDelay delay = make(48000.0, measured(100.0, 200.0));
  for (std::size_t n = 0; n < 10000; ++n) {
    const float x = n == 0 ? 1.0f : 0.0f;
    const StereoFrame y = delay.process(x, x, 120.0);
    ASSERT_EQ(y.left, n == 4800 ? 1.0f : 0.0f) << n;
    ASSERT_EQ(y.right, n == 9600 ? 1.0f : 0.0f) << n;
  }
}

TEST(StereoDelay, BeatsFollowTheTempo) {
  struct Case {
    double ms, beats, tempo, expected;
  };
  const Case cases[] = {
      {340, 1, 120, 500}, {340, 4, 60, 2000}, {340, 0.5, 120, 250}, {340, 0, 60, 340},
      {340, 0.01, 600, 1},  // 1 ms at the bottom
      {340, 2, 0, 2000},    // an infinite time is cut
      {340, 1, std::nan(""), 340},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StereoDelay::side_ms(c.ms, c.beats, c.tempo), c.expected) << c.beats << " " << c.tempo;
  }

  DelayValues v = measured(100.0, 100.0);
  v[13] = 1.0;
  StereoDelay delay = make(48000.0, v);
  delay.process(0.0f, 0.0f, 120.0);
  EXPECT_EQ(delay.glide_left().to(), 24000.0);
  EXPECT_EQ(delay.glide_right().to(), 4800.0);
}

TEST(StereoDelay, TempoChangeCrossfadesBetweenTheTwoReadsOnly) {
  DelayValues v = measured(100.0, 100.0);
  v[13] = 1.0;  // left follows the tempo: 500 ms, then 600 ms at 100 bpm
  StereoDelay delay = make(48000.0, v);
  const std::size_t change = 30000;
  const std::size_t length = 1152;
  const auto x = testing::noise(change + length + 200);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double tempo = n < change ? 120.0 : 100.0;
    const float y = delay.process(x[n], 0.0f, tempo).left;
    if (n < 24000) continue;
    const double old_read = x[n - 24000];
    const double new_read = x[n - 28800];
    const double expected = testing::crossfade_read(n, change, length, old_read, new_read);
    ASSERT_NEAR(y, expected, 2e-7) << n;
  }
}

TEST(StereoDelay, ModulationSweepsTheReadAndStopsTwoSamplesShort) {
  struct Case {
    double delay_ms, depth_ms, swing, cap;
  };
  // At 8000 Hz: 100 ms with 2 ms of depth swings ±16 samples; 1 ms (8
  // samples) with 6 ms swings 48 samples but is cut at ±6.
  for (const Case& c : {Case{100.0, 2.0, 16.0, 798.0}, Case{1.0, 6.0, 48.0, 6.0}}) {
    DelayValues v = measured(c.delay_ms, c.delay_ms);
    v[6] = 8.0;
    v[7] = c.depth_ms;
    v[8] = 90.0;
    StereoDelay delay = make(8000.0, v);
    const double base = c.delay_ms * 8.0;
    double lowest = 1e9;
    for (std::size_t n = 0; n < 3000; ++n) {
      // A ramp: the cubic read of a straight line is exact, so the output
      // gives the read position.
      const auto x = static_cast<float>(n);
      const StereoFrame y = delay.process(x, x, 120.0);
      if (n < 900) continue;
      const double theta = 2.0 * std::numbers::pi * 8.0 * static_cast<double>(n) / 8000.0;
      const double left_delay = static_cast<double>(n) - y.left;
      const double right_delay = static_cast<double>(n) - y.right;
      ASSERT_NEAR(left_delay, base + std::clamp(c.swing * std::sin(theta), -c.cap, c.cap), 2e-3) << n;
      ASSERT_NEAR(right_delay, base + std::clamp(c.swing * std::cos(theta), -c.cap, c.cap), 2e-3) << n;
      lowest = std::fmin(lowest, left_delay);
    }
    EXPECT_NEAR(lowest, base - std::fmin(c.swing, c.cap), 1e-3) << c.delay_ms;
  }
}

TEST(StereoDelay, CrossFedFeedbackAlternatesSidesAndDecays) {
  DelayValues v = measured(10.0, 10.0);
  v[2] = 0.5;
  v[3] = 1.0;  // everything crosses over
  v[5] = 9000.0;
  StereoDelay delay = make(48000.0, v);
  std::array<double, 6> left_sums{};
  std::array<double, 6> right_sums{};
  for (std::size_t n = 0; n < 480 * 6; ++n) {
    const StereoFrame y = delay.process(n == 0 ? 1.0f : 0.0f, 0.0f, 120.0);
    left_sums[n / 480] += y.left;
    right_sums[n / 480] += y.right;
  }
  // The low-pass has unit gain at DC, so each echo sums to its level.
  const double expected_left[6] = {0, 1, 0, 0.25, 0, 0.0625};
  const double expected_right[6] = {0, 0, 0.5, 0, 0.125, 0};
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_NEAR(left_sums[k], expected_left[k], 1e-5) << k;
    EXPECT_NEAR(right_sums[k], expected_right[k], 1e-5) << k;
  }
}

TEST(StereoDelay, MixZeroReturnsTheInputWhileRecordingAndDucking) {
  DelayValues v = delay_defaults();
  v[12] = 0.0;
  v[9] = 12.0;
  StereoDelay delay = make(48000.0, v);
  const auto x = testing::noise(4800);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const StereoFrame y = delay.process(x[n], -x[n], 120.0);
    ASSERT_EQ(y, (StereoFrame{x[n], -x[n]})) << n;
  }
  EXPECT_GT(delay.lines().left.nonzero(), 4000u);
  EXPECT_GT(delay.duck_envelope(), 0.1f);
  EXPECT_EQ(delay.duck_amount(), static_cast<float>(std::pow(10.0, 0.6) - 1.0));
  EXPECT_FALSE(delay.is_silent());
}

TEST(StereoDelay, DuckingLowersTheWetByItsDepthAtFullScale) {
  DelayValues v = measured(10.0, 10.0);
  v[9] = 20.0;
  StereoDelay delay = make(48000.0, v);
  float y = 0.0f;
  // A full-scale square keeps the detector at 1; the delayed wet is the
  // square itself.
  for (std::size_t n = 0; n < 20000; ++n) y = delay.process((n / 7) % 2 ? 1.0f : -1.0f, 0.0f, 120.0).left;
  EXPECT_NEAR(std::fabs(y), 0.1, 1e-4);
}

TEST(StereoDelay, WidthScalesTheWetSide) {
  struct Case {
    double width;
    float left, right;
  };
  // An impulse of 1 on the left and 0.5 on the right: mid 0.75, side 0.25.
  for (const Case& c : {Case{1.0, 1.0f, 0.5f}, Case{0.0, 0.75f, 0.75f}, Case{2.0, 1.25f, 0.25f}}) {
    DelayValues v = measured(10.0, 10.0);
    v[11] = c.width;
    StereoDelay delay = make(48000.0, v);
    StereoFrame y{};
    for (std::size_t n = 0; n <= 480; ++n) y = delay.process(n == 0 ? 1.0f : 0.0f, n == 0 ? 0.5f : 0.0f, 120.0);
    EXPECT_EQ(y, (StereoFrame{c.left, c.right})) << c.width;
  }
}

TEST(StereoDelay, SetterRecomputesOnlyChangedCoefficientsAndSanitises) {
  StereoDelay delay = make(48000.0, delay_defaults());
  const float low = delay.lowcut_coefficient();
  EXPECT_EQ(low, static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 95.0 / 48000.0)));
  DelayValues v = delay_defaults();
  v[4] = 0.0;
  v[0] = std::nan("");
  v[2] = 5.0;
  delay.set(v);
  EXPECT_EQ(delay.lowcut_coefficient(), 0.0f);
  EXPECT_EQ(delay.values()[0], 340.0);
  EXPECT_EQ(delay.values()[2], 0.97);

  // With the low cut off the high-pass state stays 0.
  for (std::size_t n = 0; n < 2000; ++n) delay.process(1.0f, 1.0f, 120.0);
  EXPECT_EQ(delay.filter_states()[0], 0.0f);
  EXPECT_EQ(delay.filter_states()[1], 0.0f);
}

TEST(StereoDelay, SilenceResetAndAllocation) {
  const double rate = 48000.0;
  const auto layout = *StereoDelay::layout(rate);
  EXPECT_EQ(layout.lines[0].samples, 96288u + 3u);
  test_support::AllocationCounter construction;
  StereoDelay delay(layout, rate, delay_defaults());
  EXPECT_EQ(construction.count(), 2u);
  EXPECT_TRUE(delay.is_silent());

  const DelayValues v = delay_defaults();
  const auto x = testing::noise(4800);
  test_support::AllocationCounter counter;
  for (float s : x) {
    delay.set(v);
    delay.process(s, s, 120.0);
  }
  EXPECT_FALSE(delay.is_silent());
  delay.reset();
  EXPECT_TRUE(delay.is_silent());
  EXPECT_EQ(delay.phase(), 0.0);
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
