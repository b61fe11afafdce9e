/*
 * Checks interval enclosures of eight complex moments of a phase angle against a quad-precision
 * series. The function under test takes an interval of angles and a tolerance, and reports the
 * entries, the number of terms used and whether it converged. The tests cover the exact zero
 * angle, rejected tolerances, the term limit and random angles.
 */
#include "dsp/periodic/trig_moments.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "quad_reference.hpp"

namespace {

using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
namespace periodic = dsp::periodic;

// The exact moments by their series, summed far past convergence.
void exact_moments(quad theta, quad (&re)[8], quad (&im)[8]) {
  for (int j = 0; j < 8; ++j) {
    quad tr = quad(1) / 8, ti = 0;
    re[j] = tr;
    im[j] = ti;
    for (int n = 1; n < 400; ++n) {
      // Each term is the last one times i * f, which swaps the parts and negates one. The sum
      // equals C(7, j) times the integral over [0, 1] of t^j (1 - t)^(7 - j) e^(i theta t), hence
      // 1/8 at theta = 0.
      const quad f = theta * quad(n + j) / quad(n * (n + 8));
      const quad nr = -f * ti, ni = f * tr;
      tr = nr;
      ti = ni;
      re[j] += tr;
      im[j] += ti;
    }
  }
}

TEST(TrigMoments, Examples) {
  const auto zero = periodic::enclose_trig_product({0, 0}, 1e-9);
  EXPECT_EQ(zero.converged, 1u);
  EXPECT_EQ(zero.terms, 0u);
  for (const auto& e : zero.entries) {
    EXPECT_EQ(e.re, (Interval{0.125, 0.125}));
    EXPECT_TRUE(e.im.is_exact_zero());
  }

  const auto small = periodic::enclose_trig_product({0.001, 0.001}, 1e-9);
  EXPECT_EQ(small.converged, 1u);
  EXPECT_GE(small.terms, 2u);
  EXPECT_LE(small.terms, 5u);
  quad re[8], im[8];
  exact_moments(0.001, re, im);
  for (int j = 0; j < 8; ++j) {
    EXPECT_TRUE(contains(small.entries[j].re, re[j])) << j;
    EXPECT_TRUE(contains(small.entries[j].im, im[j])) << j;
    EXPECT_GT(small.entries[j].im.lower, 0.0);
    if (j > 0) {
      // To first order the imaginary part is theta (j + 1) / 72, so neighbours must be separate
      // intervals in rising order.
      EXPECT_GT(small.entries[j].im.lower, small.entries[j - 1].im.upper);
    }
  }

  // Even a huge tolerance must not count as convergence: at n = 128 and j = 0 each term is still
  // 200 / 136 = 1.47 times the last.
  const auto big = periodic::enclose_trig_product({200, 200}, 1e300);
  EXPECT_EQ(big.converged, 0u);
  EXPECT_EQ(big.terms, 128u);

  for (double tol : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto r = periodic::enclose_trig_product({1, 1}, tol);
    EXPECT_EQ(r.converged, 0u) << tol;
    EXPECT_EQ(r.terms, 0u) << tol;
  }
  // The smallest positive double is a valid tolerance, but rounding alone keeps the enclosure
  // wider than that.
  EXPECT_EQ(periodic::enclose_trig_product({1, 1}, 5e-324).converged, 0u);
  EXPECT_EQ(periodic::enclose_trig_product({0, std::numeric_limits<double>::infinity()}, 1).terms, 0u);
}

TEST(TrigMoments, EnclosesExactMomentsOverIntervals) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(-12.0, 12.0), w(0.0, 1e-12);
  for (int round = 0; round < 300; ++round) {
    const double a = u(rng);
    const Interval theta{a, a + (round % 2 ? w(rng) : 0.0)};
    const auto m = periodic::enclose_trig_product(theta, 1e-5);
    ASSERT_EQ(m.converged, 1u) << a;
    quad re[8], im[8];
    exact_moments(dsp_test::sample_in(rng, theta), re, im);
    for (int j = 0; j < 8; ++j) {
      ASSERT_TRUE(contains(m.entries[j].re, re[j])) << a << " " << j;
      ASSERT_TRUE(contains(m.entries[j].im, im[j])) << a << " " << j;
      // A tolerance of 1e-5 on either side allows a width of 2e-5.
      ASSERT_LE(m.entries[j].re.upper - m.entries[j].re.lower, 2e-5);
    }
  }
}

}  // namespace
