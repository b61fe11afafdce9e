/*
 * Checks the building blocks of the moment code: binomial scaling, Horner evaluation that keeps
 * its coefficient products in cells, an amplitude enclosure that evaluates through such cells, and
 * the adding and tolerance checks on eight moments. Filled cells go on answering for the
 * coefficients they first saw, so a changed polynomial needs fresh cells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synth/phase_reconstruction/binomial.hpp"
#include "synth/phase_reconstruction/integration/mixture/records.hpp"
#include "../../support/interval_checks.hpp"

namespace {

using dsp::Interval;

using synth_test::contains;

TEST(MomentRecords, BinomialScale) {
  EXPECT_TRUE(contains(synth::binomial::scale({1.0, 1.0}, 19, 9), 92378.0));
  // Choosing 7 from 5 gives an exact zero with no outward rounding. The upper index may be 19, as
  // above, but 20 ends the process.
  EXPECT_EQ(synth::binomial::scale({1.0, 1.0}, 5, 7), Interval::zero());
  EXPECT_DEATH(synth::binomial::scale({1.0, 1.0}, 20, 0), "binomial index out of range");
}

TEST(MomentRecords, HornerFillsCellsOnce) {
  std::array<Interval, 20> c{};
  c[0] = Interval::point(0.1);
  synth::OrderZeroCells cells{};
  // At degree 0 the argument has no effect, so [-3, 5] here and [0, 0] below give the same value.
  const Interval a = synth::taylor_shift::horner(c, cells, 0, 0, {-3.0, 5.0});
  EXPECT_EQ(a, Interval::mul_or_zero(Interval::point(0.1), Interval::point(1.0)));
  EXPECT_TRUE(cells[0].is_set());
  c[0] = Interval::point(7.0);  // the cell keeps its first value
  EXPECT_EQ(synth::taylor_shift::horner(c, cells, 0, 0, {0.0, 0.0}), a);

  // 1 + 2x + 3x^2 at x = 0.5
  std::array<Interval, 20> p{};
  p[0] = Interval::point(1.0);
  p[1] = Interval::point(2.0);
  p[2] = Interval::point(3.0);
  synth::OrderZeroCells fresh{};
  const Interval v = synth::taylor_shift::horner(p, fresh, 2, 0, Interval::point(0.5));
  EXPECT_TRUE(contains(v, 2.75));
  EXPECT_LT(v.upper - v.lower, 1e-14);
  EXPECT_FALSE(fresh[3].is_set());
  EXPECT_DEATH(synth::taylor_shift::horner(p, fresh, 2, 1, Interval::point(0.5)), "order other than 0");
}

TEST(MomentRecords, EncloseAmplitude) {
  synth::PolynomialTrajectory t{};
  auto& amp = t.polynomials[static_cast<std::size_t>(synth::TrajectoryPolynomialIndex::Amplitude)];
  amp.coefficients[0] = Interval::point(0.8);
  amp.coefficients[1] = Interval::point(-0.4);
  amp.degree = 1;
  synth::OrderZeroCells cells{};
  EXPECT_FALSE(t.enclose_amplitude(cells, 32, 0.0, 1.0).has_value());
  const auto mid = t.enclose_amplitude(cells, 16, 0.0, 0.0);
  ASSERT_TRUE(mid.has_value());
  EXPECT_TRUE(contains(*mid, 0.8));
  const auto first = t.enclose_amplitude(cells, 0, 0.0, 1.0);  // x in [-1/2, -15/32]
  ASSERT_TRUE(first.has_value());
  // 0.8 - 0.4 x is 1.0 at x = -1/2 and 0.9875 at x = -15/32, and both ends must lie inside.
  EXPECT_TRUE(contains(*first, 0.8 + 0.4 * 0.5));
  EXPECT_TRUE(contains(*first, 0.8 + 0.4 * 15.0 / 32.0));
  amp.coefficients[0] = Interval::entire();
  synth::OrderZeroCells other{};
  EXPECT_FALSE(t.enclose_amplitude(other, 3, 0.0, 1.0).has_value());
}

TEST(MomentRecords, AddEachAndTolerances) {
  std::array<Interval, 8> m{};
  for (int k = 0; k < 8; ++k) m[k] = Interval::point(k * 0.25);
  const auto w = synth::moments8::add_each(m, {-0.5, 0.5});
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(contains(w[k], k * 0.25 - 0.5));
    EXPECT_TRUE(contains(w[k], k * 0.25 + 0.5));
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::array<Interval, 8> exact{};
  exact.fill({0.0, 1.0});
  const double radius = Interval::midpoint_radius(exact[0]).radius;  // the radius as checked
  std::array<double, 8> tol;
  tol.fill(radius);
  EXPECT_TRUE(synth::moments8::within_tolerances(exact, tol));
  tol[2] = std::nextafter(radius, 0.0);
  EXPECT_FALSE(synth::moments8::within_tolerances(exact, tol));
  // Restores moment 2; left too small, it would make the cases below fail whatever they change.
  tol[2] = radius;
  struct Case {
    int index;
    Interval value;
    double tolerance;
  };
  // An infinite tolerance does not excuse an infinite or NaN end, and a NaN tolerance admits
  // nothing. In the last case the upper end is one step above 1, which lifts the radius just past
  // its tolerance.
  for (const Case& c : {Case{3, {0.0, inf}, inf}, Case{7, {nan, 1.0}, inf}, Case{0, {0.0, 1.0}, nan},
                        Case{5, {0.0, std::nextafter(1.0, 2.0)}, radius}}) {
    auto v = exact;
    auto t = tol;
    v[c.index] = c.value;
    t[c.index] = c.tolerance;
    EXPECT_FALSE(synth::moments8::within_tolerances(v, t)) << c.index;
  }
}

}  // namespace
