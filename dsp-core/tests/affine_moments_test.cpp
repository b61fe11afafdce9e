/*
 * Checks the interval routines that integrate a degree-7 cell polynomial against the eight
 * Bernstein polynomials while position and time move linearly together. Quad-precision values
 * serve as the truth, and each returned interval has to contain them. The scalar path is held to
 * that truth, and the AVX2 path and the batched form are then held to the scalar path bit for bit.
 * Inputs the evaluators must refuse, such as reversed times, positions outside the cell and
 * overflowing bounds, are tested alongside. Fixed seeds make the random cells repeatable.
 */
#include "dsp/periodic/affine_moments.hpp"

#include <gtest/gtest.h>


#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/numbers.hpp"
#include "kernel_paths.hpp"
#include "quad_reference.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::BernsteinMoments;
using dsp::Interval;
using dsp_test::have_avx2;
using dsp_test::kernel_paths;
using dsp_test::contains;
using dsp_test::quad;
using dsp_test::rule16;
namespace am = dsp::affine_moments;
using CellArray = std::array<double, 8>;

using base::kInf;
using dsp_test::kTiny;

// The rule is kept in one static cell that all callers share.
const am::AffineMomentRule& rule() {
  static am::RuleCell cell;
  return cell.get();
}

// The exact contribution of the cell swept from p0 to p1 while the output
// time runs from t0 to t1.
quad exact_moment(const CellArray& c, quad p0, quad p1, quad t0, quad t1, int k) {
  quad s = 0;
  // The integrand is a polynomial in g of degree at most 14, 7 from the cell and 7 from the
  // Bernstein factor. A 16-point rule can therefore integrate it without a truncation error,
  // leaving just quad rounding.
  for (int i = 0; i < 16; ++i) {
    const quad g = rule16()[i].node;
    const quad x = p0 + (p1 - p0) * g;
    quad v = 0;
    for (int j = 7; j >= 0; --j) v = v * x + c[j];
    s += rule16()[i].weight * v * dsp_test::bernstein(k, t0 + (t1 - t0) * g);
  }
  // The factor comes from mapping the time range onto g in 0..1. It also makes the result negative
  // when t1 lies before t0.
  return (t1 - t0) * s;
}

TEST(AffineRule, StoredTablesEncloseExactValues) {
  dsp_test::GaussPoint g8[8];
  dsp_test::gauss_legendre(8, g8);
  const auto& r = rule();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(contains(r.nodes[i], g8[i].node)) << i;
    EXPECT_TRUE(contains(r.weights[i], g8[i].weight)) << i;
  }
  for (int k = 0; k < 8; ++k) {
    quad exact = 0.125;  // integral of B_k
    for (int j = 0; j < 8; ++j) {
      // The integral of x^j times B_k follows from the one for j − 1 by the factor (k + j) / (8 +
      // j). For k = 1, j = 1 that is 1/8 · 2/9 = 1/36.
      if (j > 0) exact *= quad(k + j) / quad(8 + j);
      EXPECT_TRUE(contains(r.moments[k][j], exact)) << k << " " << j;
      // columns holds the same numbers transposed, so the two layouts must agree exactly.
      EXPECT_EQ(r.columns[j][k], r.moments[k][j]);
      EXPECT_LE(dsp_test::ulps_apart(r.moments[k][j].lower, r.moments[k][j].upper), 2u);
    }
  }
  // The ends are the doubles directly below and above 1/8. This pins the outward rounding, which
  // containment alone would let grow.
  EXPECT_EQ(r.moments[3][0], (Interval{0.12499999999999999, 0.12500000000000003}));
  for (int n = 1; n <= 15; ++n) EXPECT_TRUE(contains(r.reciprocals[n - 1], 1 / quad(n))) << n;
  EXPECT_EQ(r.reciprocals[0], (Interval{0.9999999999999999, 1.0000000000000002}));
}

