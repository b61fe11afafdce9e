/*
 * Checks arithmetic on a pair of doubles whose sum carries about twice the precision of one, with
 * 128-bit floats as the reference. Random operands from fixed seeds are combined, widened and
 * compared, exactly for the basic sum and product and within a relative bound for the rest. The
 * last tests read back values held 2^512 times too large, where the result can be subnormal and
 * has to be rounded once only.
 */
#include "synth/numeric/double_double.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "synth_test/bits.hpp"

namespace {

using synth::DoubleDouble;

using Quad = __float128;

Quad exact(DoubleDouble v) { return static_cast<Quad>(v.hi) + static_cast<Quad>(v.lo); }

using synth_test::bits;

// 2^-512 x q rounded once to binary64.
double scaled_down(Quad q) { return static_cast<double>(q * static_cast<Quad>(0x1p-512)); }

TEST(DoubleDouble, TwoSumAndTwoProductAreExact) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-60, 60);
  for (int i = 0; i < 2000; ++i) {
    const double a = std::ldexp(mantissa(rng), exponent(rng));
    const double b = std::ldexp(mantissa(rng), exponent(rng));
    const DoubleDouble s = DoubleDouble::two_sum(a, b);
    EXPECT_EQ(s.hi, a + b);
    // Operands can be too far apart for the 113 bits of a quad. Both sides then round the same
    // exact sum, so they still have to agree.
    EXPECT_TRUE(exact(s) == static_cast<Quad>(a) + static_cast<Quad>(b));
    const DoubleDouble p = DoubleDouble::two_product(a, b);
    EXPECT_EQ(p.hi, a * b);
    // Two 53-bit significands give at most 106 bits, so the quad product is exact.
    EXPECT_TRUE(exact(p) == static_cast<Quad>(a) * static_cast<Quad>(b));
  }
  // Zero times infinity is NaN, and the low part must be 0 instead of a second NaN.
  const DoubleDouble zero = DoubleDouble::two_product(0.0, std::numeric_limits<double>::infinity());
  EXPECT_EQ(zero.lo, 0.0);
}

TEST(DoubleDouble, AddKeepsTheSmallTermThatBinary64Loses) {
  // Doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16 in one double. The pair keeps
  // the 1 in its low part, and it remains once 1e16 is taken away.
  DoubleDouble acc{1e16, 0.0};
  acc = DoubleDouble::add(acc, {1.0, 0.0});
  acc = DoubleDouble::add(acc, {-1e16, 0.0});
  EXPECT_EQ(acc, (DoubleDouble{1.0, 0.0}));
  EXPECT_EQ(DoubleDouble::accumulate({1e16, 0.0}, {1.0, 0.0}), DoubleDouble::add({1e16, 0.0}, {1.0, 0.0}));
  EXPECT_EQ(DoubleDouble::add_f64({1e16, 1.0}, -1e16), (DoubleDouble{1.0, 0.0}));
  // Compared as bits because -0.0 == 0.0; the sum has to come out as positive zero in both parts.
  const DoubleDouble zeros = DoubleDouble::add({-0.0, -0.0}, {-0.0, 0.0});
  EXPECT_EQ(bits(zeros.hi), 0u);
  EXPECT_EQ(bits(zeros.lo), 0u);
}

TEST(DoubleDouble, MulAndDivAreAccurateToAboutTwiceBinary64) {
  const DoubleDouble third = DoubleDouble::div({1.0, 0.0}, {3.0, 0.0});
  const Quad error = exact(third) - static_cast<Quad>(1) / 3;
  EXPECT_LT(std::fabs(static_cast<double>(error)), 0x1p-104);

  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  for (int i = 0; i < 500; ++i) {
    // The second term is too small to change the first, so it ends up whole in the low part and
    // both halves take part in the arithmetic.
    const DoubleDouble a = DoubleDouble::two_sum(u(rng), u(rng) * 0x1p-60);
    const DoubleDouble b = DoubleDouble::two_sum(u(rng), u(rng) * 0x1p-60);
    const Quad product = exact(a) * exact(b);
    EXPECT_LT(std::fabs(static_cast<double>((exact(DoubleDouble::mul(a, b)) - product) / product)), 0x1p-100);
    // Dividing by the full product is close enough here, as b and b.hi differ only by about 2^-60.
    EXPECT_LT(std::fabs(static_cast<double>((exact(DoubleDouble::mul_f64(a, b.hi)) - exact(a) * b.hi) / product)),
              0x1p-100);
    const Quad quotient = exact(a) / exact(b);
    EXPECT_LT(std::fabs(static_cast<double>((exact(DoubleDouble::div(a, b)) - quotient) / quotient)), 0x1p-100);
  }
}

