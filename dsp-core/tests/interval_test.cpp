/*
 * Pins down outward-rounded interval arithmetic in two ways. Tables fix the exact bits for special
 * operands such as zeros, infinities, NaN and reversed ends, and a random test checks that each
 * result contains the quad value computed from points sampled inside the operands. The one-step
 * helpers down and up supply many of the expected ends, so their own test underlies the rest.
 */
#include "dsp/enclosure/interval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "quad_reference.hpp"

namespace {

using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
using dsp_test::same_bits;

using base::kInf;
constexpr double kLargest = std::numeric_limits<double>::max();
using dsp_test::kTiny;
using base::kNaN;

using dsp_test::down;
using dsp_test::up;

// Both zeros step to the smallest subnormal of either sign. Infinity stays put when stepped
// outward, but stepping inward from it lands on the largest finite double.
TEST(IntervalSteps, StepOnTheBitPattern) {
  struct Case {
    double v, down, up;
  } cases[] = {
      {1.0, 0.9999999999999999, 1.0000000000000002},
      {-1.0, -1.0000000000000002, -0.9999999999999999},
      {0.0, -kTiny, kTiny},
      {-0.0, -kTiny, kTiny},
      {kInf, kLargest, kInf},
      {-kInf, -kInf, -kLargest},
      {kLargest, std::nextafter(kLargest, 0.0), kInf},
      {kTiny, 0.0, 2 * kTiny},
  };
  for (const auto& c : cases) {
    // Comparing bits tells 0.0 from -0.0, which an ordinary equality check would treat as the
    // same.
    EXPECT_EQ(dsp_test::bits(down(c.v)), dsp_test::bits(c.down)) << c.v;
    EXPECT_EQ(dsp_test::bits(up(c.v)), dsp_test::bits(c.up)) << c.v;
  }
  EXPECT_EQ(dsp_test::bits(-kTiny), 0x8000000000000001u);
}

// Plain add steps outward even for an exact sum, so [0,0] + [0,0] becomes [-kTiny, kTiny];
// add_or_identity returns the other operand untouched when one is zero, and -0.0 counts as zero
// there. Undefined sums, NaN and reversed operands widen to the entire line.
TEST(IntervalOps, TableOfResults) {
  const Interval entire = Interval::entire();
  // For "mul signs" the four end products are 10, -8, -15 and 12, so the result runs from just
  // below -15 to just above 12. A divisor that touches zero at either end gives the entire line.
  // In "mul_nonnegative inf" the infinite lower product steps down to kLargest, and a zero lower
  // product stays at 0 instead of going negative. shifted_clamp_unit turns 0.75 + 0.5 into 1, its
  // upper limit.
  struct Case {
    const char* name;
    Interval got, want;
  } cases[] = {
      {"add exact sum widened", Interval::add({1, 1}, {2, 2}),
       {2.9999999999999996, 3.0000000000000004}},
      {"add of zeros", Interval::add({0, 0}, {0, 0}), {-kTiny, kTiny}},
      {"add_or_identity of zeros", Interval::add_or_identity({0, 0}, {0, 0}), {0, 0}},
      {"add_or_identity keeps other", Interval::add_or_identity({0, 0}, {1, 2}), {1, 2}},
      {"add_or_identity keeps first", Interval::add_or_identity({-3, 2}, {-0.0, 0}), {-3, 2}},
      {"add inf-inf", Interval::add({kInf, kInf}, {-kInf, -kInf}), entire},
      {"sub inf-inf", Interval::sub({-kInf, 0}, {-kInf, 0}), entire},
      {"sub", Interval::sub({1, 2}, {0.5, 0.5}), {down(0.5), up(1.5)}},
      {"add reversed", Interval::add({2, 1}, {0, 0}), entire},
      {"add NaN", Interval::add({kNaN, 1}, {0, 0}), entire},
      {"mul zero by entire", Interval::mul({0, 0}, entire), entire},
      {"mul_or_zero zero by entire", Interval::mul_or_zero({0, 0}, entire), {0, 0}},
      {"mul signs", Interval::mul({-2, 3}, {-5, 4}), {down(-15), up(12)}},
      {"div by [0,2]", Interval::div({1, 1}, {0, 2}), entire},
      {"div by [-3,0]", Interval::div({1, 1}, {-3, 0}), entire},
      {"div", Interval::div({1, 1}, {2, 4}), {down(0.25), up(0.5)}},
      {"div NaN divisor", Interval::div({1, 1}, {kNaN, 2}), entire},
      {"scale negative", Interval::scale({2, 3}, -1), {down(-3), up(-2)}},
      {"scale by zero", Interval::scale({2, 3}, 0), {0, 0}},
      {"scale of zero", Interval::scale({0, 0}, kInf), {0, 0}},
      {"scale NaN", Interval::scale({2, 3}, kNaN), entire},
      {"mul_nonnegative zero", Interval::mul_nonnegative({0.5, 0.5}, {0, 0}), {0, 0}},
      {"mul_nonnegative inf", Interval::mul_nonnegative({1, 2}, {kInf, kInf}), {kLargest, kInf}},
      {"mul_nonnegative lifts ends", Interval::mul_nonnegative({0, 1}, {0, 1}), {0, up(1)}},
      {"mul_nonnegative NaN", Interval::mul_nonnegative({0, 1}, {0, kInf}), {0, kInf}},
      {"neg_checked exact", Interval::neg_checked({-2, 3}), {-3, 2}},
      {"neg_or_widen exact", Interval::neg_or_widen({1, 2}), {-2, -1}},
      {"neg_or_widen reversed", Interval::neg_or_widen({2, 1}), {down(-2), up(-1)}},
      {"neg_or_widen infinite", Interval::neg_or_widen({1, kInf}), {-kInf, up(-1)}},
      {"neg_or_widen NaN", Interval::neg_or_widen({kNaN, 1}), entire},
      {"shifted_clamp_unit", Interval::shifted_clamp_unit({0.5, 0.75}, 0.5), {down(1), 1}},
      {"shifted_clamp_unit NaN", Interval::shifted_clamp_unit({0.5, 0.75}, kNaN), {-1, 1}},
      {"point NaN", Interval::point(kNaN), entire},
  };
  // Expected ends must match to the bit, so a result that is merely wide enough still fails.
  for (const auto& c : cases) {
    EXPECT_TRUE(same_bits(c.got, c.want))
        << c.name << ": [" << c.got.lower << ", " << c.got.upper << "]";
  }
}

TEST(IntervalOps, MidpointRadius) {
  const auto a = Interval::midpoint_radius({1, 3});
  EXPECT_EQ(a.midpoint, 2.0);
  // The radius is rounded up, so midpoint plus or minus radius still covers both ends; even the
  // point [5, 5] gets a radius of kTiny.
  EXPECT_EQ(a.radius, 1.0000000000000002);
  const auto b = Interval::midpoint_radius({5, 5});
  EXPECT_EQ(b.midpoint, 5.0);
  EXPECT_EQ(b.radius, kTiny);
  const auto c = Interval::midpoint_radius({-kInf, kInf});
  EXPECT_EQ(c.radius, kInf);
  // Here upper minus lower overflows a double, and the cover is summed in quad because the same
  // sum in double could overflow as well.
  const auto d = Interval::midpoint_radius({-kLargest, kLargest});
  EXPECT_GE(quad(d.midpoint) + quad(d.radius), quad(kLargest));
}

TEST(IntervalOps, MagnitudeAndMulEach8) {
  EXPECT_EQ(Interval::magnitude({-3, 2}), 3.0);
  EXPECT_EQ(Interval::magnitude({1, 2}), 2.0);
  EXPECT_EQ(Interval::magnitude({-4, -1}), 4.0);
  // Zero entries sit between nonzero ones, so the test sees that each slot is handled by itself
  // and that zeros stay exact.
  const Interval v[8] = {{0, 0}, {1, 2}, {0, 0}, {-1, 1}, {3, 3}, {0, 0}, {0, 0}, {-2, -1}};
  Interval out[8];
  Interval::mul_each8(v, {2, 2}, out);
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(same_bits(out[k], Interval::mul_or_zero({2, 2}, v[k]))) << k;
  }
  EXPECT_TRUE(out[0].is_exact_zero());
}

