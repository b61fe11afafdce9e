/*
 * Checks the arithmetic of a one-pole smoother: how its coefficient follows from time and rate,
 * and how its value glides to a target by single samples or by blocks. A smoother is built settled
 * on its start value, is given a target, and is then moved with step or advance. Where an
 * expectation is bit-exact, the reference repeats the same order of operations, because a
 * rearranged formula can round differently. Tolerances stand where a closed form is compared with
 * many rounded steps.
 */
#include "fx/smoother.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/numbers.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using base::kNaN;

TEST(OnePoleSmoother, CoefficientFromTimeAndRate) {
  EXPECT_EQ(OnePoleSmoother::make(0.0, 10.0, 48000.0).coefficient(), 0.002081164700700749);
  // 10 ms at 48 kHz is 480 samples, so this is 1 − e^(−1/480); expm1 keeps the digits that
  // subtracting from 1 would lose.
  EXPECT_EQ(OnePoleSmoother::make(0.0, 10.0, 48000.0).coefficient(), -std::expm1(-1.0 / 480.0));
  struct Case {
    double time_ms, rate;
  };
  // Unusable times and rates give 1, which reaches the target in one step. 1e-20 ms gets there by
  // arithmetic: it is 4.8e-19 samples, and the exponential underflows to 0.
  const Case immediate[] = {{10.0, kNaN}, {kNaN, 48000.0}, {-5.0, 48000.0}, {0.0, 48000.0},
                            {std::numeric_limits<double>::infinity(), 48000.0}, {1e-20, 48000.0}};
  for (const Case& c : immediate) {
    EXPECT_EQ(OnePoleSmoother::make(0.0, c.time_ms, c.rate).coefficient(), 1.0) << c.time_ms << " " << c.rate;
  }
  // A rate below 1 Hz counts as 1 Hz: 10 ms is then 0.01 samples.
  EXPECT_EQ(OnePoleSmoother::make(0.0, 10.0, 0.25).coefficient(), -std::expm1(-100.0));
  EXPECT_EQ(OnePoleSmoother::make(0.0, 10.0, 0.25).coefficient(), OnePoleSmoother::make(0.0, 10.0, 1.0).coefficient());
}

TEST(OnePoleSmoother, InitialValue) {
  // A NaN start must not be stored, since the recurrence would carry it into every later value.
  const OnePoleSmoother nan = OnePoleSmoother::make(kNaN, 10.0, 48000.0);
  EXPECT_EQ(nan.value(), 0.0);
  EXPECT_EQ(nan.target(), 0.0);
  const OnePoleSmoother half = OnePoleSmoother::make(0.5, 10.0, 48000.0);
  EXPECT_EQ(half.value(), 0.5);
  EXPECT_EQ(half.target(), 0.5);
}

TEST(OnePoleSmoother, StepsFollowTheRecurrence) {
  OnePoleSmoother s = OnePoleSmoother::make(0.0, 10.0, 48000.0);
  s.set_target(1.0);
  const double c = s.coefficient();
  double expected = 0.0;
  // 480 steps are one time constant, so the value ends near 1 − 1/e.
  for (int i = 0; i < 480; ++i) {
    expected = expected + c * (1.0 - expected);
    ASSERT_EQ(s.step(), expected) << i;
  }
  EXPECT_NEAR(s.value(), 0.6321205588285572, 1e-12);

  OnePoleSmoother jump = OnePoleSmoother::make(0.5, 0.0, 48000.0);
  jump.set_target(1.0);
  EXPECT_EQ(jump.step(), 1.0);
}

TEST(OnePoleSmoother, AdvanceMatchesSteps) {
  OnePoleSmoother a = OnePoleSmoother::make(0.0, 10.0, 48000.0);
  a.set_target(1.0);
  EXPECT_NEAR(a.advance(480), 0.6321205588285572, 1e-12);

  OnePoleSmoother one = OnePoleSmoother::make(0.2, 3.0, 44100.0);
  // Copied before either target is set, so both glides start from the same state; each side then
  // covers 1 + 999 samples.
  OnePoleSmoother stepped = one;
  one.set_target(-0.7);
  stepped.set_target(-0.7);
  EXPECT_NEAR(one.advance(1), stepped.step(), 1e-15);
  for (int i = 0; i < 999; ++i) stepped.step();
  EXPECT_NEAR(one.advance(999), stepped.value(), 1e-12);
}

