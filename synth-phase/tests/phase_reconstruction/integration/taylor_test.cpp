/*
 * Compares truncated interval power series, and their projection onto the eight degree-7 Bernstein
 * polynomials, with exact rational arithmetic. A double converts to mpq_class without rounding, so
 * multiply, integrate and exact_projection yield true values, and a test asks whether each
 * interval holds them. Series products and compositions are checked alone, then the projection
 * rows that whole-slice cells share through a slot in the fixture, then the powers the integrator
 * prepares from a cell. Packed and portable paths are each judged against the same exact value, so
 * here they need not agree bit for bit.
 */
#include "synth/phase_reconstruction/integration/taylor/series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../trajectory/exact.hpp"
#include "fixture.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::contains;
using synth_test::ControlsFixture;
using Poly = std::vector<mpq_class>;

const std::array<Interval, 8> kWeights{};

Poly multiply(const Poly& a, const Poly& b) {
  // Degrees add, so 3 and 4 coefficients give 6. At least one operand must be non-empty, as the
  // unsigned size would wrap for two empty ones.
  Poly out(a.size() + b.size() - 1, mpq_class(0));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t k = 0; k < b.size(); ++k) out[i + k] += a[i] * b[k];
  }
  return out;
}

mpq_class integrate(const Poly& p, const mpq_class& lo, const mpq_class& hi) {
  Poly antiderivative(p.size() + 1, mpq_class(0));
  // The constant term stays zero because it cancels in the difference below. For 1 + 2x the
  // antiderivative is {0, 1, 1}, and from 0 to 2 it gives 2 + 4 = 6.
  for (std::size_t k = 0; k < p.size(); ++k) antiderivative[k + 1] = p[k] / static_cast<unsigned long>(k + 1);
  return synth_test::evaluate(antiderivative, hi) - synth_test::evaluate(antiderivative, lo);
}

// The exact integrals over [start, end] of f((y - d)/c) B_i(y) dy.
std::array<mpq_class, 8> exact_projection(const TaylorSeries& f, const IntegrationCell& cell) {
  const mpq_class d(cell.midpoint), c(cell.half_width);
  // The limits are computed from the stored doubles instead of being taken as -1 and 1, because a
  // midpoint or half width may have been rounded. With d = 0.5 and c = 0.25, the panel 0.25 to
  // 0.75 does map to -1 and 1.
  const mpq_class t0 = (mpq_class(cell.start) - d) / c;
  const mpq_class t1 = (mpq_class(cell.end) - d) / c;
  Poly fq;
  // Only the lower end is read, so f must consist of point intervals for the result to be exact.
  for (const Interval& v : f) fq.emplace_back(v.lower);
  std::array<mpq_class, 8> out;
  for (unsigned i = 0; i < 8; ++i) {
    Poly b{synth_test::binomial_q(7, i)};
    // With y = d + c t, the factor y is {d, c} and 1 - y is {1 - d, -c}. For i = 2 the loop
    // multiplies two of the first and five of the second onto the binomial 21.
    for (unsigned j = 0; j < 7; ++j) b = multiply(b, j < i ? Poly{d, c} : Poly{1 - d, -c});
    // The leading c is dy/dt from the change of variable.
    out[i] = c * integrate(multiply(fq, b), t0, t1);
  }
  return out;
}

TaylorSeries random_series(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  TaylorSeries s{};
  // Coefficients 3, 8, 13, 18 and 23 are exact zeros, so the operations meet zero terms as well as
  // ordinary ones.
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = Interval::point(k % 5 == 3 ? 0.0 : unit(rng));
  return s;
}

