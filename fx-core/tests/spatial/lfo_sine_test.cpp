// The modulation sine that lets the chorus skip the libm sine: its distance
// from the libm sine over its reach, its two forms' bits, and the test that
// decides when a read position is certain.
#include "spatial/lfo_sine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fx/history/buffer.hpp"

namespace fx::testing {
namespace {

using lfo_sine::fast_sin;
using lfo_sine::fast_sin_pairs;
using lfo_sine::kLfoSineError;
using lfo_sine::kLfoSineReach;
using lfo_sine::read_position_certain;

// A dense sweep over the chorus's range of arguments (2π × −0.06 … 2.4),
// quadrant edges near multiples of π/2, and random arguments over the reach.
std::vector<double> sine_arguments() {
  std::vector<double> x;
  constexpr int kSweep = 1 << 20;
  for (int i = 0; i < kSweep; ++i) x.push_back(-0.4 + 15.6 * static_cast<double>(i) / kSweep);
  for (int k = -40; k <= 40; ++k) {
    const double edge = k * 1.5707963267948966 + 0.7853981633974483;
    for (int d = -8; d <= 8; ++d) x.push_back(edge + d * 1e-15);
    x.push_back(k * 1.5707963267948966);
  }
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-kLfoSineReach, kLfoSineReach);
  for (int i = 0; i < kSweep; ++i) x.push_back(u(rng));
  if (x.size() % 2 != 0) x.push_back(0.5);
  return x;
}

TEST(LfoSine, StaysWithinItsBoundOfTheLibmSineAndBothFormsAgree) {
  const std::vector<double> x = sine_arguments();
  std::vector<double> paired(x.size());
  fast_sin_pairs(x.data(), paired.data(), x.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double one = fast_sin(x[i]);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(paired[i])) << x[i];
    worst = std::fmax(worst, std::fabs(one - std::sin(x[i])));
  }
  // The bound the callers rely on has room over what is measured.
  EXPECT_LT(worst, kLfoSineError / 8.0);
}

TEST(LfoSine, ACertainPositionReadsAsEveryPositionWithinItsMargin) {
  struct Case {
    double delay;
    double margin;
    bool certain;
  };
  const Case cases[] = {
      {100.25, 1e-9, true},
      {100.0 + 1e-12, 1e-11, false},   // the whole count changes within the margin
      {99.999999999999, 1e-11, false},
      {0.0 + 1e-13, 1e-12, false},     // reaches 0 and below, where a read takes 0
      // a binary32 rounding midpoint of the fraction, 0.5 + 2^-25, within the margin
      {3.0 + 0.5 + 0x1p-25, 1e-12, false},
      {3.0 + 0.5 + 0x1p-25 + 1e-9, 1e-12, true},
      {5.0, std::nan(""), false},
      {std::nan(""), 1e-12, false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_position_certain(c.delay, c.margin), c.certain) << c.delay;

  // Where certain, a history read anywhere in the interval gives the read at
  // the centre, bit for bit.
  History line(600);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (int i = 0; i < 600; ++i) line.write(sample(rng));
  std::uniform_real_distribution<double> position(2.0, 590.0);
  int certain = 0;
  for (int i = 0; i < 200000; ++i) {
    const double delay = position(rng);
    const double margin = std::ldexp(1.0, -20 - static_cast<int>(rng() % 30));
    if (!read_position_certain(delay, margin)) continue;
    ++certain;
    const float centre = line.read_cubic(delay).value;
    for (const double d : {delay - margin, delay + margin, std::nextafter(delay - margin, delay)}) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(line.read_cubic(d).value), std::bit_cast<std::uint32_t>(centre))
          << delay << " ± " << margin;
    }
  }
  EXPECT_GT(certain, 100000);
}

} // namespace
} // namespace fx::testing
