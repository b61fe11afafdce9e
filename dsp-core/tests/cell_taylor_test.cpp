/*
 * Checks a degree 7 polynomial P that is re-expanded about a point in [0, 1], and the tail bound
 * for F(t) = A(t) * P(Phi(t)), where A is a product of one to three rows. The re-expansion must
 * enclose quad-precision values of the scaled derivatives. The bound must cover the sum of |F_n|
 * b^n from n = 24 on, which a full quad expansion supplies. Fixed monomials pin the degree at
 * which the bound stops being zero, the refusals and the number of radii tried. A power cache may
 * be passed in, and it must change neither the bits nor the count.
 */
#include "dsp/periodic/cell_taylor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quad_reference.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
namespace ct = dsp::periodic::cell_taylor;
using Row = std::array<Interval, 20>;

// A single nonzero coefficient makes the degree of the whole composition easy to compute by hand.
Row monomial(std::size_t degree, double c = 1.0) {
  Row r{};
  r[degree] = {c, c};
  return r;
}

ct::CellTaylor cell_monomial(std::size_t degree) {
  ct::CellTaylor p{};
  p[degree] = {1, 1};
  return p;
}

TEST(CellTaylor, ShiftEnclosesDerivatives) {
  const std::array<double, 8> c{1, -2, 0.5, 3, 0, -1, 0.25, 2};
  // Expanding about 0 leaves the coefficients as they are, so exact equality is expected and not
  // just containment.
  const auto same = ct::bounds(c, {0, 0});
  ASSERT_TRUE(same);
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*same)[i], Interval::point(c[i]));
  const auto one = ct::bounds(c, {1, 1});
  ASSERT_TRUE(one);
  // At t = 1 the value is the sum of the coefficients: 1 - 2 + 0.5 + 3 + 0 - 1 + 0.25 + 2 = 3.75.
  EXPECT_TRUE(contains((*one)[0], 3.75));
  EXPECT_FALSE(ct::bounds(c, {0.5, 1.5}));
  EXPECT_FALSE(ct::bounds(std::array<double, 8>{1, NAN, 0, 0, 0, 0, 0, 0}, {0.5, 0.5}));

  std::mt19937_64 rng(71);
  std::uniform_real_distribution<double> u(0.0, 1.0), coef(-4.0, 4.0);
  for (int round = 0; round < 500; ++round) {
    std::array<double, 8> cc;
    for (double& v : cc) v = coef(rng);
    const double a = u(rng);
    // Even rounds use a single point and odd rounds a width of 1e-9, clipped at 1 because an
    // interval reaching past 1 is refused.
    const Interval t0{a, std::min(1.0, a + (round % 2 ? 1e-9 : 0.0))};
    const auto w = ct::bounds(cc, t0);
    ASSERT_TRUE(w);
    const quad t = dsp_test::sample_in(rng, t0);
    for (int j = 0; j < 8; ++j) {
      quad s = 0;  // p^(j)(t) / j!
      for (int i = 7; i >= j; --i) {
        quad binom = 1;
        // Builds the binomial i over j one factor at a time. Each partial product is itself a
        // binomial, so the division is exact: for i = 7 and j = 3 it runs 7, 21, 35.
        for (int m = 0; m < j; ++m) binom = binom * (i - m) / (m + 1);
        s += quad(cc[i]) * binom * dsp_test::power(t, i - j);
      }
      ASSERT_TRUE(contains((*w)[j], s)) << round << " " << j;
    }
  }
}

TEST(CellTaylor, DegreeExitsAndRefusals) {
  const Row phi5 = monomial(5, 0.5);
  // Degrees multiply under composition and add under the product. With a8 the degree is 3 * 5 + 8
  // = 23, so no term is dropped and no radius is tried; with a9 it is 24, the first dropped
  // degree.
  const Row a8 = monomial(8, 0.25), a9 = monomial(9, 0.25);
  const auto zero = ct::solve_amplitude_bounds(cell_monomial(3), phi5, a8, 1, 0.5, nullptr);
  EXPECT_TRUE(zero.present);
  EXPECT_EQ(zero.bound, 0.0);
  EXPECT_EQ(zero.count, 0u);
  const auto runs = ct::solve_amplitude_bounds(cell_monomial(3), phi5, a9, 1, 0.5, nullptr);
  EXPECT_TRUE(runs.present);
  EXPECT_GT(runs.bound, 0.0);
  EXPECT_GE(runs.count, 1u);

  const Row zeros{};
  // The degree would be large here, 7 * 19 = 133 from the composition alone, but a zero amplitude
  // makes F vanish and the bound is zero.
  const auto za = ct::solve_amplitude_bounds(cell_monomial(7), monomial(19), zeros, 1, 0.5, nullptr);
  EXPECT_TRUE(za.present && za.bound == 0.0);

  EXPECT_EQ(dsp::periodic::start_radius(0.5), 1.0);
  // The start radius is a power of two strictly above b, so b = 1 gives 2 and not 1. A radius
  // equal to b would not make the geometric tail converge.
  EXPECT_EQ(dsp::periodic::start_radius(1.0), 2.0);
  EXPECT_EQ(dsp::periodic::start_radius(3.0), 4.0);
  EXPECT_FALSE(dsp::periodic::start_radius(1073741824.0));
  EXPECT_FALSE(ct::solve_amplitude_bounds(cell_monomial(3), phi5, a9, 1, 1073741824.0, nullptr).present);

  Row shifted = phi5;
  // The constant term of the phase must be exactly zero. An interval that merely contains zero is
  // refused, however narrow.
  shifted[0] = {0, 1e-300};
  EXPECT_FALSE(ct::solve_amplitude_bounds(cell_monomial(3), shifted, a9, 1, 0.5, nullptr).present);
  // Holds 4 * 20 intervals, enough for four rows, so the refusals of 0 and 4 rows are due to the
  // count and not to a short buffer.
  std::vector<Interval> four(80, Interval{0.1, 0.1});
  EXPECT_FALSE(ct::solve_amplitude_bounds(cell_monomial(3), phi5, four, 0, 0.5, nullptr).present);
  EXPECT_FALSE(ct::solve_amplitude_bounds(cell_monomial(3), phi5, four, 4, 0.5, nullptr).present);
  // Here b = 0 is refused, whereas cauchy::bounds reports a present bound of zero for it.
  EXPECT_FALSE(ct::solve_amplitude_bounds(cell_monomial(3), phi5, a9, 1, 0.0, nullptr).present);

  // Growth already above 24 at twice the start radius: rho0, 2 rho0 and 4 rho0.
  const auto steep = ct::solve_amplitude_bounds(cell_monomial(1), monomial(19), monomial(19), 1, 0.5, nullptr);
  // F is t^38 and the start radius for b = 0.5 is 1, so the radii counted are 1, 2 and 4.
  EXPECT_EQ(steep.count, 3u);
}

