/*
 * Checks that twenty control nodes turn into four interval polynomials whose coefficients enclose
 * the exact interpolating ones. A ControlTrajectory passes through CardinalTrajectory::validate,
 * which refuses bad input and supplies error bounds, and then through PolynomialTrajectory::build,
 * which expands it with the rows of midpoint_basis. The polynomial variable is zero midway between
 * nodes 9 and 10, so node k sits at k - 9.5 and the step covers [-0.5, 0.5]. Exact references are
 * GMP rationals; where a result is a known sequence of interval operations, the tests demand equal
 * endpoints instead.
 */
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/numbers.hpp"
#include "exact.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::contains;

// The tests expect a zero rounded outward to become [-kEta, kEta].
constexpr double kEta = Interval::kTiny;
using base::kTwoPi;
// These index the five channels of a node. The next line indexes the four polynomials, where
// offset is merged into phase and frequency comes before position, so the two sets are not
// interchangeable.
constexpr std::size_t kPhase = 0, kOffset = 1, kAmplitude = 2, kPosition = 3, kFrequency = 4;
constexpr std::size_t kPolyPhase = 0, kPolyAmplitude = 1, kPolyFrequency = 2, kPolyPosition = 3;

ControlTrajectory constant_trajectory() {
  ControlTrajectory t;
  for (auto& node : t.nodes) node = {0.25, 0.0, 0.5, 0.75, 440.0};
  return t;
}

// The phase at node k is p9 + (k - 9) * advance: with 0.25 and 0.01, node 0 holds 0.16 and node 10
// holds 0.26. The other channels stay constant.
ControlTrajectory uniform_trajectory(double p9, double advance) {
  ControlTrajectory t = constant_trajectory();
  t.uniform_advance = 1;
  t.advance = advance;
  for (std::size_t k = 0; k < 20; ++k) t.nodes[k][kPhase] = p9 + (static_cast<double>(k) - 9.0) * advance;
  return t;
}

// Braced initializers are evaluated left to right, so a seed fixes which draw goes to which
// channel.
ControlTrajectory random_trajectory(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ControlTrajectory t;
  for (auto& node : t.nodes) {
    node = {10.0 * unit(rng), 6.0 * unit(rng) - 3.0, 4.0 * unit(rng), unit(rng), 2000.0 * unit(rng)};
  }
  return t;
}

// Runs the two stages in their required order, since the expansion accepts only what validate
// returned.
PolynomialTrajectory build(const ControlTrajectory& t) {
  const auto cardinal = CardinalTrajectory::validate(t);
  EXPECT_TRUE(cardinal.has_value());
  const auto poly = PolynomialTrajectory::build(*cardinal);
  EXPECT_TRUE(poly.has_value());
  return *poly;
}

// Horner's rule from the highest power down. Each step works on intervals, so the result encloses
// the true value for every x in the given interval. Testing k before decrementing ends the
// unsigned loop after index 0.
Interval horner(const TrajectoryCoefficients& c, Interval x) {
  Interval r = c[19];
  for (std::size_t k = 19; k-- > 0;) r = Interval::add(Interval::mul(r, x), c[k]);
  return r;
}

TEST(MidpointBasis, EntriesEncloseTheExactRationalsWithTheirSymmetries) {
  const auto exact = synth_test::exact_midpoint_basis();
  std::array<Interval, 20> column_sums{};
  for (std::size_t k = 0; k < 20; ++k) {
    const auto row = midpoint_basis::row(k);
    const auto mirror = midpoint_basis::row(19 - k);
    for (std::size_t p = 0; p < 20; ++p) {
      EXPECT_TRUE(row[p].lower <= row[p].upper);
      EXPECT_TRUE(contains(row[p], exact[k][p])) << "row " << k << " power " << p;
      // The nodes are symmetric about zero, so row 19 - k is row k with t replaced by -t. Odd
      // powers change sign, and negating an interval also swaps its endpoints.
      const Interval flipped = p % 2 == 1 ? Interval{-row[p].upper, -row[p].lower} : row[p];
      EXPECT_EQ(mirror[p], flipped) << "row " << k << " power " << p;
      // The first row is assigned, not added to zero, which avoids one needless outward rounding.
      column_sums[p] = k == 0 ? row[p] : Interval::add(column_sums[p], row[p]);
    }
  }
  // The basis polynomials sum to the constant 1, so the column for power 0 adds up to one and the
  // other columns to zero.
  EXPECT_TRUE(contains(column_sums[0], mpq_class(1)));
  for (std::size_t p = 1; p < 20; ++p) EXPECT_TRUE(contains(column_sums[p], mpq_class(0))) << p;
  EXPECT_NEAR(midpoint_basis::row(9)[0].lower, 0.6209080226835795, 1e-15);
  EXPECT_NEAR(midpoint_basis::row(10)[0].upper, 0.6209080226835795, 1e-15);
  // The tolerance is much smaller here because the value is near 3.5e-7; 1e-21 is still about
  // 3e-15 of it.
  EXPECT_NEAR(midpoint_basis::row(0)[0].lower, -3.5375705920159817e-07, 1e-21);
  EXPECT_NEAR(midpoint_basis::row(19)[0].upper, -3.5375705920159817e-07, 1e-21);
}