TEST(AffineCell, ExactAndGeneralPathExamples) {
  for (bool avx : kernel_paths()) {
    // A constant cell over the whole slice gives the plain integral of each Bernstein polynomial,
    // 1/8.
    const CellArray one{1, 0, 0, 0, 0, 0, 0, 0};
    const auto whole = am::evaluate_cell(rule(), one, {0, 0}, {0, 0}, {0, 0}, {1, 1}, avx);
    ASSERT_TRUE(whole);
    for (int k = 0; k < 8; ++k) EXPECT_TRUE(contains((*whole)[k], quad(1) / 8)) << k;

    // The cell is p(x) = x and position equals time, so the moments are the integrals of t·B_k(t),
    // which are (k + 1) / 72.
    const CellArray ramp{0, 1, 0, 0, 0, 0, 0, 0};
    const auto r = am::evaluate_cell(rule(), ramp, {0, 0}, {1, 1}, {0, 0}, {1, 1}, avx);
    ASSERT_TRUE(r);
    for (int k = 0; k < 8; ++k) {
      EXPECT_TRUE(contains((*r)[k], quad(k + 1) / 72)) << k;
      // Containment alone would accept an absurdly wide interval, so the width is limited as well.
      EXPECT_LE(dsp_test::ulps_apart((*r)[k].lower, (*r)[k].upper), 16u);
    }

    const auto half = am::evaluate_cell(rule(), one, {0, 0}, {0, 0}, {0, 0}, {0.5, 0.5}, avx);
    ASSERT_TRUE(half);
    // The eight Bernstein polynomials add up to 1, so the moments of the constant cell must add up
    // to the length of the time range, 0.5.
    Interval sum = Interval::zero();
    for (int k = 0; k < 8; ++k) {
      EXPECT_TRUE(contains((*half)[k], exact_moment(one, 0, 0, 0, 0.5, k))) << k;
      sum = Interval::add(sum, (*half)[k]);
    }
    EXPECT_TRUE(contains(sum, 0.5));
    EXPECT_LT(sum.upper - sum.lower, 1e-13);

    // Refused because the time range runs backwards, from 0.6 to 0.5.
    EXPECT_FALSE(am::evaluate_cell(rule(), one, {0, 0}, {0, 0}, {0.6, 0.6}, {0.5, 0.5}, avx));
    // Refused because p1 reaches 1.5, outside the cell's range of 0 to 1.
    EXPECT_FALSE(am::evaluate_cell(rule(), one, {0, 0}, {0.5, 1.5}, {0, 0}, {1, 1}, avx));
    const CellArray bad{1, kInf, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(am::evaluate_cell(rule(), bad, {0, 0}, {1, 1}, {0, 0}, {0.5, 0.5}, avx));
    // |p| can only overflow when the coefficients sum past the largest double.
    const CellArray huge{1e308, 1e308, 1e308, 1e308, 1e308, 1e308, 1e308, 1e308};
    EXPECT_FALSE(am::evaluate_cell(rule(), huge, {0.9, 0.9}, {1, 1}, {0, 0}, {0.5, 0.5}, avx));
    // Near x = 1 the value is about 2e300, which is still finite. Large coefficients alone are no
    // reason to refuse.
    const CellArray large{1e300, 1e300, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(am::evaluate_cell(rule(), large, {0.9, 0.9}, {1, 1}, {0, 0}, {0.5, 0.5}, avx));
  }
}

// One polynomial with its start and end in position and time. The ends are intervals because the
// evaluators must allow for inexact ones.
struct RandomCell {
  CellArray c;
  Interval p0, p1, t0, t1;
};

// The order of the draws decides what later cells look like, so an extra draw here changes the
// data of the tests that use it.
RandomCell random_cell(std::mt19937_64& rng, bool whole) {
  std::uniform_real_distribution<double> u(0.0, 1.0), coef(-3.0, 3.0);
  RandomCell r;
  // About one coefficient in five is exactly zero, to reach the shortcuts and signs that zeros
  // bring.
  for (double& v : r.c) v = std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? 0.0 : coef(rng);
  auto narrow = [&](double v) {
    // One end in three gets a width of up to 1e-9 and the rest are single points. The upper end is
    // capped at 1 to stay inside the cell.
    const double w = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 1e-9 * u(rng) : 0.0;
    return Interval{v, std::min(1.0, v + w)};
  };
  r.p0 = narrow(u(rng));
  r.p1 = narrow(u(rng));
  if (whole) {
    r.t0 = {0, 0};
    r.t1 = {1, 1};
  } else {
    double a = u(rng), b = u(rng);
    if (a > b) std::swap(a, b);
    r.t0 = narrow(a);
    r.t1 = narrow(b);
    // Widening can push t0 past the beginning of t1. Copying t0 then gives a time range of almost
    // no length, not a reversed one that would be refused.
    if (r.t1.lower < r.t0.upper) r.t1 = r.t0;
  }
  return r;
}

TEST(AffineCell, BothEvaluatorsEncloseTheExactMoments) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 400; ++round) {
    // A quarter of the rounds run over the full time slice 0 to 1, the others over part of it.
    const RandomCell rc = random_cell(rng, round % 4 == 0);
    const auto m = am::evaluate_cell(rule(), rc.c, rc.p0, rc.p1, rc.t0, rc.t1, false);
    ASSERT_TRUE(m) << round;
    double value_bound = 0, slope_bound = 0;
    for (int j = 0; j < 8; ++j) {
      // For x in 0..1 the value is at most the sum of |c_j| and the slope at most the sum of
      // j·|c_j|. Coefficients 1, −2, 3 would give 6 and 8.
      value_bound += std::fabs(rc.c[j]);
      slope_bound += j * std::fabs(rc.c[j]);
    }
    // The factor 1.0001 covers the rounding in the two sums, so that the arguments are true upper
    // bounds.
    const auto f = am::evaluate_cell_gauss8(rc.c, value_bound * 1.0001, slope_bound * 1.0001, rc.p0,
                                            rc.p1, rc.t0, rc.t1);
    ASSERT_TRUE(f) << round;
    // The result must hold for any choice of ends inside their intervals, so points are drawn from
    // each one. Where t1 is a copy of t0 the drawn times may even be reversed, and the slightly
    // negative moment must still be enclosed.
    for (int s = 0; s < 2; ++s) {
      const quad p0 = dsp_test::sample_in(rng, rc.p0), p1 = dsp_test::sample_in(rng, rc.p1);
      const quad t0 = dsp_test::sample_in(rng, rc.t0), t1 = dsp_test::sample_in(rng, rc.t1);
      for (int k = 0; k < 8; ++k) {
        const quad exact = exact_moment(rc.c, p0, p1, t0, t1, k);
        ASSERT_TRUE(contains((*m)[k], exact)) << round << " " << k;
        ASSERT_TRUE(contains((*f)[k], exact)) << round << " " << k;
      }
    }
    // Wide ends widen the moments by right, so the tightness limit applies just to rounds whose
    // four ends are single points.
    if (rc.p0.lower == rc.p0.upper && rc.p1.lower == rc.p1.upper && rc.t0.lower == rc.t0.upper &&
        rc.t1.lower == rc.t1.upper) {
      for (int k = 0; k < 8; ++k) ASSERT_LT((*m)[k].upper - (*m)[k].lower, 1e-12);
    }
  }
}


