/*
 * Checks enclosures of sine and cosine over an interval of phases measured in turns, along with
 * the enclosure of pi. Bounds are compared with quad-precision values, and particular cases fix
 * their exact ends. Ends that are reversed or not finite must give an absent result.
 */
#include "dsp/spectral_proof/trig.hpp"

#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/numbers.hpp"
#include "quad_reference.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
namespace sp = dsp::spectral_proof;

using base::kNaN;
using base::kInf;
const quad kTwoPi = 2 * dsp_test::pi_q();

TEST(TrigBounds, PiEnclosureBits) {
  const auto& pi = sp::pi_enclosure();
  ASSERT_TRUE(pi.present);
  // The two ends are neighbouring doubles with pi between them, so no tighter enclosure in doubles
  // exists.
  EXPECT_EQ(dsp_test::bits(pi.value.lower), 0x400921FB54442D18u);
  EXPECT_EQ(dsp_test::bits(pi.value.upper), 0x400921FB54442D19u);
  EXPECT_TRUE(contains(pi.value, dsp_test::pi_q()));
}

TEST(TrigBounds, Examples) {
  const auto q = sp::trig_bounds(0.25, 0.25);
  ASSERT_TRUE(q.present);
  // Quarter turns are exact points, with no rounding margin.
  EXPECT_EQ(q.sine, (Interval{1, 1}));
  EXPECT_EQ(q.cosine, (Interval{0, 0}));
  const auto m = sp::trig_bounds(-0.25, -0.25);
  ASSERT_TRUE(m.present);
  EXPECT_EQ(m.sine, (Interval{-1, -1}));
  EXPECT_EQ(m.cosine, (Interval{0, 0}));

  const auto p = sp::trig_bounds(0.1, 0.1);
  ASSERT_TRUE(p.present);
  EXPECT_TRUE(contains(p.sine, sinq(kTwoPi * quad(0.1))));
  EXPECT_TRUE(contains(p.cosine, cosq(kTwoPi * quad(0.1))));
  EXPECT_TRUE(contains(p.sine, 0.5877852522924731));
  EXPECT_LE(dsp_test::ulps_apart(p.sine.lower, p.sine.upper), 64u);
  EXPECT_LE(dsp_test::ulps_apart(p.cosine.lower, p.cosine.upper), 64u);

  const auto wide = sp::trig_bounds(0, 0.3);
  ASSERT_TRUE(wide.present);
  // A range this wide gets the trivial bounds, although the sine only covers [0, 1] between 0 and
  // 0.3 turns.
  EXPECT_EQ(wide.sine, (Interval{-1, 1}));
  EXPECT_EQ(wide.cosine, (Interval{-1, 1}));

  const auto small = sp::trig_bounds(0, 0.01);
  ASSERT_TRUE(small.present);
  // The bounds are the values at phase 0 widened by the angle's span, 2 pi * 0.01 = 0.0628, then
  // rounded outward. Stepping back recovers that span, and the cosine's upper end is cut off at 1.
  const double c = Interval::down(small.sine.upper);  // the widening, stepped back
  EXPECT_NEAR(c, 0.0628, 1e-4);
  EXPECT_EQ(small.sine.lower, Interval::down(-c));
  EXPECT_EQ(small.cosine.upper, 1.0);
  EXPECT_EQ(small.cosine.lower, Interval::down(1 - c));
  EXPECT_TRUE(contains(small.cosine, cosq(kTwoPi * quad(0.01))));

  for (auto [a, b] : {std::pair{0.5, 0.4}, {kNaN, 0.0}, {0.0, kInf}, {-kInf, 0.0}}) {
    EXPECT_FALSE(sp::trig_bounds(a, b).present) << a << " " << b;
  }
}

TEST(TrigBounds, EnclosesSampledValues) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-3.0, 3.0), w(0.0, 0.05);
  for (int round = 0; round < 3000; ++round) {
    double a = u(rng);
    // For example 0.3 becomes 2.4, then 2, then 0.25, which brings in the exact quarter turns.
    if (round % 10 == 0) a = std::ldexp(std::round(std::ldexp(a, 3)), -3);  // eighths
    // Doubles near 1e15 are 0.125 apart, so the sum lands on an eighth of a turn, and adding a
    // width below 0.05 leaves b equal to a.
    if (round % 17 == 0) a += 1e15;
    const double b = round % 2 == 0 ? a : a + w(rng);
    const auto t = sp::trig_bounds(a, b);
    ASSERT_TRUE(t.present) << a;
    for (int s = 0; s < 3; ++s) {
      const quad x = dsp_test::sample_in(rng, {a, b});
      // Reduce in high precision so that only the fraction matters.
      const quad frac = x - truncq(x);
      // The binary128 reference itself is off by about 1e-34 (sin(pi) is not 0 there).
      const quad slack = 1e-30;
      // Exact results such as [0, 0] have no width of their own to absorb the reference's error,
      // hence the slack.
      auto near = [&](Interval e, quad v) { return e.lower - slack <= v && v <= e.upper + slack; };
      ASSERT_TRUE(near(t.sine, sinq(kTwoPi * frac))) << a << " " << b;
      ASSERT_TRUE(near(t.cosine, cosq(kTwoPi * frac))) << a << " " << b;
    }
    if (a == b) {
      EXPECT_LE(t.sine.upper - t.sine.lower, 1e-14);
      EXPECT_LE(t.cosine.upper - t.cosine.lower, 1e-14);
    }
  }
}

TEST(TrigBounds, AllocatesNothing) {
  (void)sp::trig_bounds(0.3, 0.3);
  // The call before the counter keeps any setup done on first use out of the count.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) (void)sp::trig_bounds(0.001 * i, 0.001 * i + 0.01);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
