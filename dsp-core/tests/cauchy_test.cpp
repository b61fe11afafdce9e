/*
 * Checks upper bounds, computed in double, on the part of a power series from degree 24 upward.
 * The series is c times a product of amplitude rows times a complex exponential of a phase
 * polynomial, and the reference tail is summed term by term in quad precision. Random inputs must
 * stay at or above that reference, while fixed inputs pin where the result is exactly zero, absent
 * or present. Caches are handed in through the context: a cold and a warm call must both match the
 * uncached result bit for bit. The cache slots are also examined directly, and a warm call must
 * not allocate.
 */
#include "dsp/cauchy/bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/numbers.hpp"
#include "quad_reference.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::Interval;
using dsp_test::quad;
namespace cauchy = dsp::cauchy;
namespace phase_plan = dsp::phase_plan;
using Rows = std::vector<std::span<const Interval>>;

using base::kNaN;

// Each value becomes an interval of zero width, so the quad reference can work from the same
// doubles with no input uncertainty.
std::vector<Interval> points(std::initializer_list<double> v) {
  std::vector<Interval> r;
  for (double x : v) r.push_back({x, x});
  return r;
}

TEST(ExpUpperBound, Cases) {
  EXPECT_EQ(cauchy::exp_upper_bound(0), 1.0);
  const auto e = cauchy::exp_upper_bound(1);
  ASSERT_TRUE(e);
  // The comparison is made in quad because rounding the true value to double first could hide a
  // bound that lies slightly too low.
  EXPECT_GE(quad(*e), expq(quad(1)));
  // Each of the four squarings doubles the relative rounding of the series.
  EXPECT_LE(dsp_test::ulps_apart(*e, 2.718281828459045), 512u);
  // Refusal is an empty optional. 800 is refused because e^800 exceeds the largest double, which
  // is near e^709.78; the random arguments below stop at 700 for the same reason.
  for (double x : {1024.5, -1.0, 800.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(cauchy::exp_upper_bound(x)) << x;
  }
  std::mt19937_64 rng(81);
  std::uniform_real_distribution<double> u(0.0, 700.0);
  for (int i = 0; i < 2000; ++i) {
    // Every third argument is scaled to at most 7e-4, a range that the plain uniform draw would
    // almost never reach.
    const double x = i % 3 == 0 ? u(rng) * 1e-6 : u(rng);
    const auto b = cauchy::exp_upper_bound(x);
    ASSERT_TRUE(b) << x;
    ASSERT_GE(quad(*b), expq(quad(x))) << x;
    // The upper limit keeps the bound tight: a huge value would pass the check above but fail
    // here.
    ASSERT_LE(quad(*b), expq(quad(x)) * (1 + quad(1e-9))) << x;
  }
}

TEST(PhaseTailBound, ZeroCasesAndRefusals) {
  const auto phi = points({0.1, 0.5, 0.25});
  const auto row = points({1, 0.5, 0.25});
  const Rows one{row};
  const cauchy::Context ctx;
  struct Zero {
    const char* name;
    cauchy::PhaseTailBound r;
  };
  const auto zeros_row = points({0, 0, 0});
  const Rows with_zero{row, zeros_row};
  const auto r5 = points({1, 1, 1, 1, 1}), r6 = points({1, 1, 1, 1, 1, 1});
  // With d = 0 the exponential is constant, so the product of 5 and 6 coefficients ends at degree
  // 4 + 5 = 9. Nothing reaches degree 24, and the bound must be exactly zero.
  const Rows short_rows{r5, r6};
  const Zero zeros[] = {
      {"c = 0", cauchy::bounds(phi, one, 0.0, 3, 0.5, ctx)},
      {"B = 0", cauchy::bounds(phi, one, 1.0, 3, 0.0, ctx)},
      {"zero row", cauchy::bounds(phi, with_zero, 1.0, 3, 0.5, ctx)},
      {"d = 0, short rows", cauchy::bounds(phi, short_rows, 1.0, 0, 0.5, ctx)},
  };
  for (const auto& z : zeros) {
    EXPECT_TRUE(z.r.present) << z.name;
    EXPECT_EQ(z.r.bound, 0.0) << z.name;
  }
  // Two rows of 20 coefficients reach degree 19 + 19 = 38, so even with d = 0 there are terms from
  // 24 on and the bound must be positive.
  std::vector<Interval> r20(20, Interval{0.5, 0.5});
  const Rows long_rows{r20, r20};
  const auto full = cauchy::bounds(phi, long_rows, 1.0, 0, 0.5, ctx);
  EXPECT_TRUE(full.present);
  EXPECT_GT(full.bound, 0.0);

  // Absent differs from a zero bound: these inputs are refused, so the bound must not be used.
  // Each case changes one argument of an otherwise accepted call.
  const std::vector<Interval> none, many(21, Interval{1, 1});
  const Rows four{row, row, row, row}, no_rows{};
  struct Absent {
    const char* name;
    cauchy::PhaseTailBound r;
  } absent[] = {
      {"count 0", cauchy::bounds(none, one, 1, 3, 0.5, ctx)},
      {"count 21", cauchy::bounds(many, one, 1, 3, 0.5, ctx)},
      {"n 0", cauchy::bounds(phi, no_rows, 1, 3, 0.5, ctx)},
      {"n 4", cauchy::bounds(phi, four, 1, 3, 0.5, ctx)},
      {"d 2^53 + 1", cauchy::bounds(phi, one, 1, (std::uint64_t{1} << 53) + 1, 0.5, ctx)},
      {"B NaN", cauchy::bounds(phi, one, 1, 3, kNaN, ctx)},
      {"c -1", cauchy::bounds(phi, one, -1, 3, 0.5, ctx)},
      {"B 2^30", cauchy::bounds(phi, one, 1, 3, 1073741824.0, ctx)},
  };
  for (const auto& a : absent) EXPECT_FALSE(a.r.present) << a.name;
  // A b above 1 is still accepted, so the refusal of 2^30 above does not come from b merely
  // exceeding 1.
  EXPECT_TRUE(cauchy::bounds(phi, one, 1, 1, 3.0, ctx).present);
}

// Cauchy's estimate sums a geometric series with ratio b / radius. With b = 2, radius 2 gives
// ratio 1 and no finite sum, while radius 4 gives ratio 1/2.
TEST(PhaseTailBound, RadiusAtOrBelowBFails) {
  cauchy::Magnitudes phase{}, row{};
  row[0] = 1;
  const std::array<cauchy::Magnitudes, 3> rows{row, {}, {}};
  const cauchy::Context ctx;
  EXPECT_FALSE(cauchy::bound_at_radius(phase, rows, 1, 1, 1, {6.28, 6.29}, 2.0, 2.0, ctx).success);
  EXPECT_TRUE(cauchy::bound_at_radius(phase, rows, 1, 1, 1, {6.28, 6.29}, 2.0, 4.0, ctx).success);
}

// Taylor coefficients of c * A(t) * exp(2 pi i d (p0 + p1 t)); the unit factor
// e^(2 pi i d p0) drops out of the magnitudes.
quad dropped_tail(const std::vector<std::vector<double>>& amps, double c, std::uint64_t d, double p1, double b) {
  // Starts as the constant polynomial 1 and is convolved with one row after another, ending as the
  // coefficients of the amplitude product.
  std::vector<quad> a{1};
  for (const auto& row : amps) {
    std::vector<quad> next(a.size() + row.size() - 1, 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
      for (std::size_t j = 0; j < row.size(); ++j) next[i + j] += a[i] * row[j];
    }
    a = next;
  }
  const quad beta = 2 * dsp_test::pi_q() * quad(d) * quad(p1);
  // The caller keeps d at most 4 and p1 within [-1, 1], so beta is at most about 25.1 in size. By
  // k = 400 the factorial has made beta^k / k! negligible, even against the growth of b^n at b =
  // 1.2.
  constexpr int kTerms = 400;
  std::vector<quad> er(kTerms), ei(kTerms);  // (i beta)^k / k!
  quad mag = 1;
  for (int k = 0; k < kTerms; ++k) {
    if (k > 0) mag *= beta / k;
    // Powers of i repeat as 1, i, -1, -i, so even k feeds only the real part and odd k only the
    // imaginary part.
    const int r = k % 4;
    er[k] = r == 0 ? mag : (r == 2 ? -mag : 0);
    ei[k] = r == 1 ? mag : (r == 3 ? -mag : 0);
  }
  quad tail = 0;
  for (int n = 24; n < kTerms; ++n) {
    quad re = 0, im = 0;
    // Coefficient n of the product pairs a[i] with exponential term n - i. The product can be
    // longer than n + 1 entries, so the second condition keeps that index from going negative.
    for (std::size_t i = 0; i < a.size() && int(i) <= n; ++i) {
      re += a[i] * er[n - i];
      im += a[i] * ei[n - i];
    }
    tail += c * sqrtq(re * re + im * im) * dsp_test::power(b, n);
  }
  return tail;
}

TEST(PhaseTailBound, CoversTheDroppedTermsAndCachesKeepBits) {
  std::mt19937_64 rng(82);
  std::uniform_real_distribution<double> u(-1.0, 1.0), bd(0.05, 1.2), cd(0.0, 3.0);
  // Shared by all rounds while b changes, so the cache must give correct results for a b it has
  // seen and for one it has not.
  dsp::periodic::TailPowerCache powers;
  for (int round = 0; round < 150; ++round) {
    const double p0 = u(rng), p1 = u(rng);
    const std::vector<Interval> phi = points({p0, p1});
    std::vector<std::vector<double>> amps(1 + round % 3);
    std::vector<std::vector<Interval>> rows_store;
    for (auto& a : amps) {
      // rows_store.size() is the index of the current row, as the push comes later. Lengths run
      // from 1 to 20: round 2 gives 15, 16 and 17.
      a.resize(1 + (round * 7 + rows_store.size()) % 20);
      for (double& x : a) x = u(rng);
      std::vector<Interval> r;
      for (double x : a) r.push_back({x, x});
      rows_store.push_back(r);
    }
    // The spans only view the buffers owned by rows_store, which therefore has to outlive them.
    Rows rows(rows_store.begin(), rows_store.end());
    const double c = cd(rng), b = round % 5 == 0 ? 0.5 : bd(rng);
    const std::uint64_t d = 1 + round % 4;
    const cauchy::Context plain;
    const auto r = cauchy::bounds(phi, rows, c, d, b, plain);
    ASSERT_TRUE(r.present) << round;
    ASSERT_GE(quad(r.bound), dropped_tail(amps, c, d, p1, b)) << round;

    // A plan belongs to one phase polynomial, so a new one is built for each phi. The first call
    // below fills it and the second reads it back.
    auto plan = phase_plan::new_plan(phi.data(), phi.size());
    const cauchy::Context cached{&plan, 24, &powers};
    const auto cold = cauchy::bounds(phi, rows, c, d, b, cached);
    const auto warm = cauchy::bounds(phi, rows, c, d, b, cached);
    // Equal bits are required, not closeness: using a cache may not change even the last digit of
    // a bound.
    ASSERT_EQ(dsp_test::bits(cold.bound), dsp_test::bits(r.bound)) << round;
    ASSERT_EQ(dsp_test::bits(warm.bound), dsp_test::bits(r.bound)) << round;
  }
}

TEST(PhasePlanCache, SlotsFillFirstInFirstOut) {
  const auto phi = points({0, 0.5, 0.25});
  auto plan = phase_plan::new_plan(phi.data(), phi.size());
  for (const auto& s : plan.slots) EXPECT_EQ(s.kind, phase_plan::kEmpty);
  const auto& m = phase_plan::magnitudes(plan);
  EXPECT_EQ(m[1], 0.5);
  // Radii 1, 2, 4, 8 and 16 fill five slots, then 32 wraps round to slot 0 and leaves the next
  // insertion at slot 1.
  for (int k = 0; k < 6; ++k) (void)phase_plan::phase_majorant(plan, std::ldexp(1.0, k), m);
  EXPECT_EQ(plan.slots[0].key, 32.0);  // the sixth radius replaced the first
  EXPECT_EQ(plan.slots[1].key, 2.0);
  EXPECT_EQ(plan.next, 1u);
  (void)phase_plan::phase_majorant(plan, 3.0, m);  // not a power of two: not cached
  EXPECT_EQ(plan.next, 1u);
  const Interval two_pi_d{6.28, 6.29};
  const Interval a = phase_plan::phase_majorant(plan, 2.0, m);
  // The exponential bound is stored in the slot that already holds radius 2, together with its d,
  // since the bound depends on both.
  const auto x = phase_plan::exp_bound_cached(plan, 2.0, 1, two_pi_d, a);
  ASSERT_TRUE(x);
  EXPECT_EQ(plan.slots[1].kind, phase_plan::kExpPresent);
  EXPECT_EQ(plan.slots[1].d, 1u);
  EXPECT_EQ(phase_plan::exp_bound_cached(plan, 2.0, 1, two_pi_d, a), x);
  (void)phase_plan::derivative_sum(plan, 4.0, m);
  // The mask is indexed by the exponent of the radius: 4 = 2^2 sets bit 2.
  EXPECT_EQ(plan.derivative_mask, 1u << 2);
  EXPECT_EQ(phase_plan::derivative_sum(plan, 4.0, m), cauchy::derivative_sum_uncached(4.0, m));
}

TEST(PhaseTailBound, WarmCallsAllocateNothing) {
  const auto phi = points({0.1, 0.3, 0.2, 0.05});
  std::vector<Interval> r20(20, Interval{0.5, 0.5});
  const Rows rows{r20, r20};
  auto plan = phase_plan::new_plan(phi.data(), phi.size());
  dsp::periodic::TailPowerCache powers;
  const cauchy::Context ctx{&plan, 24, &powers};
  (void)cauchy::bounds(phi, rows, 1.0, 2, 0.5, ctx);
  // Counting begins after the first call, so only the repeated call with a filled plan and power
  // cache has to be free of allocations.
  test_support::AllocationCounter counter;
  const auto r = cauchy::bounds(phi, rows, 1.0, 2, 0.5, ctx);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(r.present);
}

}  // namespace