TEST(AffineCells, PreparedTableEnclosesTheExactMomentsInEitherPath) {
  std::mt19937_64 rng(31);
  std::vector<CellArray> cells;
  std::vector<RandomCell> pieces;
  for (int round = 0; round < 400; ++round) {
    pieces.push_back(random_cell(rng, round % 4 == 0));
    cells.push_back(pieces.back().c);
  }
  // One entry is made per cell, in the same order, which lets the loop below use one index for
  // both.
  const std::vector<am::CellBounds> table = am::prepare_cell_table(cells);
  ASSERT_EQ(table.size(), cells.size());
  for (std::size_t round = 0; round < pieces.size(); ++round) {
    const RandomCell& rc = pieces[round];
    for (int q = 0; q <= 16; ++q) {  // the table bounds |p| and |p'| over the cell
      const quad x = quad(q) / 16;
      quad v = 0, d = 0;
      for (int j = 7; j >= 0; --j) {
        // Horner's scheme for the derivative needs v from before its update, so d has to come
        // first.
        d = d * x + v;
        v = v * x + rc.c[j];
      }
      ASSERT_LE(fabsq(v), table[round].value);
      ASSERT_LE(fabsq(d), table[round].slope);
    }
    const auto m = am::evaluate_cells(rc.c, table[round], rc.p0, rc.p1, rc.t0, rc.t1, false);
    ASSERT_TRUE(m) << round;
    for (int s = 0; s < 2; ++s) {
      const quad p0 = dsp_test::sample_in(rng, rc.p0), p1 = dsp_test::sample_in(rng, rc.p1);
      const quad t0 = dsp_test::sample_in(rng, rc.t0), t1 = dsp_test::sample_in(rng, rc.t1);
      for (int k = 0; k < 8; ++k) ASSERT_TRUE(contains((*m)[k], exact_moment(rc.c, p0, p1, t0, t1, k))) << round;
    }
    if (have_avx2()) {
      const auto w = am::evaluate_cells(rc.c, table[round], rc.p0, rc.p1, rc.t0, rc.t1, true);
      ASSERT_TRUE(w) << round;
      // Equal bits are a stricter demand than equal values: they also tell 0 from −0.
      for (int k = 0; k < 8; ++k) ASSERT_TRUE(dsp_test::same_bits((*m)[k], (*w)[k])) << round << " " << k;
    }
  }
  // Refusals as the fast evaluator's: a reversed time range, a bound that is not finite.
  const CellArray one{1, 0, 0, 0, 0, 0, 0, 0};
  // The bounds 1 and 0 are right for the constant cell, so the reversed time range is the sole
  // ground for refusal here.
  EXPECT_FALSE(am::evaluate_cells(one, {1, 0}, {0, 0}, {1, 1}, {0.5, 0.5}, {0.25, 0.25}, false));
  EXPECT_FALSE(am::evaluate_cells(one, {kInf, 0}, {0, 0}, {1, 1}, {0, 0}, {1, 1}, false));
}

