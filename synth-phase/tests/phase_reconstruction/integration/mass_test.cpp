/*
 * Checks the weights that eight degree-7 Bernstein polynomials receive on a panel [b, c], and the
 * error tolerances derived from them. Exact integrals in rational arithmetic serve as the
 * reference, and computed intervals must contain them. Tolerances and scales are instead tested
 * from below: they may fall short of the real quotient or product by a few roundings but must not
 * reach it.
 */
#include <gtest/gtest.h>
#include <gmpxx.h>

#include <cmath>
#include <limits>

#include "synth/phase_reconstruction/integration/mass/weights.hpp"
#include "../trajectory/exact.hpp"

namespace {

using dsp::Interval;
using synth_test::contains;

// C(7, k) * integral over [b, c] of t^k (1 - t)^(7 - k).
mpq_class exact_mass(int k, const mpq_class& b, const mpq_class& c) {
  // Expands (1 - t)^(7 - k) and integrates each power, giving (c^p - b^p) / p with alternating
  // signs. For k = 6 on [0, 1] this is 1/7 - 1/8 = 1/56, and the factor C(7, 6) = 7 makes it 1/8.
  mpq_class sum(0);
  mpz_class choose;
  mpz_bin_uiui(choose.get_mpz_t(), 7, k);
  for (int j = 0; j <= 7 - k; ++j) {
    mpz_class cj;
    mpz_bin_uiui(cj.get_mpz_t(), 7 - k, j);
    const int p = k + j + 1;
    mpq_class cp(1), bp(1);
    for (int i = 0; i < p; ++i) {
      cp *= c;
      bp *= b;
    }
    mpq_class term = mpq_class(cj) * (cp - bp) / p;
    sum += (j % 2 ? -term : term);
  }
  return sum * mpq_class(choose);
}

TEST(PanelMass, WholeAndDegenerate) {
  for (const Interval& w : synth::mass::bernstein_weights(0.0, 1.0)) EXPECT_EQ(w, Interval::point(0.125));
  for (const Interval& w : synth::mass::bernstein_weights(0.3, 0.3)) EXPECT_EQ(w, Interval::zero());
  const auto tol = synth::mass::panel_tolerances(synth::mass::bernstein_weights(0.0, 1.0), 0.5);
  for (double t : tol) {
    EXPECT_LT(t, 0.5);
    EXPECT_GT(t, 0.5 * (1 - 1e-15));
  }
}

TEST(PanelMass, WeightsEncloseExactMasses) {
  const std::pair<double, double> panels[] = {{0.0, 0.5}, {0.5, 1.0}, {0.25, 0.375}, {0.0, 0.1},
                                              {0.9, 1.0}, {0.123, 0.7}, {0.5, 0.5 + 0x1p-40}};
  for (auto [b, c] : panels) {
    const auto w = synth::mass::bernstein_weights(b, c);
    Interval total = Interval::zero();
    for (int k = 0; k < 8; ++k) {
      EXPECT_TRUE(contains(w[k], exact_mass(k, mpq_class(b), mpq_class(c)))) << b << " " << c << " k " << k;
      EXPECT_GE(w[k].lower, 0.0);
      EXPECT_LE(w[k].upper, 0.125);
      total = Interval::add(total, w[k]);
      // The width bound is skipped for the 2^-40 panel, which is held only to enclosure and range.
      if (c - b > 0.01) {
        EXPECT_LT(w[k].upper - w[k].lower, 1e-14) << b << " " << c << " k " << k;
      }
    }
    // The eight polynomials sum to 1 at every t, so their masses must add up to the panel length.
    EXPECT_TRUE(contains(total, mpq_class(c) - mpq_class(b))) << b << " " << c;
  }
  // Mirror images.
  const auto left = synth::mass::bernstein_weights(0.0, 0.5);
  // Replacing t by 1 - t swaps the two halves and turns index k into 7 - k.
  const auto right = synth::mass::bernstein_weights(0.5, 1.0);
  for (int k = 0; k < 8; ++k) {
    const mpq_class m = exact_mass(k, 0, mpq_class(1, 2));
    EXPECT_TRUE(contains(right[7 - k], m));
    EXPECT_LE(std::fabs(left[k].lower - right[7 - k].lower), 1e-15);
  }
}

TEST(PanelMass, ToleranceShares) {
  // A weight that may be zero earns no tolerance: the share is rounded down from 0 and ends up
  // negative.
  EXPECT_LT(synth::mass::tolerance_share({0.0, 0.01}, 1.0), 0.0);
  // The share uses the lower weight relative to the full mass 0.125: 0.5 * 0.01 / 0.125 = 0.04,
  // rounded down.
  const double t = synth::mass::tolerance_share({0.01, 0.02}, 0.5);
  EXPECT_LT(t, 0.04);
  EXPECT_GT(t, 0.04 * (1 - 1e-15));
  EXPECT_EQ(synth::mass::tolerance_share({0.01, 0.02}, std::numeric_limits<double>::quiet_NaN()),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(synth::mass::clamped_weight_product({0.0, 0.0}, {1.0, 1.0}), Interval::zero());
  // The plain product is [0.25, 0.5]; both ends are cut to 0.125, the largest mass a weight can
  // have.
  EXPECT_EQ(synth::mass::clamped_weight_product({0.5, 1.0}, {0.5, 0.5}), (Interval{0.125, 0.125}));
}

TEST(ToleranceSplit, Scales) {
  const auto s = synth::mixture::interval_scales(1.0, 0.5, 4);
  ASSERT_TRUE(s.has_value());
  for (double v : {s->stable_scale, s->boundary_total}) {
    EXPECT_LT(v, 0.5);
    EXPECT_GE(v, std::nextafter(std::nextafter(0.5, 0.0), 0.0));
  }
  EXPECT_LT(s->boundary_each, 0.125);
  EXPECT_GE(s->boundary_each, 0.125 * (1 - 1e-15));
  // Each step moves the lower end down by one unit in the last place.
  const auto exact = synth::mixture::interval_scales(0.5, 0.25, 2);
  ASSERT_TRUE(exact.has_value());
  // 1 - 0.25 steps down by 2^-53, which halving turns into 2^-54, and the product steps down by
  // another 2^-54.
  EXPECT_EQ(exact->stable_scale, 0.3749999999999999);
  EXPECT_EQ(exact->stable_scale, 0.375 - 0x1p-53);
  EXPECT_EQ(exact->boundary_total, 0.12499999999999999);
  EXPECT_EQ(exact->boundary_total, 0.125 - 0x1p-56);
  EXPECT_EQ(exact->boundary_each, 0.062499999999999986);
  // Half of 0.125 - 2^-56 is 0.0625 - 2^-57, and one more step of 2^-57 gives the value here.
  EXPECT_EQ(exact->boundary_each, 0.0625 - 0x1p-56);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y;
    std::uint32_t n;
  };
  // The split fraction must lie strictly between 0 and 1, the total must be positive, and at least
  // one boundary is needed to divide by.
  for (const Case& c : {Case{1.0, 0.0, 4}, Case{1.0, 1.0, 4}, Case{1.0, 0.5, 0}, Case{nan, 0.5, 4},
                        Case{1.0, nan, 4}, Case{0.0, 0.5, 4}}) {
    EXPECT_FALSE(synth::mixture::interval_scales(c.x, c.y, c.n).has_value()) << c.x << " " << c.y << " " << c.n;
  }
}

}  // namespace
