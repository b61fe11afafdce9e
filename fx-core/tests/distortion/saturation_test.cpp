/*
 * Checks the soft_clip curves, the SoftClipper setter and the whole Saturation effect, mostly
 * against closed-form values. The effect tests take their parameters from one default table
 * through saturation_with, push frames one at a time, then look at the output, the filter state or
 * is_silent(). A latency of 42 samples links the alignment tests: the dry path is delayed exactly
 * as much as the wet one, so changing the delay of one path alone breaks the half mix. Silence and
 * the dry path are compared exactly, without a tolerance.
 */
#include "fx/distortion/saturation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "base/invariant.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRateF;

// Descriptor order: drive dB, bias, curve, low cut, high cut, compensation,
// output dB, dry/wet.
using SaturationValues = std::array<double, 8>;
constexpr SaturationValues kSaturationDefaults = {7.0, 0.0, 0.25, 15.0, 18000.0, 0.45, 0.0, 1.0};

// Overwrites the listed slots in order, so a repeated index keeps its last value. The index goes
// unchecked into operator[] and has to be 0 to 7; {7, 0.0}, for instance, makes the mix fully dry.
SaturationValues saturation_with(std::initializer_list<std::pair<std::size_t, double>> changes) {
  SaturationValues v = kSaturationDefaults;
  for (auto [i, x] : changes) v[i] = x;
  return v;
}

// The second sine changes sign wherever n is divisible by 7, which adds abrupt jumps. The
// amplitudes sum to 0.9 at most, and the value depends on n alone, so runs are repeatable.
float test_signal(int n) {
  return 0.6f * std::sin(0.013f * n) + 0.3f * std::sin(0.31f * n + 1.0f) * (n % 7 == 0 ? -1.0f : 1.0f);
}

// The large inputs show where each curve stops. Cubic holds at 1 - 1/3 = 2/3. The argument of tanh
// and asymmetric is limited to 3, giving about 0.9951 and 1 - exp(-6), about 0.9975; both are far
// enough from 1 for the 2e-7 tolerance to notice a missing limit.
TEST(SoftClip, Curves) {
  struct Case {
    ClipperCurve curve;
    float x;
    float expected;
  };
  const Case cases[] = {
      {ClipperCurve::cubic, 0.5f, 0.4583333f},    {ClipperCurve::cubic, 5.0f, 2.0f / 3.0f},
      {ClipperCurve::asymmetric, 0.5f, 0.6321206f}, {ClipperCurve::asymmetric, -0.5f, -0.6321206f},
      {ClipperCurve::tanh, 0.5f, std::tanh(0.5f)}, {ClipperCurve::tanh, 100.0f, std::tanh(3.0f)},
      {ClipperCurve::asymmetric, 100.0f, 1.0f - std::exp(-6.0f)},
  };
  for (const Case& c : cases) {
    const SoftClipperChannel channel{1.0f, 1.0f, c.curve};
    EXPECT_NEAR(soft_clip(channel, c.x), c.expected, 2e-7f) << static_cast<int>(c.curve) << " " << c.x;
  }
  // Hard: exactly ±1 whenever |x·drive| >= 1, the output gain after.
  const SoftClipperChannel hard{2.0f, 0.5f, ClipperCurve::hard};
  // With a drive of 2, the input 0.5 lands exactly on the limit, so the boundary itself is covered
  // as well as values far beyond it.
  for (float x : {0.5f, 0.75f, 3.0f, 1e30f}) {
    EXPECT_EQ(soft_clip(hard, x), 0.5f);
    EXPECT_EQ(soft_clip(hard, -x), -0.5f);
  }
  // Under the limit the hard curve is a straight line: 0.25 · 2 · 0.5 = 0.25.
  EXPECT_EQ(soft_clip(hard, 0.25f), 0.25f);
}

TEST(SoftClip, SetterAppliesOnlyChanges) {
  SoftClipper clipper(ClipperCurve::tanh);
  // The first argument is in decibels, 20 dB being a factor of 10; the second is already a linear
  // gain.
  clipper.set(20.0, 0.5);
  for (const auto& c : clipper.channels) {
    EXPECT_FLOAT_EQ(c.drive, 10.0f);
    EXPECT_EQ(c.output_gain, 0.5f);
    EXPECT_EQ(c.curve, ClipperCurve::tanh);
  }
  // Same pair: nothing is recomputed, so a channel changed behind the
  // setter's back stays as it is.
  clipper.channels[1].drive = 3.0f;
  clipper.set(20.0, 0.5);
  EXPECT_EQ(clipper.channels[1].drive, 3.0f);
  // A different drive rewrites the hand-altered channel too: 0 dB gives 1.
  clipper.set(0.0, 0.5);
  EXPECT_EQ(clipper.channels[1].drive, 1.0f);
}

