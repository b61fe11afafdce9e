/*
 * Checks a multi-tap delay against impulse positions, crossfades and gains computed by hand at 48
 * kHz. A flat array carries the settings: 14 general values, then factor, level and pan for each
 * of eight taps, so field f of tap i sits at 14 + 3i + f. New settings enter through store while
 * the tempo is passed with each frame. Derived gains wait for a periodic refresh, but the tests
 * expect a changed delay time or feedback tap to start fading on the very frame of the store.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "delay/delay_signals.hpp"
#include "fx/spatial/pattern.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using PatternValues = std::array<double, PatternDelay::kValueCount>;

PatternValues pattern_defaults() {
  PatternValues v = {0.3, 360, 0, 0.28, 2, 0.25, 90, 6600, 70, 0, 3, 190, 1, -1.5};
  const double taps[8][3] = {{0.5, 0.84, -0.6}, {0.75, 0.39, 0.65}, {1, 0.53, 0}, {1.5, 0.26, 0.8},
                             {2, 0, -0.7},      {2.5, 0, 0.65},     {3, 0, -0.45}, {4, 0, 0.35}};
  // The braces above fill only the first 14 entries; this loop writes the other 24, ending at
  // index 37 for the pan of tap H.
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t f = 0; f < 3; ++f) v[14 + 3 * i + f] = taps[i][f];
  }
  return v;
}

// Only tap C (factor 1, level 1, pan 0); no feedback, ducking or cuts, width
// 1, trim 0 dB, all wet.
PatternValues single_tap() {
  PatternValues v = pattern_defaults();
  v[0] = 1.0;
  v[3] = 0.0;
  v[6] = v[7] = v[8] = v[9] = 0.0;
  v[10] = 0.0;
  v[12] = 1.0;
  v[13] = 0.0;
  // Levels are cleared first and tap C is raised afterwards; the other order would mute it too.
  // Tap C is index 2, so its level is at 14 + 6 + 1 = 21.
  for (std::size_t i = 0; i < 8; ++i) v[14 + 3 * i + 1] = 0.0;
  v[14 + 6 + 1] = 1.0;
  return v;
}

PatternDelay make(const PatternValues& v, double rate = 48000.0) {
  return PatternDelay(*PatternDelay::layout(rate), rate, v);
}

TEST(PatternDelay, BaseTimeFromDivisionsAndTempo) {
  struct Case {
    double division, tempo, expected;
  };
  const Case cases[] = {
      {2, 120, 375},  // "1/8D"
      {7, 200, 75},   // "1/16"
      {2, 0, 375},    // no tempo counts as 120
      {2, -60, 375},
      {2, std::nan(""), 375},
      {1, 30, 1500},  // "1/4" would be 2000 ms
      {3, 120, 1000.0 / 3.0},
      {7, 1000, 20},  // 15 ms is raised to the shortest base
      {0, 30, 480},   // free time
  };
  for (const Case& c : cases) {
    // A beat lasts 60000 / tempo ms. At 120 that is 500 ms, and three quarters of it is 375; at 30
    // a whole beat would be 2000, which is held to 1500. The first argument, 480, counts only for
    // division 0.
    EXPECT_DOUBLE_EQ(PatternDelay::base_ms(480.0, c.division, c.tempo), c.expected) << c.division << " " << c.tempo;
  }
}

TEST(PatternDelay, SingleTapImpulseAtItsFrame) {
  PatternDelay delay = make(single_tap());
  for (std::size_t n = 0; n < 17400; ++n) {
    const float x = n == 0 ? 1.0f : 0.0f;
    const StereoFrame y = delay.process(x, x, 120.0);
    // Division 0 takes the base time from v[1]: 360 ms × 48 samples per ms = 17280. Exact equality
    // also shows that a whole-sample delay spreads nothing to the neighbouring frames.
    ASSERT_EQ(y.left, n == 17280 ? 1.0f : 0.0f) << n;
    ASSERT_EQ(y.right, n == 17280 ? 1.0f : 0.0f) << n;
  }
}

TEST(PatternDelay, PanPlacesTheMonoSumOnOneSide) {
  struct Case {
    double pan;
    float left, right;
  };
  // An impulse on the left line only.
  for (const Case& c : {Case{-1.0, 0.70710677f, 0.0f}, Case{1.0, 0.0f, 0.70710677f}, Case{0.0, 1.0f, 0.0f}}) {
    PatternValues v = single_tap();
    v[14 + 6 + 2] = c.pan;
    PatternDelay delay = make(v);
    StereoFrame at{};
    // Later frames overwrite the result, so what remains is the output of frame 17280, where the
    // impulse comes back.
    for (std::size_t n = 0; n <= 17280; ++n) at = delay.process(n == 0 ? 1.0f : 0.0f, 0.0f, 120.0);
    EXPECT_EQ(at.left, c.left) << c.pan;
    EXPECT_EQ(at.right, c.right) << c.pan;
  }
}

TEST(PatternDelay, RefreshesEveryFloorOfRateOver2000Samples) {
  PatternDelay delay = make(pattern_defaults());
  delay.process(0.0f, 0.0f, 120.0);
  EXPECT_EQ(delay.duck_amount(), static_cast<float>(std::pow(10.0, 3.0 / 20.0) - 1.0));
  EXPECT_EQ(delay.trim(), static_cast<float>(std::pow(10.0, -1.5 / 20.0)));
  PatternValues v = pattern_defaults();
  v[10] = 12.0;
  delay.store(v);
  // The refresh period is floor(48000 / 2000) = 24. Frame 0 refreshes, so the stored 12 must not
  // show on frames 1 to 23 and must show on frame 24.
  for (std::size_t n = 1; n < 24; ++n) {
    delay.process(0.0f, 0.0f, 120.0);
    ASSERT_EQ(delay.duck_amount(), static_cast<float>(std::pow(10.0, 3.0 / 20.0) - 1.0)) << n;
  }
  delay.process(0.0f, 0.0f, 120.0);
  EXPECT_EQ(delay.duck_amount(), static_cast<float>(std::pow(10.0, 12.0 / 20.0) - 1.0));
  EXPECT_EQ(delay.refresh_countdown(), 23u);
}

TEST(PatternDelay, FeedbackTapChangeCrossfadesOver24Ms) {
  PatternValues v = single_tap();
  v[1] = 20.0;   // tap A at 0.5 × 20 ms = 480 samples, tap H at 4 × = 3840
  v[3] = 0.5;
  v[4] = 0.0;
  v[5] = 0.0;
  PatternDelay delay = make(v);
  const auto x = testing::noise(8000);
  // 5000 is not a multiple of 24, so a fade that waited for the next refresh, at frame 5016, would
  // miss the expected values.
  const std::size_t change = 5000;
  // 24 ms at 48 kHz.
  const std::size_t length = 1152;
  for (std::size_t n = 0; n < x.size(); ++n) {
    // The low level keeps the line contents small: for noise within ±1, in + 0.5 × source stays
    // within 0.4.
    const float in = 0.2f * x[n];
    if (n == change) {
      v[4] = 7.0;
      delay.store(v);
    }
    // These reads must come before process. The frame's own write would shift the ages by one, and
    // the value it writes is what sample(1) returns below.
    const double a = delay.lines().left.sample(480);
    const double h = delay.lines().left.sample(3840);
    double source = a;
    if (n >= change) {
      const std::size_t k = n - change;
      source = k < length ? a + testing::smoothstep(k, length) * (h - a) : h;
    }
    delay.process(in, in, 120.0);
    ASSERT_NEAR(delay.lines().left.sample(1), in + 0.5 * source, 1e-6) << n;
  }
}

TEST(PatternDelay, BaseTimeChangeCrossfadesTheTaps) {
  PatternValues v = single_tap();
  PatternDelay delay = make(v);
  const std::size_t change = 20000;
  const std::size_t length = 1152;
  const auto x = testing::noise(change + length + 100);
  for (std::size_t n = 0; n < x.size(); ++n) {
    if (n == change) {
      v[1] = 200.0;
      delay.store(v);
    }
    const float y = delay.process(x[n], x[n], 120.0).left;
    // Besides waiting for the first delayed sample, this keeps the unsigned index n − 17280 from
    // wrapping below zero.
    if (n < 17280) continue;
    const double old_read = x[n - 17280];
    // 200 ms × 48 samples per ms = 9600.
    const double new_read = x[n - 9600];
    const double expected = testing::crossfade_read(n, change, length, old_read, new_read);
    ASSERT_NEAR(y, expected, 2e-7) << n;
  }
}

TEST(PatternDelay, SoftLimitStaysBelowTwo) {
  struct Case {
    double x, expected;
  };
  for (const Case& c : {Case{0.5, 0.5}, Case{1.0, 1.0}, Case{-1.0, -1.0}, Case{2.0, 1.5}, Case{-4.0, -1.75},
                        Case{1e300, 2.0}}) {
    EXPECT_EQ(pattern_soft_limit(c.x), c.expected) << c.x;
  }
  // Beyond 1 the expected values follow 2 − 1/|x|, so 4 gives 1.75. At 1e9 the gap to 2 still fits
  // in a double; at 1e300 it rounds away, hence the exact 2.0 above.
  EXPECT_LT(pattern_soft_limit(1e9), 2.0);
}

TEST(PatternDelay, MixZeroReturnsTheInput) {
  PatternValues v = pattern_defaults();
  v[0] = 0.0;
  PatternDelay delay = make(v);
  const auto x = testing::noise(3000);
  for (std::size_t n = 0; n < x.size(); ++n) {
    ASSERT_EQ(delay.process(x[n], 0.5f * x[n], 120.0), (StereoFrame{x[n], 0.5f * x[n]})) << n;
  }
  EXPECT_FALSE(delay.lines().is_silent());
}

TEST(PatternDelay, SilenceResetAndAllocation) {
  const auto layout = *PatternDelay::layout(48000.0);
  // 288000 samples are 6 s, four times the 1500 ms cap on the base time, and 3 more are added.
  EXPECT_EQ(layout.lines[1].samples, 288003u);
  test_support::AllocationCounter construction;
  PatternDelay delay(layout, 48000.0, pattern_defaults());
  EXPECT_EQ(construction.count(), 2u);
  EXPECT_TRUE(delay.is_silent());
  const PatternValues v = pattern_defaults();
  const auto x = testing::noise(2000);
  test_support::AllocationCounter counter;
  for (float s : x) {
    delay.store(v);
    delay.process(s, s, 120.0);
  }
  EXPECT_FALSE(delay.is_silent());
  delay.reset();
  EXPECT_TRUE(delay.is_silent());
  // A countdown of 0 makes the next frame refresh the derived gains at once.
  EXPECT_EQ(delay.refresh_countdown(), 0u);
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
