#include "synth/envelope/curve_step.hpp"
#include "synth/envelope/mseg/curve.hpp"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/cpu.hpp"
#include "synth_test/bits.hpp"

namespace {

using synth::CurveSegment;
using synth::envelope::curve_step;
namespace mseg = synth::mseg;

using synth_test::bits;

std::vector<double> run(double start, double end, std::uint64_t n, double c, std::size_t count) {
  CurveSegment s = mseg::segment_curve_coefficients(start, end, n, c);
  std::vector<double> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(mseg::segment_curve_next(s));
  return out;
}

// start + (end - start) (e^(c k/n) - 1)/(e^c - 1), rounded once.
double reference(double start, double end, std::uint64_t n, double c, std::uint64_t k) {
  mpfr_t x, d, t;
  mpfr_inits2(300, x, d, t, static_cast<mpfr_ptr>(nullptr));
  if (c == 0.0) {
    mpfr_set_ui(x, k, MPFR_RNDN);
    mpfr_div_ui(x, x, n, MPFR_RNDN);
  } else {
    mpfr_set_d(t, c, MPFR_RNDN);
    mpfr_mul_ui(x, t, k, MPFR_RNDN);
    mpfr_div_ui(x, x, n, MPFR_RNDN);
    mpfr_expm1(x, x, MPFR_RNDN);
    mpfr_expm1(d, t, MPFR_RNDN);
    mpfr_div(x, x, d, MPFR_RNDN);
  }
  mpfr_set_d(d, end, MPFR_RNDN);
  mpfr_sub_d(d, d, start, MPFR_RNDN);
  mpfr_mul(x, x, d, MPFR_RNDN);
  mpfr_add_d(x, x, start, MPFR_RNDN);
  const double out = mpfr_get_d(x, MPFR_RNDN);
  mpfr_clears(x, d, t, static_cast<mpfr_ptr>(nullptr));
  return out;
}

// Whether (start (n - k) + end k) / n lies exactly halfway between a and b.
bool is_midpoint(double start, double end, std::uint64_t n, std::uint64_t k, double a, double b) {
  mpfr_t x, y;
  mpfr_inits2(400, x, y, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(x, start, MPFR_RNDN);
  mpfr_mul_ui(x, x, n - k, MPFR_RNDN);
  mpfr_set_d(y, end, MPFR_RNDN);
  mpfr_mul_ui(y, y, k, MPFR_RNDN);
  mpfr_add(x, x, y, MPFR_RNDN);
  mpfr_div_ui(x, x, n, MPFR_RNDN);
  mpfr_set_d(y, a, MPFR_RNDN);
  mpfr_add_d(y, y, b, MPFR_RNDN);
  mpfr_div_ui(y, y, 2, MPFR_RNDN);
  const bool equal = mpfr_equal_p(x, y) != 0;
  mpfr_clears(x, y, static_cast<mpfr_ptr>(nullptr));
  return equal;
}

TEST(CurveStep, StepCountZeroCountsAsOne) {
  EXPECT_EQ(curve_step(0, 0.0f), (synth::envelope::CurveStep{0.0, 1.0}));
  EXPECT_EQ(curve_step(0, 3.0f), curve_step(1, 3.0f));
  EXPECT_EQ(curve_step(1, 3.0f).g, std::expm1(3.0));
  EXPECT_EQ(curve_step(1, 3.0f).d0, 1.0);
  EXPECT_EQ(curve_step(1, -2.5f).d0, 1.0);
}

TEST(CurveStep, SignedZeroIsStraightAndIncrementsSumToTheCurve) {
  EXPECT_EQ(curve_step(7, -0.0f), (synth::envelope::CurveStep{0.0, 1.0 / 7.0}));
  for (const float k : {8.0f, -8.0f, 0.5f, -0.001f}) {
    const auto c = curve_step(480, k);
    const double kd = k;
    EXPECT_EQ(c.g, std::expm1(kd / 480.0));
    double d = c.d0, sum = 0.0;
    for (int i = 0; i < 240; ++i, d *= 1.0 + c.g) sum += d;
    EXPECT_NEAR(sum, std::expm1(kd / 2.0) / std::expm1(kd), 1e-12) << k;
    for (int i = 240; i < 480; ++i, d *= 1.0 + c.g) sum += d;
    EXPECT_NEAR(sum, 1.0, 1e-12) << k;
  }
}

TEST(CurveSegment, LengthZeroAndFlatSegmentsGiveTheEndAtOnce) {
  EXPECT_EQ(run(0.25, -3.0, 0, 2.0, 2), (std::vector<double>{-3.0, -3.0}));
  EXPECT_EQ(run(0.7, 0.7, 100, 5.0, 3), (std::vector<double>{0.7, 0.7, 0.7}));
  EXPECT_EQ(run(0.7, 0.7, 100, 0.001, 1), (std::vector<double>{0.7}));
}

TEST(CurveSegment, StraightSegmentsAreExact) {
  EXPECT_EQ(run(0.0, 1.0, 4, 0.0, 6), (std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.0, 1.0}));
  for (const auto& [start, end, n] : std::vector<std::tuple<double, double, std::uint64_t>>{
           {0.1, 0.3, 7}, {-1e6, 1e6, 4801}, {1e-310, 3e-310, 9}, {2.0, -0.3, 1000}}) {
    const auto v = run(start, end, n, 0.0, n);
    for (std::uint64_t k = 1; k <= n; ++k)
      ASSERT_EQ(bits(v[k - 1]), bits(reference(start, end, n, 0.0, k))) << start << " " << k;
  }
}

// A curve too small to move the line leaves the straight values, except
// that an exact halfway value goes to the curve's side.
TEST(CurveSegment, TinyCurvatureRoundsTiesTowardTheCurve) {
  const double a = 1.0 + 0x1p-52;
  const double b = 1.0 + 0x1p-51;
  // The midpoint 1 + 3 x 2^-53 lies halfway; to even it would go up to b.
  EXPECT_EQ(run(a, b, 2, 0.0, 1)[0], b);
  EXPECT_EQ(run(a, b, 2, 1e-300, 1)[0], a);   // rising, bowed below
  EXPECT_EQ(run(a, b, 2, -1e-300, 1)[0], b);  // rising, bowed above
  EXPECT_EQ(run(b, a, 2, 1e-300, 1)[0], b);   // falling, bowed above
  // Subnormal levels take the same rule.
  const double t = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(run(0.0, t, 2, 0.0, 1)[0], 0.0);
  EXPECT_EQ(run(0.0, t, 2, -1e-300, 1)[0], t);
  EXPECT_EQ(run(0.0, t, 2, 1e-300, 1)[0], 0.0);
  // Elsewhere a value differs from the straight one only where the exact
  // line lies halfway between the two, and then it lies on the curve's side.
  for (const auto& [start, end, n] : std::vector<std::tuple<double, double, std::uint64_t>>{
           {0.0, 1.0, 4800}, {-0.3, 0.9, 777}, {5.0, -5.0, 333}, {-0.3, 0.9, 1024}}) {
    const auto curved = run(start, end, n, 1e-300, n);
    const auto line = run(start, end, n, 0.0, n);
    for (std::uint64_t k = 1; k <= n; ++k) {
      const double c = curved[k - 1], l = line[k - 1];
      if (bits(c) == bits(l)) continue;
      EXPECT_LT(c, l) << k;
      EXPECT_EQ(std::nextafter(c, l), l) << k;
      EXPECT_TRUE(is_midpoint(start, end, n, k, c, l)) << k;
    }
  }
}

TEST(CurveSegment, CurvedValuesStayInsideAndReachTheEnd) {
  const auto v = run(-0.5, 2.0, 1000, 5.0, 1001);
  for (const double x : v) {
    EXPECT_GE(x, -0.5);
    EXPECT_LE(x, 2.0);
  }
  EXPECT_LT(v[998], 2.0);
  EXPECT_EQ(v[999], 2.0);
  EXPECT_EQ(v[1000], 2.0);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_GE(v[i], v[i - 1]);
}

// Both branches, rising and falling: a positive curve bows a rising segment
// below the line and a negative one above it, never crossing it.
TEST(CurveSegment, CurvesNeverCrossTheStraightLine) {
  for (const double c : {0.01, 0.0039, -0.01, -0.0039, 8.0, 0.00390625, -0.00390626}) {
    for (const auto& [start, end] : std::vector<std::pair<double, double>>{{0.0, 1.0}, {-0.2, 0.7}}) {
      const std::uint64_t n = 4800;
      const auto curved = run(start, end, n, c, n);
      const auto line = run(start, end, n, 0.0, n);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (c > 0.0) {
          ASSERT_LE(curved[i], line[i]) << c << " " << i;
        } else {
          ASSERT_GE(curved[i], line[i]) << c << " " << i;
        }
      }
    }
  }
}