TEST(Saturation, DryOnlyIsTheInputDelayedByFortyTwo) {
  // Strong drive and bias make any leak of the wet path at mix 0 visible to the exact comparison
  // below.
  Saturation sat(kRateF, saturation_with({{7, 0.0}, {0, 30.0}, {1, 0.4}}));
  std::vector<float> in, left, right;
  for (int n = 0; n < 300; ++n) {
    in.push_back(test_signal(n));
    const auto [l, r] = sat.process_frame(in.back(), -in.back());
    left.push_back(l);
    right.push_back(r);
  }
  for (std::size_t n = 0; n < in.size(); ++n) {
    const float expected = n < 42 ? 0.0f : in[n - 42];
    ASSERT_EQ(left[n], expected) << n;
    ASSERT_EQ(right[n], -expected) << n;
  }
}

TEST(Saturation, WetImpulsePeaksAtFortyTwo) {
  // The impulse of 1e-3 stays in the nearly linear part of the shaper, and the low cut is off, so
  // the peak position reflects the delay and not the distortion.
  Saturation sat(kRateF, saturation_with({{0, 0.0}, {3, 0.0}, {4, 21600.0}, {5, 0.0}}));
  std::vector<float> out;
  for (int n = 0; n < 120; ++n) out.push_back(sat.process_frame(n == 0 ? 1e-3f : 0.0f, 0.0f).first);
  std::size_t peak = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (std::fabs(out[n]) > std::fabs(out[peak])) peak = n;
  }
  EXPECT_EQ(peak, 42u);
}

TEST(Saturation, WetAndDryAlignedAtHalfMix) {
  // Nearly linear wet path with unity gain: a half mix of two aligned copies
  // gives the input back, a misaligned one would comb-filter it.
  Saturation sat(kRateF, saturation_with({{0, -12.0}, {2, 0.0}, {3, 0.0}, {4, 21600.0}, {5, 0.0}, {6, 12.0}, {7, 0.5}}));
  std::vector<float> in, out;
  for (int n = 0; n < 1200; ++n) {
    // After −12 dB of drive the 0.02 amplitude reaches the shaper as about 0.005, where u/sqrt(u²
    // + 1) departs from u by less than 1e-7. The +12 dB of output gain restores the level.
    in.push_back(0.02f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 500.0 * n / kRateF)));
    out.push_back(sat.process_frame(in.back(), 0.0f).first);
  }
  // The first 300 samples are skipped so that the start-up of the delay and the filters does not
  // count.
  for (std::size_t n = 300; n < out.size(); ++n) EXPECT_NEAR(out[n], in[n - 42], 3e-4f) << n;
}

