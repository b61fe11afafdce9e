/*
 * Feeds a three-band splitter one sample at a time and judges its low, mid and high outputs mainly
 * by their sum. Crossover frequencies are first held to usable values, then set on a splitter
 * whose sections keep state between calls, so each test builds its own instance. The sum is
 * compared with two all-pass filters made from the splitter's own sections, then measured with
 * settled sines. The later tests cover retuning in mid-stream, draining to exact zero and running
 * without allocation.
 */
#include "fx/multiband/splitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../graph/signal.hpp"
#include "multiband/all_pass.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRate;
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(CrossoverFrequencies, RangesAndDefaults) {
  struct Case {
    float rate;
    double low, high;
    double expected_low, expected_high;
  };
  // The divisor is 2^(1/6), two semitones: a low crossover too close to the high one is pulled
  // down, so 5000 against 4000 gives about 3563.59. NaN selects 180 and 2800, and the lower bounds
  // are 30 and 80. The high side stops at 20000 or 0.45 × rate, which is 3600 at 8000 Hz and stays
  // 3600 at 4000 Hz.
  const Case cases[] = {
      {48000.0f, 5000.0, 4000.0, 4000.0 / 1.122462048309373, 4000.0},
      {48000.0f, 500.0, 100.0, 100.0 / 1.122462048309373, 100.0},
      {48000.0f, nan, nan, 180.0, 2800.0},
      {48000.0f, 10.0, 40.0, 30.0, 80.0},
      {48000.0f, 19000.0, 30000.0, 20000.0 / 1.122462048309373, 20000.0},
      {8000.0f, 180.0, 9000.0, 180.0, 3600.0},
      {4000.0f, 180.0, 9000.0, 180.0, 3600.0},
      {std::numeric_limits<float>::quiet_NaN(), 180.0, 30000.0, 180.0, 20000.0},
  };
  for (const Case& c : cases) {
    const CrossoverFrequencies f = crossover_frequencies(c.rate, c.low, c.high);
    EXPECT_EQ(f.low_hz, c.expected_low) << c.rate << " " << c.low << " " << c.high;
    EXPECT_EQ(f.high_hz, c.expected_high) << c.rate << " " << c.low << " " << c.high;
  }
  EXPECT_NEAR(crossover_frequencies(48000.0f, 5000.0, 4000.0).low_hz, 3563.59, 0.01);
}

using testing::all_pass;

TEST(ThreeBandSplitter, SumMatchesSectionZeroThenSectionFourAllPass) {
  for (const CrossoverFrequencies f : {CrossoverFrequencies{250.0, 3000.0}, CrossoverFrequencies{89.0, 100.0}}) {
    ThreeBandSplitter splitter(kRate, f);
    // The sections are copied before the first split, so they carry the same tuning but run on
    // their own, still unused state.
    filter::TptSection first = splitter.section(0);
    filter::TptSection second = splitter.section(4);
    double seed = 0.25;
    for (int n = 0; n < 20000; ++n) {
      // A repeatable noise source without a generator object: 0.25 becomes 1.098, wraps to 0.098
      // and gives x = -0.804. Halfway through, the input turns into a sine.
      seed = std::fmod(seed * 3.9 + 0.123, 1.0);
      const double x = n < 10000 ? 2.0 * seed - 1.0 : std::sin(0.07 * n);
      const BandSamples b = splitter.split(x);
      const double reference = all_pass(second, all_pass(first, x));
      ASSERT_NEAR(b.low + b.mid + b.high, reference, 1e-12) << n;
    }
  }
}

TEST(ThreeBandSplitter, MeasuredSweepIsFlatWithCrossoversAtMinusSixDb) {
  const CrossoverFrequencies f = crossover_frequencies(48000.0f, 180.0, 2800.0);
  const double probes[] = {20.0, 60.0, 120.0, 180.0, 400.0, 1000.0, 2000.0, 2800.0, 5000.0, 10000.0, 18000.0};
  for (double hz : probes) {
    ThreeBandSplitter splitter(kRate, f);
    std::vector<float> sum, low, high;
    std::vector<double> sum64;
    for (std::size_t n = 0; n < 2 * 48000; ++n) {
      const BandSamples b = splitter.split(std::sin(2.0 * 3.141592653589793 * hz * double(n) / kRate));
      // The first 48000 frames let the filter transients die away. At 48000 Hz the frames kept
      // hold whole cycles of each probe, which the quadrature sum relies on.
      if (n < 48000) continue;
      sum64.push_back(b.low + b.mid + b.high);
      low.push_back(static_cast<float>(b.low));
      high.push_back(static_cast<float>(b.high));
    }
    // Quadrature in binary64 for the flatness figure.
    double s = 0.0, c = 0.0;
    for (std::size_t n = 0; n < sum64.size(); ++n) {
      const double phase = 2.0 * 3.141592653589793 * hz * double(n + 48000) / kRate;
      s += sum64[n] * std::sin(phase);
      c += sum64[n] * std::cos(phase);
    }
    // For a sine of amplitude A and any phase, s and c are A·N/2 times the cosine and sine of that
    // phase. Their combined length therefore gives A even though the all-pass sum shifts the
    // phase.
    const double amplitude = 2.0 * std::sqrt(s * s + c * c) / double(sum64.size());
    EXPECT_NEAR(testing::db(amplitude), 0.0, 1e-6) << hz;
    if (hz == 180.0) {
      // At the crossover a band carries half the amplitude, 20·log10(0.5) = -6.02 dB, so two bands
      // in phase add up to one.
      EXPECT_NEAR(testing::db(testing::amplitude_at(low, hz, kRate)), -6.02, 0.01);
    }
    if (hz == 2800.0) {
      EXPECT_NEAR(testing::db(testing::amplitude_at(high, hz, kRate)), -6.02, 0.01);
    }
  }
}

TEST(ThreeBandSplitter, RetuneKeepsStatesAndSilenceIsExact) {
  ThreeBandSplitter splitter(kRate, {200.0, 2000.0});
  EXPECT_TRUE(splitter.is_silent());
  for (int n = 0; n < 100; ++n) splitter.split(std::sin(0.1 * n));
  const double before = splitter.section(1).state2;
  splitter.retune({400.0, 4000.0});
  EXPECT_EQ(splitter.section(1).state2, before);
  EXPECT_EQ(splitter.section(4).cutoff, 4000.0);
  EXPECT_FALSE(splitter.is_silent());
  int n = 0;
  // The limit ends the loop if the states never reach exact zero, and the check after it then
  // fails instead of hanging.
  for (; n < 2'000'000 && !splitter.is_silent(); ++n) splitter.split(0.0);
  EXPECT_TRUE(splitter.is_silent());
  const BandSamples b = splitter.split(0.0);
  EXPECT_EQ(b.low, 0.0);
  EXPECT_EQ(b.mid, 0.0);
  EXPECT_EQ(b.high, 0.0);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(std::fpclassify(splitter.section(i).state1) == FP_SUBNORMAL);
  }
}

TEST(ThreeBandSplitter, SplittingAllocatesNothing) {
  ThreeBandSplitter splitter(kRate, {180.0, 2800.0});
  // Counting starts after the splitter is built, so the constructor is not measured, but the
  // retune at frame 100 and the clear are.
  test_support::AllocationCounter counter;
  double sum = 0.0;
  for (int n = 0; n < 48000; ++n) {
    if (n == 100) splitter.retune({300.0, 5000.0});
    const BandSamples b = splitter.split(std::sin(0.01 * n));
    sum += b.low + b.mid + b.high;
  }
  splitter.clear();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(splitter.is_silent());
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace fx