TEST(MidpointBasisDeath, BrokenEntriesAndIndicesStop) {
  // Rows run from 0 to 19, so 20 is the first index out of range, as 5 is for the channels below.
  EXPECT_DEATH(midpoint_basis::row(20), "midpoint basis row 20");
  EXPECT_DEATH(midpoint_basis::checked_entry({std::nan(""), 1.0}),
               "fixed midpoint basis has finite ordered endpoints");
  EXPECT_DEATH(midpoint_basis::checked_entry({1.0, 0.5}), "fixed midpoint basis has finite ordered endpoints");
  EXPECT_DEATH(midpoint_basis::checked_entry({0.0, Interval::kInf}),
               "fixed midpoint basis has finite ordered endpoints");
  const ControlTrajectory t = constant_trajectory();
  EXPECT_DEATH((void)t.is_channel_constant(5), "trajectory channel 5");
}

TEST(ControlTrajectory, ChannelConstancyTreatsSignedZerosAlikeAndNaNAsVarying) {
  ControlTrajectory t = constant_trajectory();
  for (auto& node : t.nodes) node[kOffset] = 0.0;
  t.nodes[7][kOffset] = -0.0;
  t.nodes[0][kAmplitude] = std::nan("");
  // This literal is the next double above 0.75, so constancy is an exact comparison with no
  // tolerance.
  t.nodes[3][kPosition] = 0.7500000000000001;
  EXPECT_TRUE(t.is_channel_constant(kOffset));
  EXPECT_FALSE(t.is_channel_constant(kAmplitude));
  EXPECT_FALSE(t.is_channel_constant(kPosition));
  EXPECT_TRUE(t.is_channel_constant(kFrequency));
}

TEST(PolynomialTrajectory, UniformAdvanceGivesTheExactLinearPhase) {
  struct Case {
    double p9, advance, offset;
  };
  for (const Case c : {Case{0.25, 0.01, 0.0}, Case{3.5, -0.0371, 0.0}, Case{0.25, 0.01, 0.3}}) {
    ControlTrajectory t = uniform_trajectory(c.p9, c.advance);
    for (std::size_t k = 0; k < 20; ++k) {
      t.nodes[k][kOffset] = c.offset;
      // The amplitude has to vary so that the full expansion runs beside the uniform phase. The
      // factor k * k % 7 goes 0, 1, 4, 2, 2, 4, 1 and repeats.
      t.nodes[k][kAmplitude] = 0.5 + 0.01 * static_cast<double>(k * k % 7);
    }
    const PolynomialTrajectory poly = build(t);
    const TrajectoryPolynomial& phase = poly.polynomials[kPolyPhase];
    const double half = c.advance / 2.0;
    // The constant term is the phase midway between nodes 9 and 10: 0.25 + 0.01 / 2 = 0.255 in the
    // first case. Only the half advance is widened before the interval addition.
    const Interval c0 = Interval::add(Interval::point(c.p9), {Interval::down(half), Interval::up(half)});
    if (c.offset == 0.0) {
      EXPECT_EQ(phase.coefficients[0], c0);
    } else {
      // A nonzero offset adds offset / kTwoPi, about 0.0477 for 0.3, through further rounded
      // steps, so enclosure is required here and not equal endpoints.
      EXPECT_TRUE(contains(phase.coefficients[0],
                           mpq_class(c.p9) + mpq_class(c.advance) / 2 + mpq_class(c.offset) / mpq_class(kTwoPi)));
    }
    EXPECT_EQ(phase.coefficients[1], Interval::point(c.advance));
    EXPECT_EQ(phase.degree, 1u);
    EXPECT_EQ(poly.polynomials[kPolyAmplitude].degree, 19u);
    // The derivative entry is 1 * advance, formed by an interval product that may round outward,
    // so the expected value uses the same product.
    EXPECT_EQ(phase.derivative[0], Interval::mul(Interval::point(c.advance), {1.0, 1.0}));
  }
}