TEST(AffineCell, VectorPathGivesIdenticalBits) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  std::mt19937_64 rng(22);
  for (int round = 0; round < 3000; ++round) {
    RandomCell rc = random_cell(rng, round % 3 == 0);
    if (round % 7 == 0) rc.c[7] = 1e300;  // overflowing node values
    if (round % 11 == 0) rc.t0 = {0, 0};  // exact-zero time coordinates
    const auto a = am::evaluate_cell(rule(), rc.c, rc.p0, rc.p1, rc.t0, rc.t1, false);
    const auto b = am::evaluate_cell(rule(), rc.c, rc.p0, rc.p1, rc.t0, rc.t1, true);
    // Both paths must first agree on whether to refuse; there are bits to compare only when they
    // accept.
    ASSERT_EQ(a.has_value(), b.has_value()) << round;
    if (!a) continue;
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(dsp_test::same_bits((*a)[k], (*b)[k])) << round << " " << k;
  }
}

TEST(AffineCells, VectorPathMatchesOnHardCells) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  std::mt19937_64 rng(47);
  std::vector<RandomCell> pieces;
  for (int round = 0; round < 600; ++round) {
    RandomCell rc = random_cell(rng, round % 3 == 0);
    switch (round % 6) {
      case 1: rc.c[7] = 1e300; break;  // large node values
      // The values would still fit, 8 · 1e307 = 8e307, but the slope bound needs (1 + 2 + … + 7) ·
      // 1e307 = 2.8e308, beyond the largest double.
      case 2: rc.c.fill(1e307); break;  // bounds overflow: refused in both
      case 3: rc.t0 = rc.t1 = {0.0, 0.0}; break;  // a zero-length time range at the edge
      case 4:  // the whole cell
        rc.p0 = {0.0, 0.0};
        rc.p1 = {1.0, 1.0};
        break;
      case 5: rc.c = {-0.0, 0, 0, 0, 0, 0, 0, 1e-310}; break;  // a subnormal top coefficient
      default: break;
    }
    pieces.push_back(rc);
  }
  std::vector<CellArray> cells;
  for (const RandomCell& rc : pieces) cells.push_back(rc.c);
  // The table is made after the cells were altered, since its bounds have to describe the final
  // coefficients.
  const std::vector<am::CellBounds> table = am::prepare_cell_table(cells);
  for (std::size_t round = 0; round < pieces.size(); ++round) {
    const RandomCell& rc = pieces[round];
    const auto a = am::evaluate_cells(rc.c, table[round], rc.p0, rc.p1, rc.t0, rc.t1, false);
    const auto b = am::evaluate_cells(rc.c, table[round], rc.p0, rc.p1, rc.t0, rc.t1, true);
    ASSERT_EQ(a.has_value(), b.has_value()) << round;
    // Of the six kinds just the overflowing one may be refused. This keeps the comparison from
    // passing because both paths turn everything down.
    ASSERT_EQ(a.has_value(), round % 6 != 2) << round;
    if (!a) continue;
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(dsp_test::same_bits((*a)[k], (*b)[k])) << round << " " << k;
  }
}

