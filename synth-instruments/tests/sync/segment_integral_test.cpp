/*
 * Checks closed-form integrals of a cubic times a sinusoid or a straight line against numerical
 * integration. A row of cubic coefficients is first rewritten by recentre_row around the
 * interval's midpoint mu with half-width h, so that x = mu + h * u and u runs from -1 to 1. The
 * integral functions then take the rewritten row with either precomputed sinusoid moments or a
 * linear piece.
 */
#include "synth/sync/segment_integral.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using synth::CubicRow;
using synth::LinearPiece;
using synth::SinusoidMoments;
namespace taylor = synth::taylor;
namespace segment_integral = synth::segment_integral;

double eval(const CubicRow& r, double x) { return ((r.c3 * x + r.c2) * x + r.c1) * x + r.c0; }

TEST(RecentreRow, RewritesTheCubicInTheLocalCoordinate) {
  // With mu = h = 1 the cubic 2.5 * x^3 becomes 2.5 * (1 + u)^3, whose coefficients are 2.5, 7.5,
  // 7.5 and 2.5.
  EXPECT_EQ(taylor::recentre_row({0, 0, 0, 2.5}, 1.0, 1.0), (CubicRow{2.5, 7.5, 7.5, 2.5}));
  EXPECT_EQ(taylor::recentre_row({1.5, 0, 0, 0}, 0.3, 0.2), (CubicRow{1.5, 0, 0, 0}));
  const CubicRow p{0.5, -1.25, 2.0, 0.75};
  const double mu = 0.375, h = 0.125;
  const CubicRow q = taylor::recentre_row(p, mu, h);
  for (const double u : {-1.0, -0.5, 0.0, 0.25, 1.0}) EXPECT_NEAR(eval(q, u), eval(p, mu + h * u), 1e-15) << u;
  const auto four = taylor::project_four_rows({p, CubicRow{0, 0, 0, 2.5}, p, p}, mu, h);
  EXPECT_EQ(four[0], q);
  EXPECT_EQ(four[1], taylor::recentre_row({0, 0, 0, 2.5}, mu, h));
}

// Simpson's rule on a fine grid, for closed-form checks.
template <typename F>
double integrate(F f, double a, double b) {
  // Simpson's rule needs an even number of intervals; the inner points then alternate between
  // weights 4 and 2.
  const int n = 2000;
  const double step = (b - a) / n;
  double sum = f(a) + f(b);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * f(a + i * step);
  return sum * step / 3.0;
}

// The moments are averages over u from -1 to 1, hence the factor 0.5. Only cosine with even powers
// and sine with odd powers are kept, since the other products are odd and integrate to zero. theta
// is the sinusoid's angle at the midpoint, not at a.
SinusoidMoments moments(double a, double b, double frequency, double theta) {
  const double h = (b - a) / 2;
  const double m = 2 * M_PI * frequency * h;
  const auto half = [](auto g) { return 0.5 * integrate(g, -1.0, 1.0); };
  return {h,
          std::sin(theta),
          std::cos(theta),
          half([m](double u) { return std::cos(m * u); }),
          half([m](double u) { return u * std::sin(m * u); }),
          half([m](double u) { return u * u * std::cos(m * u); }),
          half([m](double u) { return u * u * u * std::sin(m * u); })};
}

TEST(SegmentIntegral, SinusoidRowIntegratesTheRowAgainstTheSinusoid) {
  const double a = 0.2, b = 0.7, frequency = 1.3, theta = 0.4;
  const double mu = (a + b) / 2, h = (b - a) / 2;
  const SinusoidMoments mom = moments(a, b, frequency, theta);
  const CubicRow p{0.5, -1.25, 2.0, 0.75};
  const double got = segment_integral::sinusoid_row(taylor::recentre_row(p, mu, h), mom);
  const double want = integrate(
      [&](double x) { return eval(p, x) * std::sin(theta + 2 * M_PI * frequency * (x - mu)); }, a, b);
  EXPECT_NEAR(got, want, 1e-12);

  const CubicRow constant{1.75, 0, 0, 0};
  // Written in this exact order of operations because the comparison allows no rounding
  // difference; for a constant row only e0 contributes.
  EXPECT_EQ(segment_integral::sinusoid_row(constant, mom), (0.0 + constant.c0 * mom.e0) * mom.sin_theta * (2 * h));
  const auto rows = segment_integral::sinusoid_rows({constant, constant, constant, constant}, mom);
  EXPECT_EQ(rows[3], segment_integral::sinusoid_row(constant, mom));
}

TEST(SegmentIntegral, LinearRowsIntegrateTheStraightPiece) {
  const double a = -0.3, b = 0.9;
  const double mu = (a + b) / 2, h = (b - a) / 2;
  const std::array<CubicRow, 4> rows{CubicRow{1, 0, 0, 0}, CubicRow{0, 1, 0, 0}, CubicRow{0, 0, 1, 0},
                                     CubicRow{0.5, -1.25, 2.0, 0.75}};
  const LinearPiece piece{0.6, -2.0};
  const auto got = segment_integral::linear_rows(taylor::project_four_rows(rows, mu, h), h, piece);
  for (std::size_t i = 0; i < 4; ++i) {
    const double want =
        integrate([&](double x) { return eval(rows[i], x) * (piece.v + piece.s * (x - mu)); }, a, b);
    EXPECT_NEAR(got[i], want, 1e-13) << i;
  }
}

TEST(SegmentIntegral, ZeroWidthIntervalsIntegrateToZero) {
  const CubicRow p{0.5, -1.25, 2.0, 0.75};
  // With h = 0 the row collapses to the constant p(0.4), and the zero width must make the integral
  // 0. The moments passed next are those of a zero angle, such as 1/3 as the average of u * u.
  const CubicRow q = taylor::recentre_row(p, 0.4, 0.0);
  EXPECT_EQ(segment_integral::sinusoid_row(q, {0.0, 0.3, 0.9, 1.0, 0.0, 1.0 / 3, 0.0}), 0.0);
  for (const double v : segment_integral::linear_rows({q, q, q, q}, 0.0, {1.0, 1.0})) EXPECT_EQ(v, 0.0);
}

TEST(SegmentIntegral, TheLinearRowCursorAdvancesOneRowPerCall) {
  const CubicRow rows[] = {{1, 0, 0, 0}, {2, 0, 0, 0}};
  std::span<const CubicRow> cursor(rows);
  // The span is taken by reference and loses its first row on each call, so a caller must not ask
  // for more rows than it holds. Half-width 0.5 gives width 1, and the result is the row's
  // constant.
  EXPECT_EQ(segment_integral::linear_row(cursor, 0.5, 1.0, 0.0), 1.0);
  EXPECT_EQ(segment_integral::linear_row(cursor, 0.5, 1.0, 0.0), 2.0);
  EXPECT_TRUE(cursor.empty());
}

}  // namespace