TEST(PolynomialTrajectory, SettledChannelsReadNoBasisRowAndStayConstant) {
  const ControlTrajectory t = uniform_trajectory(0.125, 0.02);
  // Other tests also advance this counter, so only differences between two readings mean anything.
  const std::uint64_t before = midpoint_basis::rows_read();
  const PolynomialTrajectory poly = build(t);
  EXPECT_EQ(midpoint_basis::rows_read(), before);
  EXPECT_EQ(poly.polynomials[kPolyPhase].degree, 1u);
  struct Expect {
    std::size_t poly;
    double value;
  };
  for (const Expect e : {Expect{kPolyAmplitude, 0.5}, Expect{kPolyFrequency, 440.0}, Expect{kPolyPosition, 0.75}}) {
    EXPECT_EQ(poly.polynomials[e.poly].degree, 0u);
    EXPECT_EQ(poly.polynomials[e.poly].coefficients[0], Interval::point(e.value));
    for (std::size_t k = 1; k < 20; ++k) EXPECT_TRUE(poly.polynomials[e.poly].coefficients[k].is_exact_zero());
  }
  // A channel that varies makes the expansion read every row once.
  ControlTrajectory varying = t;
  varying.nodes[4][kPosition] = 0.5;
  const std::uint64_t start = midpoint_basis::rows_read();
  (void)build(varying);
  // One changed node in one channel is enough to need all twenty basis rows, each read a single
  // time.
  EXPECT_EQ(midpoint_basis::rows_read() - start, 20u);
}

TEST(PolynomialTrajectory, ZeroAdvanceAndDegreeZeroTolerances) {
  ControlTrajectory t = uniform_trajectory(0.25, 0.0);
  const auto cardinal = CardinalTrajectory::validate(t);
  ASSERT_TRUE(cardinal.has_value());
  auto poly = PolynomialTrajectory::build(*cardinal);
  ASSERT_TRUE(poly.has_value());
  const TrajectoryPolynomial& phase = poly->polynomials[kPolyPhase];
  // Half of a zero advance is still rounded outward, so the constant term is slightly wider than
  // the point 0.25.
  EXPECT_EQ(phase.coefficients[0], Interval::add(Interval::point(0.25), {-kEta, kEta}));
  EXPECT_TRUE(phase.coefficients[0].lower < 0.25 && phase.coefficients[0].upper > 0.25);
  // A zero slope does not count towards the degree, unlike the nonzero advances tested above,
  // which give degree 1.
  EXPECT_EQ(phase.degree, 0u);
  const auto& e = cardinal->error_bounds;  // phase, frequency, amplitude, position
  // The bounds are ordered differently from the polynomials: amplitude takes e[2] and frequency
  // e[1]. Phase and amplitude tolerances gain a kEta margin, while frequency and position keep
  // their bound as a point.
  EXPECT_EQ(poly->tolerances[kPolyPhase], Interval::add(Interval::point(e[0]), {-kEta, kEta}));
  EXPECT_EQ(poly->tolerances[kPolyAmplitude], Interval::add(Interval::point(e[2]), {-kEta, kEta}));
  EXPECT_EQ(poly->tolerances[kPolyFrequency], Interval::point(e[1]));
  EXPECT_EQ(poly->tolerances[kPolyPosition], Interval::point(e[3]));
  for (TrajectoryPolynomial& p : poly->polynomials) {
    EXPECT_EQ(p.derivative_range(1, {-0.5, 0.5}), Interval::zero());
  }
}