TEST(TaylorSeriesOps, ProductsEncloseTheExactTruncatedProduct) {
  std::array<Interval, 30> a{};
  const TaylorSeries base = random_series(1);
  std::copy(base.begin(), base.end(), a.begin());
  // Index 25 lies past the 24 kept coefficients, so this huge value must not influence the
  // product. The comparison with first(24) below checks that.
  a[25] = {1e300, 1e300};
  std::array<Interval, 20> b{};
  // 7 and 24 share no factor, so the 20 picks are distinct and the zeros land at other places than
  // in a.
  for (std::size_t k = 0; k < 20; ++k) b[k] = base[(k * 7) % 24];
  Poly exact(24, mpq_class(0));
  for (std::size_t i = 0; i < 24; ++i) {
    for (std::size_t k = 0; k < 20 && i + k < 24; ++k) exact[i + k] += mpq_class(a[i].lower) * mpq_class(b[k].lower);
  }
  const TaylorSeries portable = taylor::convolve(a, b);
  EXPECT_EQ(portable, taylor::convolve(std::span(a).first(24), b));
  for (const bool packed : synth_test::packed_flags()) {
    const TaylorSeries r = taylor::convolve_dispatch(packed, a, b);
    for (std::size_t k = 0; k < 24; ++k) EXPECT_TRUE(contains(r[k], exact[k])) << packed << " " << k;
  }
}

TEST(TaylorSeriesOps, CompositionUsesTwentyFiveTermsAndEnclosesTheExactSum) {
  std::array<Interval, 30> q{};
  for (std::size_t j = 0; j < 25; ++j) q[j] = Interval::point(1.0 / static_cast<double>(j + 1));
  q[27] = {1e300, 1e300};
  const std::array<Interval, 3> m = {Interval{0.0, 0.0}, Interval{0.5, 0.5}, Interval{-0.25, -0.25}};
  const auto r = taylor::compose(q, m);
  EXPECT_EQ(r, taylor::compose(std::span(q).first(25), m));
  Poly power{mpq_class(1)};
  Poly sum(25, mpq_class(0));
  // This is x/2 - x^2/4, the same values as m. Its constant term is zero, so its j-th power starts
  // at degree j and terms from j = 25 on cannot reach the 25 kept coefficients.
  const Poly mq{mpq_class(0), mpq_class(1, 2), mpq_class(-1, 4)};
  for (std::size_t j = 0; j < 25; ++j) {
    for (std::size_t k = 0; k < power.size() && k < 25; ++k) sum[k] += mpq_class(q[j].lower) * power[k];
    power = multiply(power, mq);
    // Cutting here loses nothing, since further multiplication by mq only raises degrees.
    power.resize(std::min<std::size_t>(power.size(), 25));
  }
  for (std::size_t k = 0; k < 25; ++k) EXPECT_TRUE(contains(r[k], sum[k])) << k;
}

TEST(TaylorSeriesOps, WholeSliceMonomialIntegrals) {
  ControlsFixture f({3, 2, 1, 0}, 21, false);
  const auto cell = IntegrationCell::make(f.controls, 5, 0.0, 1.0, kWeights);
  ASSERT_TRUE(cell.has_value());
  const double w = 0.375;
  const auto m = taylor::monomial_integrals(cell->t0, cell->t1, Interval::point(w));
  for (std::size_t k = 0; k < 31; ++k) {
    if (k % 2 == 1) {
      EXPECT_TRUE(contains(m[k], mpq_class(0))) << k;
      // Any wide interval around zero would pass the containment check, so the width is limited
      // too.
      EXPECT_LT(m[k].upper - m[k].lower, 64 * 0x1p-52 * w) << k;
    } else {
      // Over -1 to 1 the integral of w t^k is 2w/(k + 1) for even k: with w = 0.375 and k = 2 that
      // is 0.25.
      EXPECT_TRUE(contains(m[k], mpq_class(2 * w) / static_cast<unsigned long>(k + 1))) << k;
    }
  }
}