// A glide to 0 ends on exactly 0 (not on a subnormal) within the frames its
// time constant gives for a distance of 1 to shrink below 1e-30 (69.1 time
// constants), whether stepped one sample or one block at a time.
TEST(OnePoleSmoother, GlideToZeroEndsOnZero) {
  for (const double ms : {0.5, 10.0, 250.0}) {
    const double frames = 48000.0 * ms * 0.001 * 70.0;
    const auto limit = static_cast<std::uint64_t>(std::ceil(frames));
    OnePoleSmoother stepped = OnePoleSmoother::make(1.0, ms, 48000.0);
    stepped.set_target(0.0);
    std::uint64_t n = 0;
    // For 0.5 ms the time constant is 24 samples and the limit about 1680. The cap of four limits
    // makes a glide that never ends fail instead of hang.
    while (stepped.value() != 0.0 && n < 4 * limit) {
      stepped.step();
      ++n;
    }
    EXPECT_EQ(stepped.value(), 0.0) << ms;
    EXPECT_LE(n, limit) << ms;
    // −0.0 compares equal to 0.0, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(stepped.value())) << ms;

    OnePoleSmoother blocks = OnePoleSmoother::make(-1.0, ms, 48000.0);
    blocks.set_target(0.0);
    for (std::uint64_t done = 0; done < limit; done += 64) blocks.advance(64);
    EXPECT_EQ(blocks.value(), 0.0) << ms;
  }
}

// Targets other than 0, tiny ones included, follow the plain recurrence to
// the bit.
TEST(OnePoleSmoother, GlideToNonZeroTargetIsUnchanged) {
  // 1e-31 and −1e-300 lie below the 1e-30 floor, so they would reveal a snap to zero applied to
  // other targets.
  for (const double target : {1.0, -0.25, 1e-31, -1e-300}) {
    OnePoleSmoother s = OnePoleSmoother::make(0.5, 2.0, 48000.0);
    s.set_target(target);
    const double c = s.coefficient();
    double expected = 0.5;
    for (int i = 0; i < 20000; ++i) {
      expected = expected + c * (target - expected);
      ASSERT_EQ(s.step(), expected) << target << " " << i;
    }
    OnePoleSmoother a = OnePoleSmoother::make(0.5, 2.0, 48000.0);
    a.set_target(target);
    // This is (1 − c)^64 − 1, about −0.487 for a time constant of 96 samples; being negative, it
    // moves the value toward the target below.
    const double decay = std::expm1(64.0 * std::log1p(-c));
    double current = 0.5;
    for (int i = 0; i < 300; ++i) {
      current = current - (target - current) * decay;
      ASSERT_EQ(a.advance(64), current) << target << " " << i;
    }
  }
}

TEST(OnePoleSmoother, AdvanceEdgeCases) {
  OnePoleSmoother s = OnePoleSmoother::make(0.25, 10.0, 48000.0);
  s.set_target(1.0);
  const OnePoleSmoother before = s;
  EXPECT_EQ(s.advance(0), 0.25);
  EXPECT_EQ(s, before);
  // Lands exactly: the remaining distance underflows.
  EXPECT_EQ(s.advance(1000000000000ull), 1.0);
  EXPECT_EQ(s.value(), 1.0);

  OnePoleSmoother settled = OnePoleSmoother::make(3.0, 10.0, 48000.0);
  EXPECT_EQ(settled.advance(100), 3.0);

  OnePoleSmoother immediate = OnePoleSmoother::make(0.0, 0.0, 48000.0);
  immediate.set_target(2.0);
  EXPECT_EQ(immediate.advance(5), 2.0);
}

TEST(OnePoleSmoother, OverflowingDistanceStaysFinite) {
  OnePoleSmoother s = OnePoleSmoother::make(-1e308, 10.0, 48000.0);
  s.set_target(1e308);
  const double c = s.coefficient();
  const double stepped = s.step();
  EXPECT_TRUE(std::isfinite(stepped));
  // The distance of 2e308 exceeds the largest double, about 1.8e308. Weighting the two ends
  // separately keeps both products finite.
  EXPECT_EQ(stepped, -1e308 * (1.0 - c) + c * 1e308);
  OnePoleSmoother far = OnePoleSmoother::make(-1e308, 10.0, 48000.0);
  far.set_target(1e308);
  const double advanced = far.advance(100);
  EXPECT_TRUE(std::isfinite(advanced));
  EXPECT_GT(advanced, -1e308);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(std::isfinite(s.step()));
}

TEST(OnePoleSmoother, AllocatesNothing) {
  // Counting starts before make, so construction is covered too.
  test_support::AllocationCounter counter;
  OnePoleSmoother s = OnePoleSmoother::make(0.0, 5.0, 48000.0);
  double sum = 0.0;
  for (int i = 0; i < 100000; ++i) {
    if (i % 1000 == 0) s.set_target(i % 2000 == 0 ? 1.0 : -1.0);
    sum += s.step();
  }
  sum += s.advance(12345);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace fx