TEST(CardinalTrajectory, NonFiniteNodesOrAdvanceRefuse) {
  struct Case {
    std::size_t node, channel;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The cases put one bad value in each channel, at the first node, the last node and nodes
  // between them.
  for (const Case c : {Case{0, kPhase, inf}, Case{9, kOffset, std::nan("")}, Case{19, kAmplitude, -inf},
                       Case{5, kPosition, std::nan("")}, Case{12, kFrequency, inf}}) {
    ControlTrajectory t = random_trajectory(3);
    t.nodes[c.node][c.channel] = c.value;
    EXPECT_FALSE(CardinalTrajectory::validate(t).has_value()) << c.node << " " << c.channel;
  }
  ControlTrajectory t = uniform_trajectory(0.5, 0.01);
  t.advance = std::nan("");
  EXPECT_FALSE(CardinalTrajectory::validate(t).has_value());
  // With the flag cleared the advance is not used, so the same NaN no longer causes a refusal.
  t.uniform_advance = 0;
  EXPECT_TRUE(CardinalTrajectory::validate(t).has_value());
}

TEST(PolynomialTrajectory, CoefficientsEncloseTheExactInterpolatingPolynomial) {
  const auto basis = synth_test::exact_midpoint_basis();
  for (const std::uint64_t seed : {1u, 2u, 7u}) {
    const ControlTrajectory t = random_trajectory(seed);
    const auto cardinal = CardinalTrajectory::validate(t);
    ASSERT_TRUE(cardinal.has_value());
    for (const double bound : cardinal->error_bounds) EXPECT_TRUE(bound >= 0.0 && std::isfinite(bound));
    auto poly = PolynomialTrajectory::build(*cardinal);
    ASSERT_TRUE(poly.has_value());
    std::array<std::vector<mpq_class>, 4> exact;
    for (std::size_t p = 0; p < 20; ++p) {
      std::array<mpq_class, 5> sum;
      for (std::size_t c = 0; c < 5; ++c) sum[c] = 0;
      for (std::size_t k = 0; k < 20; ++k) {
        // A double converts to a rational without rounding, so these sums are the true
        // coefficients for the stored node values.
        for (std::size_t c = 0; c < 5; ++c) sum[c] += mpq_class(t.nodes[k][c]) * basis[k][p];
      }
      // Offset is in radians and phase in turns. The divisor is the exact value of the double
      // kTwoPi, not of the real number 2 * pi, so the enclosure is relative to that constant.
      exact[kPolyPhase].push_back(sum[kPhase] + sum[kOffset] / mpq_class(kTwoPi));
      exact[kPolyAmplitude].push_back(sum[kAmplitude]);
      exact[kPolyFrequency].push_back(sum[kFrequency]);
      exact[kPolyPosition].push_back(sum[kPosition]);
    }
    for (std::size_t q = 0; q < 4; ++q) {
      EXPECT_EQ(poly->polynomials[q].degree, 19u);
      for (std::size_t p = 0; p < 20; ++p) {
        EXPECT_TRUE(contains(poly->polynomials[q].coefficients[p], exact[q][p])) << seed << " " << q << " " << p;
      }
      EXPECT_TRUE(poly->tolerances[q].is_finite());
      // The derivative range covers P' at points of the step.
      std::vector<mpq_class> derivative;
      for (std::size_t p = 1; p < 20; ++p) derivative.push_back(exact[q][p] * static_cast<unsigned long>(p));
      const Interval range = poly->polynomials[q].derivative_range(1, {-0.5, 0.5});
      // Dividing by 8 gives -0.5, -0.125, 0, 0.375 and 0.5, which includes both ends of the step.
      for (const int n : {-4, -1, 0, 3, 4}) {
        EXPECT_TRUE(contains(range, synth_test::evaluate(derivative, mpq_class(n, 8)))) << q << " " << n;
      }
      for (std::size_t k = 1; k < 20; ++k) {
        // Entry k - 1 holds k times coefficient k, the factor of x^(k - 1) in the derivative.
        EXPECT_TRUE(contains(poly->polynomials[q].derivative[k - 1], exact[q][k] * static_cast<unsigned long>(k)));
      }
    }
  }
}

TEST(CardinalTrajectory, ErrorBoundsCoverFloatingPointLagrangeEvaluation) {
  // The node bounds cover sum_k v_k * prod_j (s - s_j) / (k - j) evaluated in
  // binary64 at any s of the step, s_j = j - 9.
  const ControlTrajectory t = random_trajectory(11);
  const auto cardinal = CardinalTrajectory::validate(t);
  ASSERT_TRUE(cardinal.has_value());
  struct Channel {
    std::size_t node_channel, bound;
  };
  for (const Channel c : {Channel{kFrequency, 1}, Channel{kAmplitude, 2}, Channel{kPosition, 3}}) {
    const double bound = cardinal->error_bounds[c.bound];
    EXPECT_GT(bound, 0.0);
    // Here s runs from node 9 at 0 to node 10 at 1, both ends included.
    for (const double s : {0.0, 0.1, 0.37, 0.5, 0.8125, 0.999, 1.0}) {
      double sum = 0.0;
      mpq_class exact(0);
      for (int i = 0; i < 20; ++i) {
        double p = 1.0;
        mpq_class pq(1);
        for (int j = 0; j < 20; ++j) {
          if (j == i) continue;
          // The same product is formed twice, rounded in doubles here and exactly in rationals on
          // the next line, so that their difference is purely the rounding error.
          p = p * ((s - static_cast<double>(j - 9)) / static_cast<double>(i - j));
          pq *= (mpq_class(s) - (j - 9)) / mpq_class(i - j);
        }
        sum = sum + p * t.nodes[i][c.node_channel];
        exact += pq * mpq_class(t.nodes[i][c.node_channel]);
      }
      const mpq_class error = abs(mpq_class(sum) - exact);
      EXPECT_LE(error, mpq_class(bound)) << c.node_channel << " at " << s;
    }
  }
  const auto settled = CardinalTrajectory::validate(uniform_trajectory(0.5, 0.01));
  ASSERT_TRUE(settled.has_value());
  // Constant channels need no interpolation and carry no error, but the phase bound stays positive
  // even with a uniform advance.
  for (std::size_t b = 1; b < 4; ++b) EXPECT_EQ(settled->error_bounds[b], 0.0);
  EXPECT_GT(settled->error_bounds[0], 0.0);
}

TEST(PolynomialTrajectory, OneVaryingFrequencyNodeGivesDegreeNineteenThroughTheNodes) {
  ControlTrajectory t = uniform_trajectory(0.0, 0.01);
  t.nodes[13][kFrequency] = 523.25;
  const PolynomialTrajectory poly = build(t);
  const TrajectoryPolynomial& f = poly.polynomials[kPolyFrequency];
  EXPECT_EQ(f.degree, 19u);
  for (std::size_t k = 0; k < 20; ++k) {
    // Far from the centre, powers reach 9.5^19 and the interval grows, yet it must still contain
    // the node value that the polynomial passes through.
    const Interval value = horner(f.coefficients, Interval::point(static_cast<double>(k) - 9.5));
    EXPECT_TRUE(contains(value, mpq_class(t.nodes[k][kFrequency]))) << k;
  }
  for (std::size_t q : {kPolyAmplitude, kPolyPosition}) EXPECT_EQ(poly.polynomials[q].degree, 0u);
}

TEST(TrajectoryPolynomialDeath, OnlyOrderOneAndSingleFills) {
  PolynomialTrajectory poly = build(random_trajectory(5));
  TrajectoryPolynomial& p = poly.polynomials[kPolyAmplitude];
  EXPECT_DEATH((void)p.derivative_range(2, {-0.5, 0.5}), "left: 2");
  // Power k uses cell k - 1, so power 20 asks for index 19 of 19 cells. Power 0 has no cell.
  EXPECT_DEATH((void)derivative_cells::cell(p.cells, p.coefficients, 20, 1), "the len is 19 but the index is 19");
  EXPECT_DEATH((void)derivative_cells::cell(p.cells, p.coefficients, 3, 0), "left: 0");
  // Death statements run in a child process and leave p unchanged here, so this one relies on
  // build having already filled slot 2.
  EXPECT_DEATH(p.cells[2].set({1.0, 1.0}), "once-settable slot set twice");
}

TEST(TrajectoryPolynomial, DerivativeCellsFillOnceAndAreReused) {
  TrajectoryPolynomial p;
  p.coefficients[3] = {2.0, 2.0};
  p.degree = 3;
  const Interval first = derivative_cells::cell(p.cells, p.coefficients, 3, 1);
  EXPECT_TRUE(first.lower <= 6.0 && 6.0 <= first.upper && first.lower > 5.99);
  p.coefficients[3] = {100.0, 100.0};
  // The cell keeps 3 * 2 = 6 from the first call; computing it again from the changed coefficient
  // would give about 300. Coefficients must therefore be final before a cell is first read.
  EXPECT_EQ(derivative_cells::cell(p.cells, p.coefficients, 3, 1), first);
  // d/dx (2 x^3) = 6 x^2 at x = 1
  const Interval at_one = p.derivative_range(1, {1.0, 1.0});
  // The range is built from the stored cell as well, so it still describes 2 x^3 and not 100 x^3.
  EXPECT_TRUE(at_one.lower <= 6.0 && 6.0 <= at_one.upper);
}

}  // namespace
}  // namespace synth