// The series branch gives the exact law rounded once. The curved branch
// runs the exact recurrence from binary64 growth and first increment, so it
// stays within a few units of the largest level.
TEST(CurveSegment, ValuesFollowTheExactLaw) {
  for (const auto& [start, end, n, c] : std::vector<std::tuple<double, double, std::uint64_t, double>>{
           {0.0, 1.0, 4800, 8.0}, {0.3, -0.9, 1000, -3.0}, {0.0, 1.0, 999, 0.0039},
           {-2.0, 1e-3, 480, -0.002}, {1.0, 0.0, 20000, 0.5}, {0.3, -0.9, 4097, 0.00390625}}) {
    const bool series = std::fabs(c) <= 0.00390625;
    const double tolerance = series ? 0.0 : 16.0 * 0x1p-53 * std::fmax(std::fabs(start), std::fabs(end));
    const auto v = run(start, end, n, c, n);
    for (std::uint64_t k = 1; k <= n; ++k) {
      const double r = reference(start, end, n, c, k);
      ASSERT_LE(std::fabs(v[k - 1] - r), tolerance) << c << " " << k;
    }
  }
}

// The fused multiply-add instruction path and the portable path give the
// same bits in every branch.
TEST(CurveSegment, ProcessorPathsAgreeBitForBit) {
  const std::vector<std::tuple<double, double, std::uint64_t, double>> cases = {
      {0.0, 1.0, 4800, 8.0},   {0.3, -0.9, 1000, -3.0},      {0.0, 1.0, 999, 0.0039},
      {-2.0, 1e-3, 480, 0.0},  {1e-310, -3e-310, 77, 0.002}, {0.5, 0.25, 4097, -0.00390625}};
  std::vector<std::vector<double>> fast;
  for (const auto& [start, end, n, c] : cases) fast.push_back(run(start, end, n, c, n));
  base::CpuFeatures portable;
  portable.sse2 = true;
  base::override_cpu_features_for_testing(&portable);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [start, end, n, c] = cases[i];
    const auto slow = run(start, end, n, c, n);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(bits(slow[k]), bits(fast[i][k])) << i << " " << k;
  }
  base::override_cpu_features_for_testing(nullptr);
}

}  // namespace