// The batched form against the one-cell form on both paths: ordinary
// pieces mixed with pieces the vector lanes must hand back (refused ranges,
// bounds that are not finite or negative, all-zero and huge cells, values
// that overflow), in batches of every length up to a few groups, so each
// hostile piece meets every lane position and every short last group.
TEST(AffineCells, BatchedPiecesMatchTheOneCellFormBitForBit) {
  std::mt19937_64 rng(53);
  struct Piece {
    CellArray c;
    am::CellBounds bounds;
    Interval p0, p1, t0, t1;
  };
  // Each case changes the cell or its ranges, then (after the table entry
  // of the changed cell is made) perhaps the entry.
  struct Case {
    // Plain function pointers accept lambdas that capture nothing. That is why kNan below is
    // static: the lambdas can then use it without a capture.
    void (*shape)(Piece&);
    void (*bounds)(am::CellBounds&);
  };
  // These two do nothing, for cases that alter just the bounds or just the piece.
  const auto keep = [](Piece&) {};
  const auto exact = [](am::CellBounds&) {};
  const auto subnormal = [](Piece& p) { p.c = {1e-310, 0, 0, 0, 0, 0, 0, -1e-310}; };
  const auto loose = [](am::CellBounds& b) { b = {b.value * 1e12, b.slope * 1e12}; };  // every step of E shows
  static constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {keep, exact},
      {[](Piece& p) { p.c[3] = kNan; }, exact},
      {[](Piece& p) { p.c[7] = kInf; }, exact},
      {keep, [](am::CellBounds& b) { b.value = kInf; }},
      {keep, [](am::CellBounds& b) { b.slope = kNan; }},
      {keep, [](am::CellBounds& b) { b.value = -1.0; }},  // the exact error bound's path
      {keep, [](am::CellBounds& b) { b = {-0.0, -0.0}; }},
      {keep, [](am::CellBounds& b) { b.value = std::numeric_limits<double>::max(); }},  // E overflows
      {[](Piece& p) { p.c = {-0.0, 0, 0, 0, 0, 0, 0, 0}; }, exact},
      {[](Piece& p) { p.c.fill(1e300); }, exact},  // node values overflow
      {subnormal, exact},  // subnormal moments and E: its every step shows
      {subnormal, [](am::CellBounds& b) { b.value = -b.value; }},  // the exact bound, on products that round to -0
      {subnormal, [](am::CellBounds& b) { b.slope = -b.slope; }},
      {[](Piece& p) { p.p0.lower = -1e-300; }, exact},
      {[](Piece& p) { p.p1.upper = 1.0000000000000002; }, exact},
      {[](Piece& p) {  // reversed time ends
         p.t0 = {0.75, 0.75};
         p.t1 = {0.25, 0.25};
       },
       exact},
      {[](Piece& p) {  // ordered ends, midpoints reversed by a hair
         p.t0 = {0.3, 0.3 + 2e-9};
         p.t1 = {0.3, 0.3};
       },
       exact},
      {[](Piece& p) {  // the whole cell over the whole slice
         p.p0 = p.t0 = {0.0, 0.0};
         p.p1 = p.t1 = {1.0, 1.0};
       },
       exact},
      {[](Piece& p) {  // wide time ends: E is as large as the moments
         p.t0 = {0.1, 0.3};
         p.t1 = {0.6, 0.75};
       },
       exact},
      {keep, loose},
      {[](Piece& p) {  // subnormal ends whose midpoints round below them
         p.p0 = {kTiny, kTiny};
         p.t0 = {kTiny, kTiny};
       },
       loose},
      {[](Piece& p) {  // and above them
         p.p0 = {3 * kTiny, 3 * kTiny};
         p.t0 = {3 * kTiny, 3 * kTiny};
       },
       loose},
  };
  std::vector<Piece> pieces;
  for (int round = 0; round < 800; ++round) {
    const RandomCell rc = random_cell(rng, round % 5 == 0);
    Piece p{rc.c, {}, rc.p0, rc.p1, rc.t0, rc.t1};
    // There are 22 cases and every fifth cell covers the whole slice. As 22 and 5 share no factor,
    // each case meets both full and partial time ranges within the 800 rounds.
    const Case& c = cases[static_cast<std::size_t>(round) % cases.size()];
    c.shape(p);
    // The entry is computed from the altered cell and only then spoiled. In the other order the
    // fresh entry would overwrite the change.
    p.bounds = am::prepare_cell_table(std::vector<CellArray>{p.c})[0];
    c.bounds(p.bounds);
    pieces.push_back(p);
  }
  std::vector<std::optional<BernsteinMoments>> expected;
  // The scalar one-cell form sets the reference, including which pieces are refused.
  for (const Piece& p : pieces) expected.push_back(am::evaluate_cells(p.c, p.bounds, p.p0, p.p1, p.t0, p.t1, false));
  int refused = 0;
  for (const auto& e : expected) refused += e ? 0 : 1;
  ASSERT_GT(refused, 300);  // both outcomes are well represented
  ASSERT_GT(800 - refused, 300);
  std::vector<am::CellPiece> batch;
  // A batch entry holds a pointer to the coefficients inside pieces, so that vector must not grow
  // or be destroyed while the batch is in use.
  for (const Piece& p : pieces) batch.push_back({p.p0, p.p1, p.t0, p.t1, p.bounds, p.c.data()});
  for (bool avx : kernel_paths()) {
    for (std::size_t length = 1; length <= 13; ++length) {
      // Pieces left over at the end are skipped for that length. At length 13 there are 61 batches
      // covering 793 pieces, and the last 7 are met at other lengths, length 1 among them.
      for (std::size_t first = 0; first + length <= batch.size(); first += length) {
        std::vector<BernsteinMoments> out(length);
        // std::vector<bool> packs its elements into bits and cannot be viewed as a span of bool,
        // so a plain array is used.
        std::unique_ptr<bool[]> given(new bool[length]);
        am::evaluate_cells(std::span(batch).subspan(first, length), out, std::span(given.get(), length), avx);
        for (std::size_t i = 0; i < length; ++i) {
          const auto& want = expected[first + i];
          ASSERT_EQ(given[i], want.has_value()) << avx << " " << length << " " << first + i;
          // For a refused piece just the flag counts; what its output slot holds is not compared.
          if (!want) continue;
          for (int k = 0; k < 8; ++k) {
            ASSERT_TRUE(dsp_test::same_bits(out[i][k], (*want)[k])) << avx << " " << first + i << " " << k;
          }
        }
      }
    }
  }
}

