/*
 * Checks biquad design, retuning and silence detection. Coefficients are compared with a separate
 * long double version of the formulas, and their effect is measured by filtering sines through
 * run, a plain difference equation that bypasses the filter's own processing. The remaining tests
 * go through biquad_from_rate and biquad_checked, which sanitise parameters before designing, and
 * look at the stored values, the returned change flag and the state.
 */
#include "filter/biquad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/numbers.hpp"
#include "test_support/alloc_counter.hpp"

namespace filter {
namespace {

using base::kNaN;

// Direct form I over a whole signal.
std::vector<double> run(const BiquadCoefficients& c, const std::vector<double>& x) {
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    y[n] = c.b0 * x[n] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x[n];
    y2 = y1;
    y1 = y[n];
  }
  return y;
}

// Amplitude of the steady-state response to a unit sine at `frequency`,
// measured over the last second by correlation.
double measured_gain(const BiquadCoefficients& c, double frequency, double rate) {
  const int n = static_cast<int>(rate) * 3;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = std::sin(2.0 * std::numbers::pi * frequency * i / rate);
  const std::vector<double> y = run(c, x);
  double s = 0, co = 0;
  const int from = n - static_cast<int>(rate);
  for (int i = from; i < n; ++i) {
    const double w = 2.0 * std::numbers::pi * frequency * i / rate;
    s += y[i] * std::sin(w);
    co += y[i] * std::cos(w);
  }
  return 2.0 * std::hypot(s, co) / (n - from);
}

TEST(BiquadDesign, RateIsSanitised) {
  struct Case {
    float rate;
    double expected;
  };
  // Non-finite rates become 48000 and finite ones are held to 8000 through 384000. Infinity
  // therefore takes the default instead of the upper limit.
  const Case cases[] = {{std::numeric_limits<float>::quiet_NaN(), 48000.0},
                        {std::numeric_limits<float>::infinity(), 48000.0},
                        {1'000'000.0f, 384000.0},
                        {1000.0f, 8000.0},
                        {44100.0f, 44100.0}};
  for (const Case& c : cases) {
    const BiquadFilter f = biquad_from_rate(c.rate, {});
    EXPECT_EQ(f.sample_rate, c.expected) << c.rate;
    EXPECT_TRUE(biquad_is_silent(f));
  }
}

TEST(BiquadDesign, ParametersAreSanitisedBeforeDesign) {
  struct Case {
    BiquadParameters in;
    double frequency, gain, q;
    BiquadKind kind;
  };
  // Here the cutoff ceiling is 0.45 · 48000 = 21600. The other rows show the NaN defaults, both
  // ends of the gain and Q ranges, and an unknown kind falling back to peaking.
  const Case cases[] = {
      {{30000.0, 0.0, 1.0, BiquadKind::Lowpass}, 21600.0, 0.0, 1.0, BiquadKind::Lowpass},
      {{kNaN, kNaN, kNaN, BiquadKind::Peaking}, 1000.0, 0.0, 0.707, BiquadKind::Peaking},
      {{5.0, 100.0, 0.0, BiquadKind::HighShelf}, 20.0, 24.0, 0.1, BiquadKind::HighShelf},
      {{500.0, -100.0, 99.0, static_cast<BiquadKind>(9)}, 500.0, -24.0, 24.0, BiquadKind::Peaking},
  };
  for (const Case& c : cases) {
    const BiquadFilter f = biquad_from_rate(48000.0f, c.in);
    EXPECT_EQ(f.frequency, c.frequency);
    EXPECT_EQ(f.gain, c.gain);
    EXPECT_EQ(f.q, c.q);
    EXPECT_EQ(f.kind, c.kind);
    // Designing again from the expected clean values shows that the coefficients came from the
    // sanitised parameters, not the raw ones.
    const BiquadCoefficients want = biquad_coefficients({c.frequency, c.gain, c.q, c.kind}, 48000.0);
    EXPECT_EQ(f.coefficients.b0, want.b0);
    EXPECT_EQ(f.coefficients.a2, want.a2);
  }
}

// The cookbook table, written out in long double.
BiquadCoefficients reference(BiquadKind kind, long double f, long double gain, long double q, long double r) {
  const long double w0 = 2.0L * std::numbers::pi_v<long double> * f / r;
  const long double al = std::sin(w0) / (2.0L * q);
  const long double c = std::cos(w0);
  // The divisor is 40 because the peak and shelf gains reach A²: 12 dB gives A ≈ 1.995 and a full
  // gain of about 3.98.
  const long double A = std::pow(10.0L, gain / 40.0L);
  const long double sa = 2.0L * std::sqrt(A) * al;
  long double b0, b1, b2, a0, a1, a2;
  switch (kind) {
    case BiquadKind::LowShelf:
      b0 = A * ((A + 1) - (A - 1) * c + sa);
      b1 = 2 * A * ((A - 1) - (A + 1) * c);
      b2 = A * ((A + 1) - (A - 1) * c - sa);
      a0 = (A + 1) + (A - 1) * c + sa;
      a1 = -2 * ((A - 1) + (A + 1) * c);
      a2 = (A + 1) + (A - 1) * c - sa;
      break;
    case BiquadKind::HighShelf:
      b0 = A * ((A + 1) + (A - 1) * c + sa);
      b1 = -2 * A * ((A - 1) + (A + 1) * c);
      b2 = A * ((A + 1) + (A - 1) * c - sa);
      a0 = (A + 1) - (A - 1) * c + sa;
      a1 = 2 * ((A - 1) - (A + 1) * c);
      a2 = (A + 1) - (A - 1) * c - sa;
      break;
    case BiquadKind::Lowpass:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2, a0 = 1 + al, a1 = -2 * c, a2 = 1 - al;
      break;
    case BiquadKind::Highpass:
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2, a0 = 1 + al, a1 = -2 * c, a2 = 1 - al;
      break;
    // Peaking takes the default branch, which also ensures that each coefficient is assigned for
    // any kind.
    default:
      b0 = 1 + al * A, b1 = -2 * c, b2 = 1 - al * A, a0 = 1 + al / A, a1 = -2 * c, a2 = 1 - al / A;
  }
  // Dividing by a0 normalises the set, so a0 itself becomes 1 and needn't be returned.
  return {static_cast<double>(b0 / a0), static_cast<double>(b1 / a0), static_cast<double>(b2 / a0),
          static_cast<double>(a1 / a0), static_cast<double>(a2 / a0)};
}

TEST(BiquadDesign, CoefficientsFollowTheCookbookFormulas) {
  const BiquadKind kinds[] = {BiquadKind::Peaking, BiquadKind::LowShelf, BiquadKind::HighShelf,
                              BiquadKind::Lowpass, BiquadKind::Highpass};
  struct Point {
    double f, gain, q, rate;
  };
  // The last point sits at the sanitising limits: 21600 is 0.45 · 48000, with the lowest gain and
  // the highest Q.
  const Point points[] = {{1000, 6, 0.707, 48000}, {80, -12, 2.5, 44100}, {15000, 18, 0.3, 96000},
                          {21600, -24, 24, 48000}};
  for (BiquadKind kind : kinds) {
    for (const Point& p : points) {
      const BiquadCoefficients got = biquad_coefficients({p.f, p.gain, p.q, kind}, p.rate);
      const BiquadCoefficients want = reference(kind, p.f, p.gain, p.q, p.rate);
      const double got_v[] = {got.b0, got.b1, got.b2, got.a1, got.a2};
      const double want_v[] = {want.b0, want.b1, want.b2, want.a1, want.a2};
      for (int i = 0; i < 5; ++i) {
        // The tolerance is relative for large coefficients and absolute near zero, where a purely
        // relative bound would shrink to nothing.
        EXPECT_NEAR(got_v[i], want_v[i], 1e-12 * (1.0 + std::fabs(want_v[i])))
            << "kind " << int(kind) << " f " << p.f << " coefficient " << i;
      }
    }
  }
}

TEST(BiquadDesign, NonFiniteDesignInputsGiveTheIdentity) {
  // Each design gets one bad argument. The infinite rate needs a check of the input itself: the
  // formulas would give w0 = 0 and the finite set b0 = 0, a1 = -2, a2 = 1, so testing the results
  // for NaN wouldn't catch it.
  const BiquadCoefficients designs[] = {
      peaking(kNaN, 0, 1, 48000),   low_shelf(1000, kNaN, 1, 48000),
      high_shelf(1000, 0, kNaN, 48000), lowpass(1000, 1, std::numeric_limits<double>::infinity()),
      highpass(kNaN, 1, 48000)};
  for (const BiquadCoefficients& c : designs) {
    EXPECT_EQ(c.b0, 1.0);
    EXPECT_EQ(c.b1, 0.0);
    EXPECT_EQ(c.b2, 0.0);
    EXPECT_EQ(c.a1, 0.0);
    EXPECT_EQ(c.a2, 0.0);
  }
  // A gain is not part of the lowpass and highpass designs.
  EXPECT_NE(lowpass(1000, 1, 48000).a1, 0.0);
}

// At 0 dB A is 1, so numerator and denominator are the same polynomial and the filter passes its
// input unchanged. Equality must be exact, as any rounding difference would colour a flat band.
TEST(BiquadDesign, FlatPeakingIsExactlyFlat) {
  for (double f : {20.0, 1000.0, 21600.0}) {
    const BiquadCoefficients c = peaking(f, 0.0, 0.9, 48000.0);
    EXPECT_EQ(c.b0, 1.0);
    EXPECT_EQ(c.b1, c.a1);
    EXPECT_EQ(c.b2, c.a2);
  }
}

TEST(BiquadDesign, MeasuredGainAtTheCentre) {
  struct Case {
    BiquadParameters p;
    double expected;
  };
  // At the corner, a lowpass or highpass of this form has a gain equal to Q. A peaking filter
  // reaches its full gain there whatever the Q, so 6 dB gives about 1.995.
  const Case cases[] = {{{1000, 0, 0.707, BiquadKind::Lowpass}, 0.707},
                        {{1000, 0, 4.0, BiquadKind::Lowpass}, 4.0},
                        {{1000, 0, 2.0, BiquadKind::Highpass}, 2.0},
                        {{1000, 6, 1.0, BiquadKind::Peaking}, std::pow(10.0, 6.0 / 20.0)},
                        {{1000, -9, 3.0, BiquadKind::Peaking}, std::pow(10.0, -9.0 / 20.0)}};
  for (const Case& c : cases) {
    const BiquadFilter f = biquad_from_rate(48000.0f, c.p);
    EXPECT_NEAR(measured_gain(f.coefficients, 1000.0, 48000.0), c.expected, 1e-6 * c.expected)
        << int(c.p.kind) << " q " << c.p.q;
  }
  // A shelf reaches its full gain far from the corner.
  const BiquadFilter low = biquad_from_rate(48000.0f, {200, 12, 0.707, BiquadKind::LowShelf});
  // The tolerance is looser because a shelf only approaches its plateau: 20 Hz is a decade below
  // the corner, and 12000 Hz below is six times its corner.
  EXPECT_NEAR(measured_gain(low.coefficients, 20.0, 48000.0), std::pow(10.0, 12.0 / 20.0), 0.02);
  const BiquadFilter high = biquad_from_rate(48000.0f, {2000, -12, 0.707, BiquadKind::HighShelf});
  EXPECT_NEAR(measured_gain(high.coefficients, 12000.0, 48000.0), std::pow(10.0, -12.0 / 20.0), 0.01);
}

TEST(BiquadDesign, RetuneReportsChangesAndKeepsTheState) {
  BiquadFilter f = biquad_from_rate(48000.0f, {1000, 3, 1, BiquadKind::Peaking});
  f.state[3] = 0.25;
  const BiquadCoefficients before = f.coefficients;
  f.coefficients.b0 = -7.0;  // a marker a redesign would overwrite
  EXPECT_FALSE(biquad_checked(f, {1000, 3, 1, BiquadKind::Peaking}));
  // Values that sanitise to the current design are no change either.
  EXPECT_FALSE(biquad_checked(f, {1000, 3, 1, static_cast<BiquadKind>(200)}));
  EXPECT_FALSE(biquad_checked(f, {1000, 3, 1, BiquadKind::Peaking}));
  EXPECT_EQ(f.coefficients.b0, -7.0);
  // The true coefficients go back in, because the following calls that report no change would
  // leave the marker in place.
  f.coefficients = before;

  EXPECT_FALSE(biquad_checked(f, {kNaN, 3, 1, BiquadKind::Peaking}));  // NaN sanitises to 1000
  EXPECT_TRUE(biquad_checked(f, {2000, 3, 1, BiquadKind::Peaking}));
  // The same NaN request counts as a change now, since the stored frequency is 2000 and the
  // sanitised one is 1000. The redesign must restore b0 bit for bit.
  EXPECT_TRUE(biquad_checked(f, {kNaN, 3, 1, BiquadKind::Peaking}));
  EXPECT_EQ(f.frequency, 1000.0);
  EXPECT_EQ(f.coefficients.b0, before.b0);
  EXPECT_TRUE(biquad_checked(f, {1000, 3, 1, BiquadKind::Lowpass}));
  EXPECT_FALSE(biquad_checked(f, {1000, 3, 1, BiquadKind::Lowpass}));
  EXPECT_EQ(f.state[3], 0.25);
  EXPECT_EQ(f.sample_rate, 48000.0);
}

TEST(BiquadDesign, SilenceReadsEveryStateValue) {
  struct Case {
    int index;
    double value;
    bool silent;
  };
  // Negative zero compares equal to zero and is silent. The smallest subnormal and NaN are not, so
  // the check can't use a threshold or a test that NaN would pass.
  const Case cases[] = {{0, 0.0, true},
                        {7, -0.0, true},
                        {7, std::numeric_limits<double>::denorm_min(), false},
                        {4, kNaN, false},
                        {2, 1e-300, false}};
  for (const Case& c : cases) {
    BiquadFilter f = biquad_from_rate(48000.0f, {});
    f.state[c.index] = c.value;
    EXPECT_EQ(biquad_is_silent(f), c.silent) << c.index << " " << c.value;
    // With default parameters the bypass answer follows silence: a single leftover state value
    // must keep the filter running.
    EXPECT_EQ(is_bypass(f), c.silent);
  }
}

TEST(BiquadDesign, RetuningAllocatesNothing) {
  BiquadFilter f = biquad_from_rate(48000.0f, {});
  const test_support::AllocationCounter allocations;
  for (int i = 0; i < 100; ++i) {
    // Frequency and kind both differ from the previous pass, so the loop exercises redesigns and
    // not the early return for unchanged values.
    biquad_checked(f, {100.0 + i, 1.0, 1.0, static_cast<BiquadKind>(i % 5)});
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace filter