TEST(DoubleDouble, ScaledReadBack) {
  EXPECT_EQ(DoubleDouble::to_f64_scaled({0x1p512 * 1.5, 0.0}), 1.5);
  EXPECT_EQ(DoubleDouble::unscaled_value({0x1p512 * -3.25, 0.0}), -3.25);
  EXPECT_TRUE(std::isnan(DoubleDouble::to_f64_scaled({std::numeric_limits<double>::quiet_NaN(), 0.0})));

  const double tiny = std::numeric_limits<double>::denorm_min();
  const DoubleDouble half_tiny{0x1p-563, 0.0};  // 2^512 x 2^-1075
  // The second argument settles exact ties: 0 rounds to even, a positive value picks the larger
  // neighbour and a negative one the smaller. Half a unit thus gives 0, 0 and one unit for 0, -1
  // and 1.
  EXPECT_EQ(bits(DoubleDouble::round_scaled_tiny(half_tiny, 0)), 0u);
  EXPECT_EQ(bits(DoubleDouble::round_scaled_tiny(half_tiny, -1)), 0u);
  EXPECT_EQ(DoubleDouble::round_scaled_tiny(half_tiny, 1), tiny);
  EXPECT_EQ(DoubleDouble::round_scaled_tiny({-half_tiny.hi, 0.0}, -1), -tiny);
  // For a negative tie the larger neighbour is zero, and it has to keep its minus sign.
  EXPECT_EQ(bits(DoubleDouble::round_scaled_tiny({-half_tiny.hi, 0.0}, 1)), bits(-0.0));
  // Three halves of the smallest subnormal: a tie between 1 and 2 units.
  const DoubleDouble three_halves{0x1p-563 * 3.0, 0.0};
  EXPECT_EQ(DoubleDouble::round_scaled_tiny(three_halves, 0), 2 * tiny);
  EXPECT_EQ(DoubleDouble::round_scaled_tiny(three_halves, -1), tiny);
  // A low part breaks the tie whatever the direction.
  EXPECT_EQ(DoubleDouble::round_scaled_tiny({three_halves.hi, 0x1p-700}, -1), 2 * tiny);
}

// Pairs whose value lands in and around the subnormal range read back as
// the correctly rounded value of the exact pair, never flushed.
TEST(DoubleDouble, ScaledSubnormalsReadBackCorrectlyRounded) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-1080, -1015);
  std::uniform_real_distribution<double> low(-1.0, 1.0);
  int nonzero = 0;
  for (int i = 0; i < 20000; ++i) {
    const double v = std::ldexp(mantissa(rng), exponent(rng)) * (i % 2 ? -1.0 : 1.0);
    const double hi = v * 0x1p512;
    // The low term is at most half a unit in the last place of hi, so it cannot replace hi but can
    // decide how a tie rounds.
    const DoubleDouble pair = DoubleDouble::two_sum(hi, std::ldexp(low(rng), std::ilogb(hi) - 53));
    const double expected = scaled_down(exact(pair));
    const double got = DoubleDouble::to_f64_scaled(pair);
    ASSERT_EQ(bits(got), bits(expected)) << i;
    nonzero += got != 0.0;
  }
  // Keeps the loop from passing on results that are nearly all zero.
  EXPECT_GT(nonzero, 15000);
}

}  // namespace
