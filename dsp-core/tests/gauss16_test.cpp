/*
 * Checks three interval computations on [0, 1] against quad-precision references: a 16-point Gauss
 * rule, the degree 7 Bernstein basis, and the coefficients of a basis function re-expanded about a
 * centre. In each, the returned interval must contain the exact value, and several cases also
 * limit its width in ulps. Arguments outside the domain give a result marked as not present, while
 * a bad index passed straight to the Bernstein term raises an invariant failure. Random rounds
 * draw subintervals and, where the input is an interval, compare at points sampled inside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "dsp/gauss16/carrier.hpp"
#include "dsp/gauss16/rule.hpp"
#include "quad_reference.hpp"

namespace {

using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
namespace gauss16 = dsp::gauss16;

using base::kNaN;

TEST(Gauss16, StoredTableEnclosesNewtonSolve) {
  const dsp_test::GaussPoint* exact = dsp_test::rule16();
  for (int k = 0; k < 16; ++k) {
    const auto& e = gauss16::kRule16[k];
    EXPECT_TRUE(contains(e.node, exact[k].node)) << k;
    EXPECT_TRUE(contains(e.weight, exact[k].weight)) << k;
    EXPECT_LE(dsp_test::ulps_apart(e.node.lower, e.node.upper), 2u) << k;
    EXPECT_LE(dsp_test::ulps_apart(e.weight.lower, e.weight.upper), 2u) << k;
  }
  // The exact endpoints of two entries are pinned too, so a table that still encloses the solution
  // but has different bits is noticed.
  EXPECT_EQ(gauss16::kRule16[0].node.lower, 0.005299532504175033);
  EXPECT_EQ(gauss16::kRule16[7].weight.upper, 0.09472530522753425);
}

TEST(Gauss16, RuleOnTheUnitIntervalAndRefusals) {
  const auto n0 = gauss16::evaluate_rule(0, 0, 1);
  ASSERT_TRUE(n0.present);
  // Mapping onto [0, 1] may widen the stored interval through outward rounding, but may not shrink
  // it, hence inequalities and a looser ulp limit than for the table.
  EXPECT_LE(n0.node.lower, 0.005299532504175033);
  EXPECT_GE(n0.node.upper, 0.005299532504175034);
  EXPECT_LE(dsp_test::ulps_apart(n0.node.lower, n0.node.upper), 6u);
  EXPECT_LE(n0.weight.lower, 0.013576229705877046);
  EXPECT_GE(n0.weight.upper, 0.013576229705877048);
  // The weights integrate the constant 1, so their interval sum must contain the length of the
  // interval, 1.
  Interval sum = Interval::zero();
  for (std::size_t k = 0; k < 16; ++k) sum = Interval::add(sum, gauss16::evaluate_rule(k, 0, 1).weight);
  EXPECT_TRUE(contains(sum, 1));

  struct Refused {
    std::size_t k;
    // In order: index past the last node, empty interval, end above 1, start below 0, NaN, and
    // reversed ends.
    double a, b;
  } refused[] = {{16, 0, 1}, {3, 0.5, 0.5}, {3, 0.2, 1.5}, {3, -0.1, 0.5}, {3, kNaN, 0.5}, {3, 0.6, 0.5}};
  for (const auto& r : refused) EXPECT_FALSE(gauss16::evaluate_rule(r.k, r.a, r.b).present) << r.k << " " << r.a << " " << r.b;

  // These are neighbouring doubles, so no double lies between them. Outward rounding alone could
  // step past an end, yet the node intervals must stay within [a, b].
  const double a = 0.25, b = 0.25000000000000006;
  for (std::size_t k = 0; k < 16; ++k) {
    const auto g = gauss16::evaluate_rule(k, a, b);
    ASSERT_TRUE(g.present);
    EXPECT_GE(g.node.lower, a);
    EXPECT_LE(g.node.upper, b);
  }
}

TEST(Gauss16, MappedRuleEnclosesExactNodes) {
  const dsp_test::GaussPoint* exact = dsp_test::rule16();
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int round = 0; round < 500; ++round) {
    double a = u(rng), b = u(rng);
    if (a > b) std::swap(a, b);
    // Equal ends are refused by the rule, so such a draw is skipped.
    if (a == b) continue;
    for (std::size_t k = 0; k < 16; ++k) {
      const auto g = gauss16::evaluate_rule(k, a, b);
      ASSERT_TRUE(g.present);
      // The width is taken in quad because b - a can round in double, which would spoil the
      // reference.
      const quad w = quad(b) - quad(a);
      ASSERT_TRUE(contains(g.node, quad(a) + w * exact[k].node));
      ASSERT_TRUE(contains(g.weight, w * exact[k].weight));
    }
  }
}

TEST(Bernstein, BasisCases) {
  const auto half = gauss16::bernstein_basis(0.5, 0.5);
  ASSERT_TRUE(half.present);
  // At one half every basis value is the binomial over 2^7: 35 / 128 = 0.2734375 for k = 3 and 4,
  // and 1 / 128 for k = 0.
  EXPECT_TRUE(contains(half.values[3], 0.2734375));
  EXPECT_TRUE(contains(half.values[4], 0.2734375));
  EXPECT_TRUE(contains(half.values[0], 1.0 / 128));
  EXPECT_LE(dsp_test::ulps_apart(half.values[3].lower, half.values[3].upper), 32u);

  const auto zero = gauss16::bernstein_basis(0, 0);
  ASSERT_TRUE(zero.present);
  EXPECT_EQ(zero.values[0].upper, 1.0);
  // The lower end falls slightly below 1 through outward rounding, while the upper end stays at
  // exactly 1.
  EXPECT_LT(zero.values[0].lower, 1.0);
  EXPECT_GT(zero.values[0].lower, 0.999999999999);
  // For k of 1 or more the value has a factor t, which is exactly zero here, so the interval must
  // be exactly zero as well.
  for (int k = 1; k < 8; ++k) EXPECT_TRUE(zero.values[k].is_exact_zero()) << k;

  const auto one = gauss16::bernstein_basis(1, 1);
  ASSERT_TRUE(one.present);
  EXPECT_TRUE(contains(one.values[7], 1));
  // At t = 1 the low-index values are truly zero, but a tiny positive upper end is tolerated,
  // unlike the exact zeros demanded at t = 0.
  for (int k = 0; k < 7; ++k) {
    EXPECT_GE(one.values[k].lower, 0.0);
    EXPECT_LT(one.values[k].upper, 1e-300);
  }
  EXPECT_FALSE(gauss16::bernstein_basis(-0.1, 0.5).present);
  EXPECT_FALSE(gauss16::bernstein_basis(0.1, 1.5).present);
  EXPECT_FALSE(gauss16::bernstein_basis(kNaN, 0.5).present);
  const Interval p[8] = {};
  // Valid indices run from 0 to 7. The index is checked as an invariant, so 8 throws instead of
  // giving an absent result.
  EXPECT_THROW(gauss16::bernstein_term(8, p, p), base::InvariantFailure);
}

TEST(Bernstein, BasisEnclosesSampledValues) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int round = 0; round < 2000; ++round) {
    // Every third round uses a single point, the others a width of at most 0.01 clipped at 1.
    double a = u(rng), b = round % 3 == 0 ? a : std::min(1.0, a + u(rng) * 0.01);
    const auto v = gauss16::bernstein_basis(a, b);
    ASSERT_TRUE(v.present);
    for (int s = 0; s < 3; ++s) {
      const quad t = dsp_test::sample_in(rng, {a, b});
      for (int k = 0; k < 8; ++k) ASSERT_TRUE(contains(v.values[k], dsp_test::bernstein(k, t)));
    }
  }
}

// Exact coefficients of B_k(c + s) in s, by expanding the product.
void exact_carrier(int k, quad c, quad (&out)[9]) {
  for (auto& v : out) v = 0;
  // Starts from the binomial 7 over k, then multiplies in seven linear factors: k copies of c + s
  // and 7 - k copies of 1 - c - s.
  out[0] = dsp_test::binomial7(k);
  for (int m = 0; m < 7; ++m) {
    const quad f0 = m < k ? c : 1 - c;
    const quad f1 = m < k ? 1 : -1;
    // Runs downward so that out[i - 1] still holds its value from before this factor; going upward
    // would mix in the new one.
    for (int i = 8; i >= 0; --i) out[i] = out[i] * f0 + (i > 0 ? out[i - 1] * f1 : 0);
  }
}

TEST(Carrier, EnclosesExpandedBasis) {
  const auto p = dsp::periodic::enclose_carrier(0, 0, 0);
  ASSERT_TRUE(p.present);
  // With k = 0 and centre 0 the function is (1 - s)^7, which gives these signed binomials. The
  // ninth coefficient must be exactly zero because the degree is only 7.
  const double want[9] = {1, -7, 21, -35, 35, -21, 7, -1, 0};
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(contains(p.coefficients[i], want[i])) << i;
  EXPECT_TRUE(p.coefficients[8].is_exact_zero());
  EXPECT_FALSE(dsp::periodic::enclose_carrier(8, 0, 1).present);
  EXPECT_FALSE(dsp::periodic::enclose_carrier(3, -0.1, 0.5).present);

  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int round = 0; round < 500; ++round) {
    const double a = u(rng), b = std::min(1.0, a + 0.001 * u(rng));
    const int k = round % 8;
    const auto c = dsp::periodic::enclose_carrier(k, a, b);
    ASSERT_TRUE(c.present);
    quad exact[9];
    // The coefficients must be enclosed for centres throughout [a, b], so the reference is
    // expanded about a random one.
    exact_carrier(k, dsp_test::sample_in(rng, {a, b}), exact);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(contains(c.coefficients[i], exact[i])) << k << " " << i;
  }
}

}  // namespace