TEST(Saturation, ShaperCurves) {
  const Saturation soft(kRateF, saturation_with({{0, 0.0}, {2, 0.0}}));
  const Saturation cubic(kRateF, saturation_with({{0, 0.0}, {2, 1.0}}));
  for (float u : {-3.0f, -0.5f, 0.0f, 0.25f, 0.9f, 2.0f, 40.0f}) {
    EXPECT_FLOAT_EQ(soft.shape(u), u / std::sqrt(u * u + 1.0f)) << u;
    // Clamping before the cubic keeps the curve from folding back: it is flat at ±2/3 beyond ±1.
    const float a = std::fmax(-1.0f, std::fmin(1.0f, u));
    EXPECT_FLOAT_EQ(cubic.shape(u), a - a * a * a / 3.0f) << u;
  }
  EXPECT_FLOAT_EQ(cubic.shape(5.0f), 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(cubic.shape(-5.0f), -2.0f / 3.0f);
  // The bias moves the operating point but silence stays silence.
  const Saturation biased(kRateF, saturation_with({{1, 0.5}, {2, 0.6}}));
  EXPECT_EQ(biased.shape(0.0f), 0.0f);
  EXPECT_NE(biased.shape(0.3f), -biased.shape(-0.3f));
}

TEST(Saturation, DriveCompensation) {
  struct Case {
    double drive_db, compensation, output_db, expected_db;
  };
  // Expected gain is output dB minus compensation times the positive part of the drive: 3 - 0.5 ·
  // 12 = -3. Negative drive is not compensated, so −12 dB of drive leaves 0 dB.
  const Case cases[] = {
      {12.0, 1.0, 0.0, -12.0}, {12.0, 0.5, 3.0, -3.0}, {-12.0, 1.0, 0.0, 0.0}, {-6.0, 1.0, -4.0, -4.0}, {24.0, 0.0, 6.0, 6.0},
  };
  for (const Case& c : cases) {
    const Saturation sat(kRateF, saturation_with({{0, c.drive_db}, {5, c.compensation}, {6, c.output_db}}));
    EXPECT_FLOAT_EQ(sat.output_gain(), static_cast<float>(std::pow(10.0, c.expected_db / 20.0))) << c.drive_db;
  }
  // A later change of the drive alone recomputes the compensation.
  Saturation sat(kRateF, saturation_with({{0, 0.0}, {5, 1.0}}));
  EXPECT_EQ(sat.output_gain(), 1.0f);
  sat.set_parameters(saturation_with({{0, 12.0}, {5, 1.0}}));
  EXPECT_FLOAT_EQ(sat.output_gain(), static_cast<float>(std::pow(10.0, -12.0 / 20.0)));
}

TEST(Saturation, LowCutZeroIsBypassed) {
  // A constant input through a biased shaper gives a constant output. It survives with the cut
  // off, while a 40 Hz cut removes it.
  Saturation bypass(kRateF, saturation_with({{3, 0.0}, {1, 0.3}}));
  Saturation cut(kRateF, saturation_with({{3, 40.0}, {1, 0.3}}));
  float b = 0.0f, c = 0.0f;
  for (int n = 0; n < 48000; ++n) {
    b = bypass.process_frame(0.25f, 0.25f).first;
    c = cut.process_frame(0.25f, 0.25f).first;
    ASSERT_EQ(bypass.low_cut_state(0), 0.0f);
  }
  EXPECT_GT(std::fabs(b), 0.1f);
  EXPECT_LT(std::fabs(c), 1e-4f);
}

TEST(Saturation, SilenceIsExact) {
  // Heavy drive and a large bias are the hardest setting for exact zeros, since a leftover of the
  // bias offset would show up as a constant.
  Saturation sat(kRateF, saturation_with({{1, 0.65}, {2, 0.8}, {0, 36.0}}));
  EXPECT_TRUE(sat.is_silent());
  for (int n = 0; n < 200; ++n) ASSERT_EQ(sat.process_frame(0.0f, 0.0f), std::make_pair(0.0f, 0.0f)) << n;
  EXPECT_TRUE(sat.is_silent());
  for (int n = 0; n < 100; ++n) sat.process_frame(test_signal(n), test_signal(n + 5));
  EXPECT_FALSE(sat.is_silent());
  int frames = 0;
  // The cap turns a tail that does not end into a failed expectation instead of an endless loop.
  while (!sat.is_silent() && frames < 48000 * 4) {
    sat.process_frame(0.0f, 0.0f);
    ++frames;
  }
  EXPECT_TRUE(sat.is_silent()) << frames;
  sat.process_frame(test_signal(3), 0.0f);
  sat.reset();
  EXPECT_TRUE(sat.is_silent());
}

TEST(Saturation, NanInAHistoryIsSound) {
  Saturation sat(kRateF, kSaturationDefaults);
  sat.process_frame(0.0f, std::nanf(""));
  // A NaN does not decay like an ordinary tail: 4000 zero frames later the effect still reports
  // sound, and reset() clears it.
  for (int n = 0; n < 4000; ++n) sat.process_frame(0.0f, 0.0f);
  EXPECT_FALSE(sat.is_silent());
  sat.reset();
  EXPECT_TRUE(sat.is_silent());
}

TEST(Saturation, AllocatesOnlyAtConstruction) {
  test_support::AllocationCounter counter;
  auto sat = std::make_unique<Saturation>(kRateF, kSaturationDefaults);
  // The count includes the object allocated by make_unique; the other two allocations happen
  // inside the constructor.
  EXPECT_EQ(counter.count(), 3u);
  counter.reset();
  for (int n = 0; n < 500; ++n) {
    // The drive differs on each pass, so the recomputing path is exercised too. The helper returns
    // a std::array and adds no allocation of its own.
    sat->set_parameters(saturation_with({{0, 7.0 + n * 0.01}, {7, 0.5}}));
    sat->process_frame(test_signal(n), test_signal(n + 1));
    static_cast<void>(sat->is_silent());
  }
  sat->reset();
  EXPECT_EQ(counter.count(), 0u);
}

TEST(Saturation, WrongParameterCount) {
  const std::array<double, 7> seven{};
  try {
    Saturation sat(kRateF, seven);
    // Reached only if the constructor accepts seven values.
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "saturation descriptor shape");
  }
}

} // namespace
} // namespace fx