TEST(AffineGauss8, ExamplesAndRefusals) {
  const CellArray one{1, 0, 0, 0, 0, 0, 0, 0};
  // The two numbers after the cell bound its value and slope: a constant 1 has value 1 and slope
  // 0.
  const auto m = am::evaluate_cell_gauss8(one, 1, 0, {0, 0}, {1, 1}, {0, 0}, {1, 1});
  ASSERT_TRUE(m);
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(contains((*m)[k], quad(1) / 8)) << k;
    // The half-width has a floor because the error bound always ends by adding 2^-1067. The next
    // line limits it from above.
    EXPECT_GE(((*m)[k].upper - (*m)[k].lower) / 2, std::ldexp(1.0, -1067));
    EXPECT_LT((*m)[k].upper - (*m)[k].lower, 1e-13);
  }
  const CellArray zero{};
  // A cell that is zero everywhere must give exact zeros, without that floor and in spite of the
  // inexact start position.
  const auto z = am::evaluate_cell_gauss8(zero, 0, 0, {0.2, 0.3}, {0.4, 0.4}, {0.1, 0.1}, {0.9, 0.9});
  ASSERT_TRUE(z);
  for (const auto& e : z->entries) EXPECT_TRUE(e.is_exact_zero());
  EXPECT_FALSE(am::evaluate_cell_gauss8(one, 1, 0, {0, 0}, {1, 1}, {0.5, 0.5}, {0.25, 0.25}));
  EXPECT_FALSE(am::evaluate_cell_gauss8(one, 1, 0, {0, 0}, {1, 1.5}, {0, 0}, {1, 1}));
  EXPECT_FALSE(am::evaluate_cell_gauss8(one, kInf, 0, {0, 0}, {1, 1}, {0, 0}, {1, 1}));
  // A huge but finite value bound makes E overflow: refused, not infinite moments.
  EXPECT_FALSE(am::evaluate_cell_gauss8(one, std::numeric_limits<double>::max(), 0, {0, 0}, {1, 1},
                                        {0, 0}, {1, 1}));
  EXPECT_FALSE(std::isfinite(
      am::quadrature_error_bound(std::numeric_limits<double>::max(), 0, 1e-16, 1e-16, 1e-16, 1)));
  // With zero inputs just the final 2^-1067 is left, since the factor a = 0 removes the part that
  // comes from h.
  EXPECT_EQ(am::quadrature_error_bound(0, 0, 0, 0, 0, 0), std::ldexp(1.0, -1067));
}

