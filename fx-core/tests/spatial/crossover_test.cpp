/*
 * Checks a two-band crossover by steady-state measurement and a stereo gain stage by a table of
 * awkward inputs. The crossover keeps filter state between split calls, so each frequency gets a
 * fresh instance and time to settle.
 */
#include "fx/spatial/crossover.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace fx {
namespace {

TEST(LinkwitzRileyCrossover, SplitsDcAndSumsToAnAllPass) {
  constexpr float kRate = 48000.0f;
  LinkwitzRileyCrossover dc(kRate);
  dc.set_frequency(800.0);
  BandSplit s;
  for (int i = 0; i < 20000; ++i) s = dc.split(1.0);
  EXPECT_NEAR(s.low, 1.0, 1e-12);
  EXPECT_NEAR(s.high, 0.0, 1e-12);

  // The sum's magnitude is 1 at every frequency; the low band is 6 dB down
  // at the crossover.
  for (double f : {40.0, 400.0, 800.0, 2000.0, 9000.0}) {
    LinkwitzRileyCrossover x(kRate);
    x.set_frequency(800.0);
    std::complex<double> sum, low;
    // The measured span is one second, a whole number of cycles for each of these frequencies, so
    // the correlation has no leftover partial cycle. The first half second lets the transient die
    // away.
    const int n0 = 24000, n = 48000;
    for (int i = 0; i < n0 + n; ++i) {
      const double phase = 2.0 * std::numbers::pi * f * i / kRate;
      const BandSplit b = x.split(std::sin(phase));
      if (i >= n0) {
        const std::complex<double> e = std::polar(1.0, -phase);
        sum += (b.low + b.high) * e;
        low += b.low * e;
      }
    }
    // A unit sine correlated over n samples gives n/2, hence the factor 2/n.
    EXPECT_NEAR(2.0 * std::abs(sum) / n, 1.0, 1e-3) << f;
    if (f == 800.0) {
      EXPECT_NEAR(2.0 * std::abs(low) / n, 0.5, 1e-3);
    }
  }

  LinkwitzRileyCrossover tiny(kRate);
  tiny.set_frequency(100.0);
  (void)tiny.split(1e-300);
  for (int i = 0; i < 4; ++i) (void)tiny.split(0.0);
  const auto& a = tiny.first();
  // Zero or a normal number passes; subnormal state would slow the arithmetic on many processors.
  EXPECT_FALSE(std::fpclassify(a.state1) == FP_SUBNORMAL || std::fpclassify(a.state2) == FP_SUBNORMAL);
  tiny.reset();
  EXPECT_TRUE(tiny.is_silent());
}

TEST(StereoGainClamped, ScalesClampsAndZeroesNonFinite) {
  struct Case {
    float left, right, gain, out_left, out_right;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // An infinite sample gives 0, yet a finite sample whose product is infinite gives the limit of
  // 1e6, so samples are judged before the gain is applied. 0 × infinity is NaN and also has to end
  // as 0.
  for (const Case c : {Case{nan, 0.5f, 2.0f, 0.0f, 1.0f}, Case{0.25f, -inf, 4.0f, 1.0f, 0.0f},
                       Case{6e5f, -6e5f, 2.0f, 1e6f, -1e6f}, Case{0.0f, 1.0f, inf, 0.0f, 1e6f}}) {
    const auto [l, r] = stereo_gain_clamped(c.left, c.right, c.gain);
    EXPECT_EQ(l, c.out_left);
    EXPECT_EQ(r, c.out_right);
  }
}

} // namespace
} // namespace fx