TEST(ProjectionRows, ShiftOutsideTheSliceFails) {
  ControlsFixture f({3, 2, 1, 0}, 22, false);
  auto cell = IntegrationCell::make(f.controls, 5, 0.0, 1.0, kWeights);
  ASSERT_TRUE(cell.has_value());
  // The finite midpoints -0.25 and 1.5 are reported as NotFinite too, just like the NaN.
  for (const double d : {-0.25, 1.5, std::nan("")}) {
    IntegrationCell bad = *cell;
    bad.midpoint = d;
    const auto rows = ProjectionRows::build(bad);
    ASSERT_FALSE(rows.has_value()) << d;
    EXPECT_EQ(rows.error(), IntegrationFailure::NotFinite);
  }
  // A failed shared slot keeps its failure for every later whole-slice panel.
  IntegrationCell bad = *cell;
  // The copy still refers to the fixture's slot and spans the whole slice, so its failed build
  // marks that slot. The good cell then fails with the same error.
  bad.midpoint = 1.5;
  MixtureTaylorStorage storage;
  const auto first = TaylorIntegrator::prepare_mixture(bad, storage);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(f.rows_slot.state(), SharedRowsSlot::State::Failed);
  const auto again = TaylorIntegrator::prepare_mixture(*cell, storage);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), IntegrationFailure::NotFinite);
}

TEST(TaylorIntegrator, WholeSlicePanelsShareRowsAndOthersBuildTheirOwn) {
  ControlsFixture f({6, 3, 1, 0}, 23, false);
  const auto whole = IntegrationCell::make(f.controls, 2, 0.0, 1.0, kWeights);
  const auto other_whole = IntegrationCell::make(f.controls, 9, 0.0, 1.0, kWeights);
  const auto part = IntegrationCell::make(f.controls, 2, 0.0, 0.75, kWeights);
  ASSERT_TRUE(whole && other_whole && part);
  EXPECT_EQ(f.rows_slot.state(), SharedRowsSlot::State::Uninitialised);
  MixtureTaylorStorage storage;
  // Starting from 1 shows that the call itself writes the 0.
  storage.own_rows = 1;
  const auto a = TaylorIntegrator::prepare_mixture(*whole, storage);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(storage.own_rows, 0);
  EXPECT_EQ(f.rows_slot.state(), SharedRowsSlot::State::Ready);
  const ProjectionRows* shared = a->rows;
  EXPECT_NE(shared, &storage.rows);
  const auto b = TaylorIntegrator::prepare_mixture(*other_whole, storage);
  ASSERT_TRUE(b.has_value());
  // Slices 2 and 9 get the same pointer, so the shared rows must not depend on the slice number.
  EXPECT_EQ(b->rows, shared);
  EXPECT_EQ(storage.own_rows, 0);
  const auto c = TaylorIntegrator::prepare_mixture(*part, storage);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(storage.own_rows, 1);
  // These rows live inside storage, which therefore has to outlive the integrator and stay in
  // place.
  EXPECT_EQ(c->rows, &storage.rows);
  EXPECT_EQ(c->powers.size(), 24u);
}

TEST(TaylorIntegrator, ConstantPhaseHasOnlyTheUnitPower) {
  ControlsFixture f({0, 3, 1, 0}, 24, false);
  const auto cell = IntegrationCell::make(f.controls, 7, 0.25, 0.5, kWeights);
  ASSERT_TRUE(cell.has_value());
  MixtureTaylorStorage mixture;
  WavetableTaylorStorage wavetable;
  const auto m = TaylorIntegrator::prepare_mixture(*cell, mixture);
  const auto w = TaylorIntegrator::prepare_wavetable(*cell, wavetable);
  ASSERT_TRUE(m && w);
  EXPECT_EQ(w->powers.size(), 8u);
  for (const auto* integrator : {&*m, &*w}) {
    // A zero deviation has zeroth power exactly 1 and higher powers exactly 0, with no rounding
    // width at all.
    EXPECT_EQ(integrator->powers[0][0], Interval(1.0, 1.0));
    for (std::size_t k = 1; k < 24; ++k) EXPECT_TRUE(integrator->powers[0][k].is_exact_zero());
    for (std::size_t n = 1; n < integrator->powers.size(); ++n) {
      for (const Interval& v : integrator->powers[n]) EXPECT_TRUE(v.is_exact_zero()) << n;
    }
  }
}