// The bound's steps written out plainly with Interval::up: every input,
// special values included, gives the same bits as the library's function.
TEST(AffineCell, QuadratureErrorBoundMatchesItsPlainSteps) {
  // Adding zero is exact, so the other operand is returned as it is; rounding up would move it by
  // one step for nothing.
  const auto add_up = [](double x, double y) { return x == 0.0 ? y : (y == 0.0 ? x : Interval::up(x + y)); };
  // A zero factor gives 0 even against infinity or NaN, where ordinary multiplication would give
  // NaN. The special inputs below reach this case.
  const auto mul_up = [](double x, double y) { return x == 0.0 || y == 0.0 ? 0.0 : Interval::up(x * y); };
  const auto plain = [&](double y, double z, double s_x, double s_t, double w, double a) {
    const double l = y != 0.0 ? add_up(mul_up(0x1p-49, y), std::ldexp(1.0, -1069)) : std::ldexp(1.0, -1069);
    const double b = add_up(l, mul_up(z, s_x));
    const double c47 = Interval::up(0x1p-47);
    const double d1 = s_t != 0.0 ? add_up(mul_up(14.0, s_t), c47) : c47;
    const double d = add_up(d1, mul_up(add_up(1.0, d1), 0x1p-47));
    // h gathers the error in the cell value, b, and the relative error d applied to the value plus
    // that error. The last step weighs y by w and h by a.
    const double h = add_up(b, mul_up(d, add_up(y, b)));
    return add_up(add_up(mul_up(w, y), mul_up(a, h)), std::ldexp(1.0, -1067));
  };
  std::mt19937_64 rng(91);
  const double specials[] = {0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), -1.0};
  auto draw = [&] {
    const int kind = std::uniform_int_distribution<int>(0, 15)(rng);
    // Half of the draws are special values. Of the rest, kinds 8 and 9 span the whole exponent
    // range down to subnormals, and the others stay between about 2^-61 and 2^20.
    if (kind < 8) return specials[kind];
    return std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(rng),
                      std::uniform_int_distribution<int>(kind < 10 ? -1074 : -60, kind < 10 ? 1023 : 20)(rng));
  };
  for (int round = 0; round < 200000; ++round) {
    double v[6];
    for (double& x : v) {
      // About three inputs in ten are drawn. The others share one moderate value per round, so
      // that a special value usually meets ordinary ones and its effect is not hidden by more of
      // its kind.
      x = std::bernoulli_distribution(0.3)(rng) ? draw() : std::ldexp(1.0 + round % 7, -40 + round % 50);
    }
    const double want = plain(v[0], v[1], v[2], v[3], v[4], v[5]);
    const double got = am::quadrature_error_bound(v[0], v[1], v[2], v[3], v[4], v[5]);
    // Which NaN an operation on NaN operands gives depends on the order the
    // compiler puts the operands in, so a NaN only has to be a NaN.
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << " " << v[4] << " " << v[5];
      continue;
    }
    // Comparing as integers tells −0 from 0, which a floating-point comparison would treat as
    // equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
        << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << " " << v[4] << " " << v[5];
  }
}

TEST(AffineCell, AllocatesNothing) {
  // The rule is fetched before counting starts, so that whatever its first use allocates is not
  // charged to the evaluators.
  const auto& r = rule();
  const CellArray c{0.5, -1, 2, 0, 0.25, 0, 0, 1};
  test_support::AllocationCounter counter;
  auto a = am::evaluate_cell(r, c, {0.1, 0.1}, {0.6, 0.6}, {0.2, 0.2}, {0.7, 0.7}, have_avx2());
  auto b = am::evaluate_cell(r, c, {0.1, 0.1}, {0.6, 0.6}, {0, 0}, {1, 1}, have_avx2());
  // The bounds 5 and 20 are valid for this cell: its coefficients add up to 4.75 in magnitude, and
  // the slope sum is 1 + 4 + 1 + 7 = 13.
  auto f = am::evaluate_cell_gauss8(c, 5, 20, {0.1, 0.1}, {0.6, 0.6}, {0.2, 0.2}, {0.7, 0.7});
  EXPECT_EQ(counter.count(), 0u);
  // Checked after the count, this shows that the calls did their full work and did not avoid
  // allocating by refusing early.
  EXPECT_TRUE(a && b && f);
}

}  // namespace
