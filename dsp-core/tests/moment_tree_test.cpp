/*
 * Tests the lookup of precomputed blocks in a tree of Bernstein moments, and the step that places
 * such a block on part of the unit interval. Reference values come from 16-point Gauss quadrature
 * in quad: node_of builds the enclosed moments of a random polynomial, and placed computes the
 * exact answer for a chosen range. Each computed interval must contain that answer, and for ranges
 * with exact ends it must also be narrow.
 */
#include "dsp/periodic/moment_tree.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "quad_reference.hpp"

namespace {

using dsp::BernsteinMoments;
using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
using dsp_test::rule16;
namespace mt = dsp::moment_tree;

// Nodes are stored level by level: the root spans 64 cells, indices 1 and 2 span 32, 3 to 6 span
// 16, and 7 to 14 span 8. Start 32 with 31 cells cannot use a span of 32, so it takes 16 at index
// 3 + 32 / 16 = 5. A start of 12 is not a multiple of 8, and 7 cells are fewer than the smallest
// block, so neither finds one.
TEST(MomentTree, DescendFindsTheLargestAlignedBlock) {
  std::vector<BernsteinMoments> nodes(127);  // a full tree over 64 cells keeps 15 nodes
  const mt::MomentTree tree{nodes.data(), 15, 64};
  struct Case {
    std::uint64_t start, count;
    bool found;
    std::uint64_t span, index;
  } cases[] = {
      {0, 7, false, 0, 0},    {12, 100, false, 0, 0}, {64, 100, false, 0, 0},
      {0, 100, true, 64, 0},  {8, 100, true, 8, 8},   {16, 16, true, 16, 4},
      {32, 31, true, 16, 5},  {48, 100, true, 16, 6}, {0, 8, true, 8, 7},
  };
  for (const auto& c : cases) {
    const auto b = mt::descend(tree, c.start, c.count);
    ASSERT_EQ(b.has_value(), c.found) << c.start << " " << c.count;
    if (!b) continue;
    EXPECT_EQ(b->span, c.span) << c.start;
    EXPECT_EQ(b->node - nodes.data(), static_cast<std::ptrdiff_t>(c.index)) << c.start;
  }
  // Start 16 with 16 cells needs node 4, but this tree has only nodes 0 to 3; that is a broken
  // invariant, not an ordinary miss.
  const mt::MomentTree short_tree{nodes.data(), 4, 64};
  EXPECT_THROW(mt::descend(short_tree, 16, 16), base::InvariantFailure);
}

// Outward enclosure of a high-precision value.
Interval around(quad v) {
  // The cast lands on a neighbouring double of v, so one step each way is enough to contain it.
  const double d = static_cast<double>(v);
  return {Interval::down(d), Interval::up(d)};
}

// f(y) = sum a_i y^i; its moments against B_k over [0, 1], exactly (Gauss-16
// integrates the degree-14 product exactly).
struct Contribution {
  double a[8];
  quad at(quad y) const {
    quad v = 0;
    // Horner's rule from the highest coefficient down, carried out in quad.
    for (int i = 7; i >= 0; --i) v = v * y + a[i];
    return v;
  }
};

BernsteinMoments node_of(const Contribution& f) {
  BernsteinMoments m;
  for (int k = 0; k < 8; ++k) {
    quad s = 0;
    for (int i = 0; i < 16; ++i) s += rule16()[i].weight * f.at(rule16()[i].node) * dsp_test::bernstein(k, rule16()[i].node);
    m[k] = around(s);
  }
  return m;
}

// The exact moments of f placed on [t0, t1] (f read backward when reversed).
quad placed(const Contribution& f, quad t0, quad t1, bool reversed, int j) {
  // Substituting x = t0 + length * y maps the range onto [0, 1]; the substitution contributes the
  // factor length in the return value, so an empty range gives 0.
  const quad length = t1 - t0;
  quad s = 0;
  for (int i = 0; i < 16; ++i) {
    const quad y = rule16()[i].node;
    s += rule16()[i].weight * f.at(reversed ? 1 - y : y) * dsp_test::bernstein(j, t0 + length * y);
  }
  return length * s;
}

TEST(MomentPlacement, SpecialRanges) {
  BernsteinMoments ones;
  // The eight degree-7 Bernstein polynomials each integrate to 1/8, so these are the moments of
  // the constant 1.
  for (auto& e : ones.entries) e = {0.125, 0.125};
  BernsteinMoments ramp;
  // The entries all differ, so a swapped or misplaced one shows up.
  for (int k = 0; k < 8; ++k) ramp[k] = {k * 0.01, k * 0.01};

  // Equal point ends describe an empty range, whose moments must be exact zeros and not merely
  // tiny intervals.
  const auto zeros = mt::evaluate_moments(ramp, {0.5, 0.5}, {0.5, 0.5}, false);
  ASSERT_TRUE(zeros);
  for (const auto& e : zeros->entries) EXPECT_TRUE(e.is_exact_zero());

  const auto whole = mt::evaluate_moments(ramp, {0, 0}, {1, 1}, true);
  ASSERT_TRUE(whole);
  // Reading backward turns B_k into B_(7-k), so on the full range the entries are simply reversed,
  // with no rounding.
  for (int k = 0; k < 8; ++k) EXPECT_EQ((*whole)[k], ramp[7 - k]);

  // Refused in turn: an end that lies before the start, an end reaching above 1, and a start
  // reaching below 0.
  EXPECT_FALSE(mt::evaluate_moments(ramp, {0.6, 0.6}, {0.4, 0.5}, false));
  EXPECT_FALSE(mt::evaluate_moments(ramp, {0.1, 0.1}, {0.5, 1.0000001}, false));
  EXPECT_FALSE(mt::evaluate_moments(ramp, {-0.1, 0.1}, {0.5, 0.5}, false));

  // The indicator of [0, 0.5]: its moments sum to 0.5.
  const auto half = mt::evaluate_moments(ones, {0, 0}, {0.5, 0.5}, false);
  ASSERT_TRUE(half);
  // The polynomials add up to 1 at each point, so the eight moments together give the length of
  // the range, 0.5.
  Interval sum = Interval::zero();
  for (int j = 0; j < 8; ++j) {
    quad exact = 0;
    for (int i = 0; i < 16; ++i) exact += quad(0.5) * rule16()[i].weight * dsp_test::bernstein(j, quad(0.5) * rule16()[i].node);
    EXPECT_TRUE(contains((*half)[j], exact)) << j;
    sum = Interval::add(sum, (*half)[j]);
  }
  EXPECT_TRUE(contains(sum, 0.5));
  EXPECT_LT(sum.upper - sum.lower, 1e-13);
}

TEST(MomentPlacement, BothPathsEncloseTheExactPlacement) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0), coef(-2.0, 2.0);
  for (int round = 0; round < 300; ++round) {
    Contribution f;
    for (double& a : f.a) a = coef(rng);
    const BernsteinMoments node = node_of(f);
    // Alternate short ranges near the start (path A) and near the end (path B).
    double t0 = u(rng), t1 = u(rng);
    if (t0 > t1) std::swap(t0, t1);
    if (round % 2 == 0) {
      // Even rounds keep t1 below 0.51 and odd rounds keep both ends at 0.7 or above; the order t0
      // <= t1 survives either mapping.
      t0 *= 0.3;
      t1 = t0 + (t1 - t0) * 0.3;
    } else {
      t0 = 0.7 + 0.3 * t0;
      t1 = 0.7 + 0.3 * t1;
    }
    const bool reversed = round % 3 == 0;
    // One round in four makes the ends uncertain by up to 1e-12, capped at 1 so that the range
    // stays valid.
    const double r = round % 4 == 0 ? 1e-12 : 0.0;
    const Interval i0{t0, std::min(1.0, t0 + r)}, i1{t1, std::min(1.0, t1 + r)};
    const auto m = mt::evaluate_moments(node, i0, i1, reversed);
    ASSERT_TRUE(m) << t0 << " " << t1;
    // The true ends may lie anywhere inside their intervals, so the reference uses a sampled pair.
    const quad q0 = dsp_test::sample_in(rng, i0), q1 = dsp_test::sample_in(rng, i1);
    for (int j = 0; j < 8; ++j) {
      ASSERT_TRUE(contains((*m)[j], placed(f, q0, q1, reversed, j))) << round << " " << j;
      // Uncertain ends widen the result by themselves, so tightness is required only when both
      // ends are exact.
      if (r == 0.0) {
        ASSERT_LT((*m)[j].upper - (*m)[j].lower, 1e-13);
      }
    }
  }
  // t1.lower 0 with t0 not [0, 0] (path A) and t0 exactly [1, 1] (path B).
  Contribution c{{1, 0.5, 0, 0, 0, 0, 0, 0}};
  const auto node = node_of(c);
  const auto a = mt::evaluate_moments(node, {0, 1e-9}, {0, 0.25}, false);
  ASSERT_TRUE(a);
  const auto b = mt::evaluate_moments(node, {1, 1}, {1, 1}, false);
  ASSERT_TRUE(b);
  const auto b2 = mt::evaluate_moments(node, {0.9999999999, 1}, {1, 1}, false);
  ASSERT_TRUE(b2);
  for (int j = 0; j < 8; ++j) EXPECT_TRUE(contains((*b2)[j], placed(c, quad(0.9999999999), 1, false, j)));
}

TEST(MomentPlacement, OneSidedPlacementsMatchTheRestriction) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> u(0.0, 1.0), coef(-1.0, 1.0);
  for (int round = 0; round < 500; ++round) {
    Contribution f;
    for (double& a : f.a) a = coef(rng);
    const BernsteinMoments node = node_of(f);
    const double t = u(rng);
    const auto s = mt::place_at_start(node, {t, t});
    const auto e = mt::place_at_end(node, {t, t});
    ASSERT_TRUE(s && e);
    for (int j = 0; j < 8; ++j) {
      // The one-sided forms leave out the length factor, so the reference is divided by it: t for
      // [0, t], and 1 - t for [t, 1].
      ASSERT_TRUE(contains((*s)[j], placed(f, 0, t, false, j) / quad(t)));
      ASSERT_TRUE(contains((*e)[j], placed(f, t, 1, false, j) / (1 - quad(t))));
    }
  }
  BernsteinMoments inf;
  // A single infinite end in one of the eight entries is enough to have the whole set refused.
  inf[3] = {0, std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(mt::place_at_start(inf, {0.5, 0.5}));
  EXPECT_FALSE(mt::require_finite(inf));
}

}  // namespace