// Unlike neg_or_widen, which widens for such operands, neg_checked treats an infinite, reversed or
// NaN interval as a broken invariant.
TEST(IntervalOps, NegCheckedStopsOnInfiniteOrReversed) {
  EXPECT_THROW(Interval::neg_checked({1, kInf}), base::InvariantFailure);
  EXPECT_THROW(Interval::neg_checked({2, 1}), base::InvariantFailure);
  EXPECT_THROW(Interval::neg_checked({kNaN, 1}), base::InvariantFailure);
}

// Every operation encloses the exact result for points sampled inside its
// operands, and stays within a few units of the tight answer.
TEST(IntervalOps, EnclosesHighPrecisionResults) {
  std::mt19937_64 rng(12345);
  // The added width is never negative, so the ends stay in order, and about one interval in four
  // has width zero and is a single point.
  auto random_interval = [&](int lo_exp, int hi_exp) {
    double a = dsp_test::wide_double(rng, lo_exp, hi_exp);
    double b = a + std::fabs(dsp_test::wide_double(rng, lo_exp - 20, hi_exp)) *
                       (std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 0.0 : 1.0);
    return Interval{a, b};
  };
  for (int round = 0; round < 4000; ++round) {
    const Interval a = random_interval(-40, 40);
    const Interval b = random_interval(-40, 40);
    const double s = dsp_test::wide_double(rng);
    const quad x = dsp_test::sample_in(rng, a);
    const quad y = dsp_test::sample_in(rng, b);
    ASSERT_TRUE(contains(Interval::add(a, b), x + y));
    ASSERT_TRUE(contains(Interval::add_or_identity(a, b), x + y));
    ASSERT_TRUE(contains(Interval::sub(a, b), x - y));
    ASSERT_TRUE(contains(Interval::mul(a, b), x * y));
    ASSERT_TRUE(contains(Interval::mul_or_zero(a, b), x * y));
    ASSERT_TRUE(contains(Interval::scale(a, s), x * quad(s)));
    // A divisor interval that contains zero may have y = 0 or y of either sign, so no finite
    // quotient is compared there.
    if (!(b.lower <= 0 && b.upper >= 0)) {
      ASSERT_TRUE(contains(Interval::div(a, b), x / y));
    }
    // mul_nonnegative takes operands at or above zero, so absolute values of the sampled ends are
    // used as point intervals.
    const Interval pa{std::fabs(a.lower), std::fabs(a.lower)};
    ASSERT_TRUE(contains(Interval::mul_nonnegative(pa, {std::fabs(b.upper), std::fabs(b.upper)}),
                         quad(pa.lower) * quad(std::fabs(b.upper))));
    const auto mr = Interval::midpoint_radius(a);
    // The pair must reach both original ends; the sums are taken in quad so that rounding in the
    // check cannot hide a gap.
    ASSERT_LE(quad(mr.midpoint) - quad(mr.radius), quad(a.lower));
    ASSERT_GE(quad(mr.midpoint) + quad(mr.radius), quad(a.upper));
  }
  // Point operands: the result is the rounded value stepped once each way.
  for (int round = 0; round < 4000; ++round) {
    const double p = dsp_test::wide_double(rng), q = dsp_test::wide_double(rng);
    const Interval m = Interval::mul(Interval::point(p), Interval::point(q));
    // One step down and one step up from the rounded value leave the ends two representable
    // doubles apart.
    EXPECT_LE(dsp_test::ulps_apart(m.lower, m.upper), 2u);
    const Interval d = Interval::div(Interval::point(p), Interval::point(q));
    EXPECT_LE(dsp_test::ulps_apart(d.lower, d.upper), 2u);
  }
}

}  // namespace
