/*
 * Drives a flanger frame by frame with ramps, sines, noise and zeros, and compares the output, and
 * the state behind it, with values worked out in the tests. Settings travel as one array in the
 * order given above flanger_defaults, so a test changes a control by index, such as v[3] for
 * feedback or v[7] for mix. The sample rate is given at construction; later settings go through
 * set.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "delay/delay_signals.hpp"
#include "fx/spatial/flanger.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using FlangerValues = std::array<double, Flanger::kValueCount>;

// rate, base, depth, feedback, damping, right phase, invert, mix
FlangerValues flanger_defaults() { return {0.24, 3.8, 2.9, 0.5, 7000, 90, 0, 0.5}; }

Flanger make(const FlangerValues& v, double rate) { return Flanger(*Flanger::layout(rate), rate, v); }

TEST(Flanger, SweepIsCutTwoSamplesAboveZero) {
  struct Case {
    double base_ms, depth_ms, base, swing;
  };
  // At 8000 Hz: 0.4 ms is 3.2 samples, so 8 ms of depth sweeps only ±1.2;
  // 12 ms with 2 ms sweeps 96 ± 16.
  for (const Case& c : {Case{0.4, 8.0, 3.2, 1.2}, Case{12.0, 2.0, 96.0, 16.0}}) {
    const FlangerValues v = {8.0, c.base_ms, c.depth_ms, 0.0, 7000, 90, 0, 1};
    Flanger flanger = make(v, 8000.0);
    double lowest = 1e9, highest = 0.0;
    for (std::size_t n = 0; n < 2000; ++n) {
      // The cubic read of a ramp is exact: the output gives the position.
      const auto x = static_cast<float>(n);
      const StereoFrame y = flanger.process(x, x);
      // The longest delay here is 112 samples (96 + 16), so from frame 120 on the read and its
      // neighbouring points lie inside the ramp, not in the empty line.
      if (n < 120) continue;
      const double theta = 2.0 * std::numbers::pi * 8.0 * static_cast<double>(n) / 8000.0;
      // The ramp holds n at frame n, so a read d samples back returns n − d, and n minus the
      // output is d.
      const double left_delay = static_cast<double>(n) - y.left;
      ASSERT_NEAR(left_delay, c.base + c.swing * std::sin(theta), 1e-3) << n;
      ASSERT_NEAR(static_cast<double>(n) - y.right, c.base + c.swing * std::cos(theta), 1e-3) << n;
      lowest = std::fmin(lowest, left_delay);
      highest = std::fmax(highest, left_delay);
    }
    // One 8 Hz cycle is 1000 samples, so the extremes of the sine fall on frames 250 and 750.
    EXPECT_NEAR(lowest, c.base - c.swing, 1e-3) << c.base_ms;
    EXPECT_NEAR(highest, c.base + c.swing, 1e-3) << c.base_ms;
  }
}

TEST(Flanger, InvertedWetCancelsWhereTheCopyIsInPhase) {
  struct Case {
    double hz, invert, gain;
  };
  // 4 ms at 48 kHz is 192 samples: one period of 250 Hz, half of 125 Hz.
  const Case cases[] = {{250, 1, 0.0}, {125, 1, 1.0}, {250, 0, 1.0}, {125, 0, 0.0}};
  for (const Case& c : cases) {
    // Depth 0 holds the delay at 192 samples, and mix 0.5 adds half of the copy to half of the
    // input. At 125 Hz the copy is −x; inverted it is +x, so 0.5x + 0.5x gives gain 1.
    const FlangerValues v = {1.0, 4.0, 0.0, 0.0, 7000, 90, c.invert, 0.5};
    Flanger flanger = make(v, 48000.0);
    for (std::size_t n = 0; n < 2000; ++n) {
      const float x = static_cast<float>(std::sin(2.0 * std::numbers::pi * c.hz * static_cast<double>(n) / 48000.0));
      const StereoFrame y = flanger.process(x, x);
      if (n < 200) continue;
      ASSERT_NEAR(y.left, c.gain * x, 1e-5) << c.hz << " " << c.invert << " " << n;
    }
  }
}

TEST(Flanger, SignedFeedbackDecaysToExactSilence) {
  for (const double feedback : {-0.95, 0.95}) {
    FlangerValues v = flanger_defaults();
    v[3] = feedback;
    Flanger flanger = make(v, 48000.0);
    for (float s : testing::noise(4800)) flanger.process(s, s);
    EXPECT_FALSE(flanger.is_silent());
    std::size_t n = 0;
    // The ten-second cap ends the loop if the tail never reaches silence, and the check below then
    // fails.
    while (!flanger.is_silent() && n < 48000 * 10) {
      flanger.process(0.0f, 0.0f);
      ++n;
    }
    EXPECT_TRUE(flanger.is_silent()) << feedback;
    EXPECT_EQ(flanger.damping_states()[0], 0.0f);
  }
}

TEST(Flanger, MixZeroReturnsTheInputWhileRecording) {
  FlangerValues v = flanger_defaults();
  v[7] = 0.0;
  Flanger flanger = make(v, 44100.0);
  const auto x = testing::noise(1000);
  for (std::size_t n = 0; n < x.size(); ++n) {
    ASSERT_EQ(flanger.process(x[n], -x[n]), (StereoFrame{x[n], -x[n]})) << n;
  }
  EXPECT_GT(flanger.lines().left.nonzero(), 800u);
}

TEST(Flanger, SetterSanitisesAndKeepsUnchangedCoefficients) {
  Flanger flanger = make(flanger_defaults(), 48000.0);
  const double s = std::sin(std::numbers::pi * 7000.0 / 48000.0);
  const double r = 2.0 * s * s;
  // This is the one-pole coefficient that halves the power at the cutoff: r is 1 − cos(ω), about
  // 0.391, which gives about 0.576.
  EXPECT_EQ(flanger.damping_coefficient(), static_cast<float>(std::sqrt((2.0 + r) * r) - r));
  FlangerValues v = flanger_defaults();
  v[1] = std::nan("");
  v[3] = -3.0;
  flanger.set(v);
  EXPECT_EQ(flanger.values()[1], 3.8);
  EXPECT_EQ(flanger.values()[3], -0.95);
}

TEST(Flanger, ResetAndAllocation) {
  const auto layout = *Flanger::layout(48000.0);
  EXPECT_EQ(layout.lines[0].samples, 963u);
  test_support::AllocationCounter construction;
  Flanger flanger(layout, 48000.0, flanger_defaults());
  EXPECT_EQ(construction.count(), 2u);
  const FlangerValues v = flanger_defaults();
  const auto x = testing::noise(1000);
  // Counting starts after the noise vector is built, so its own allocation stays out of the zero
  // expected below.
  test_support::AllocationCounter counter;
  for (float s : x) {
    flanger.set(v);
    flanger.process(s, s);
  }
  EXPECT_FALSE(flanger.is_silent());
  flanger.reset();
  EXPECT_TRUE(flanger.is_silent());
  EXPECT_EQ(flanger.phase(), 0.0);
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