TEST(TaylorIntegrator, PowersEncloseTheExactPowersOfThePhaseDeviation) {
  ControlsFixture f({8, 2, 1, 0}, 25, false);
  const auto built = IntegrationCell::make(f.controls, 20, 0.125, 0.625, kWeights);
  ASSERT_TRUE(built.has_value());
  IntegrationCell cell = *built;
  const TaylorSeries values = random_series(4);
  Poly s(20, mpq_class(0));
  for (std::size_t k = 0; k < 20; ++k) {
    cell.views[0][k] = Interval::point(values[k].lower * 0.5);
    // The view's constant term is set but left out of s: the powers are those of the deviation,
    // which starts at degree 1.
    if (k > 0) s[k] = mpq_class(cell.views[0][k].lower);
  }
  for (const bool packed : synth_test::packed_flags()) {
    cell.packed = packed ? 1 : 0;
    WavetableTaylorStorage storage;
    const auto w = TaylorIntegrator::prepare_wavetable(cell, storage);
    ASSERT_TRUE(w.has_value());
    Poly power{mpq_class(1)};
    for (std::size_t n = 0; n < 8; ++n) {
      for (std::size_t k = 0; k < 24; ++k) {
        const mpq_class want = k < power.size() ? power[k] : mpq_class(0);
        EXPECT_TRUE(contains(w->powers[n][k], want)) << packed << " power " << n << " k " << k;
      }
      power = multiply(power, s);
      // The first product has 20 coefficients and is padded with zeros. Later ones have 24 + 20 -
      // 1 = 43 and are cut.
      power.resize(24);
    }
  }
}

TEST(TaylorIntegrator, WavetableFlavourChecksFinitenessTheMixtureFlavourDoesNot) {
  ControlsFixture f({2, 1, 1, 0}, 26, false);
  auto cell = IntegrationCell::make(f.controls, 3, 0.25, 0.5, kWeights);
  ASSERT_TRUE(cell.has_value());
  IntegrationCell big = *cell;
  // The value is finite, but its square, 1e400, exceeds the binary64 range, so the failure arises
  // while the powers are formed.
  big.views[0][1] = {1e200, 1e200};
  MixtureTaylorStorage mixture;
  WavetableTaylorStorage wavetable;
  EXPECT_TRUE(TaylorIntegrator::prepare_mixture(big, mixture).has_value());
  const auto w = TaylorIntegrator::prepare_wavetable(big, wavetable);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), IntegrationFailure::NotFinite);
}

TEST(ProjectionRows, PackedAndPortableProjectionsEncloseTheExactIntegrals) {
  ControlsFixture f({4, 2, 1, 0}, 27, false);
  struct Panel {
    std::uint64_t slice;
    double start, end;
  };
  const TaylorSeries series = random_series(9);
  // The ends 0.1 and 0.3 are not exact in binary, which exercises rounded midpoints and half
  // widths.
  for (const Panel p : {Panel{0, 0.0, 1.0}, Panel{13, 0.25, 0.75}, Panel{31, 0.1, 0.3}}) {
    const auto cell = IntegrationCell::make(f.controls, p.slice, p.start, p.end, kWeights);
    ASSERT_TRUE(cell.has_value());
    const auto rows = ProjectionRows::build(*cell);
    ASSERT_TRUE(rows.has_value());
    const auto exact = exact_projection(series, *cell);
    for (const bool packed : synth_test::packed_flags()) {
      const auto out = ProjectionRows::project(packed, series, *rows);
      for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(contains(out[i], exact[i])) << packed << " panel " << p.start << " row " << i;
        EXPECT_LT(out[i].upper - out[i].lower, 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace synth