// F(t) = A(t) * P(Phi(t)) in high precision, all coefficients.
std::vector<quad> product_coefficients(const ct::CellTaylor& p, const Row& phi, const std::vector<Row>& amps) {
  auto times = [](const std::vector<quad>& x, const std::vector<quad>& y) {
    std::vector<quad> z(x.size() + y.size() - 1, 0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      for (std::size_t j = 0; j < y.size(); ++j) z[i + j] += x[i] * y[j];
    }
    return z;
  };
  // Horner's scheme over polynomials: start from p[7], then repeatedly multiply by the phase and
  // add the next lower coefficient to the constant term. Reading only the lower ends is exact
  // because the caller passes zero-width intervals.
  std::vector<quad> phi_q(20), comp{quad(p[7].lower)};
  for (int i = 0; i < 20; ++i) phi_q[i] = phi[i].lower;
  for (int j = 6; j >= 0; --j) {
    comp = times(comp, phi_q);
    comp[0] += p[j].lower;
  }
  for (const Row& a : amps) {
    std::vector<quad> aq(20);
    for (int i = 0; i < 20; ++i) aq[i] = a[i].lower;
    comp = times(comp, aq);
  }
  return comp;
}

TEST(CellTaylor, TailBoundCoversTheDroppedTerms) {
  std::mt19937_64 rng(72);
  std::uniform_real_distribution<double> u(-1.0, 1.0), bdist(0.05, 1.5);
  dsp::periodic::TailPowerCache cache;
  const double cached_b = 0.75;
  for (int round = 0; round < 200; ++round) {
    ct::CellTaylor p;
    for (auto& v : p) {
      const double x = u(rng);
      v = {x, x};
    }
    Row phi{};
    // Starts at 1 so that phi[0] stays exactly zero, as the solver requires.
    for (int i = 1; i < 20; ++i) {
      const double x = u(rng) / std::tgamma(i + 1.0);
      phi[i] = {x, x};
    }
    std::vector<Row> amps(1 + round % 3);
    std::vector<Interval> flat;
    for (auto& a : amps) {
      for (int i = 0; i < 20; ++i) {
        const double x = i < 12 ? u(rng) / (1 + i) : 0.0;
        a[i] = {x, x};
        // The solver takes the rows as one flat array, 20 entries per row and one row after the
        // other.
        flat.push_back(a[i]);
      }
    }
    // Round 0 uses cached_b, so this is the first b that the shared cache sees. Later rounds mix
    // it with other values, which must not rebind the cache.
    const double b = round % 4 == 0 ? cached_b : bdist(rng);
    const auto r = ct::solve_amplitude_bounds(p, phi, flat, amps.size(), b, nullptr);
    ASSERT_TRUE(r.present) << round;
    const auto f = product_coefficients(p, phi, amps);
    quad tail = 0;
    for (std::size_t n = 24; n < f.size(); ++n) tail += fabsq(f[n]) * dsp_test::power(b, int(n));
    ASSERT_GE(quad(r.bound), tail) << round;
    // A warm cache gives the same bits.
    const auto c1 = ct::solve_amplitude_bounds(p, phi, flat, amps.size(), b, &cache);
    const auto c2 = ct::solve_amplitude_bounds(p, phi, flat, amps.size(), b, &cache);
    ASSERT_EQ(dsp_test::bits(c1.bound), dsp_test::bits(r.bound));
    ASSERT_EQ(dsp_test::bits(c2.bound), dsp_test::bits(r.bound));
    ASSERT_EQ(c2.count, r.count);
  }
  EXPECT_TRUE(cache.initialised());
  EXPECT_EQ(cache.bound_b(), cached_b);
}

TEST(CellTaylor, AllocatesNothing) {
  // The degree is 7 * 19 + 19 = 152, so the call cannot leave early with a zero bound. The cache
  // is still empty when counting starts, so filling it must not allocate either.
  const Row phi = monomial(19, 0.01), a = monomial(19, 0.5);
  dsp::periodic::TailPowerCache cache;
  test_support::AllocationCounter counter;
  const auto r = ct::solve_amplitude_bounds(cell_monomial(7), phi, a, 1, 0.5, &cache);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(r.present);
}

}  // namespace
