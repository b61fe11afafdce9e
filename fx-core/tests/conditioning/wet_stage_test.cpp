/*
 * Tests the stage that applies stereo width and the two cut filters to a wet signal. Width scales
 * the side part, half the difference of the channels, and leaves the mid part alone. Settings made
 * before the first sample take effect at once, while later ones glide until reset makes them jump.
 * Further tests compare the float and double entry points and check the cuts, silence and
 * allocations.
 */
#include "fx/conditioning/wet_stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph/signal.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRate;

TEST(WetStage, WidthShapesTheImage) {
  struct Case {
    double width;
    float left, right;
  };
  // Input (0.75, 0.25): mid 0.5, side 0.25.
  for (const Case c : {Case{1.0, 0.75f, 0.25f}, Case{0.0, 0.5f, 0.5f}, Case{2.0, 1.0f, 0.0f}, Case{0.5, 0.625f, 0.375f},
                       Case{7.0, 1.0f, 0.0f}, Case{-1.0, 0.5f, 0.5f}}) {
    WetStage stage(kRate);
    stage.set(0.0, 0.0, c.width);
    for (int i = 0; i < 3; ++i) {
      const auto [l, r] = stage.process(0.75f, 0.25f);
      EXPECT_EQ(l, c.left) << c.width;
      EXPECT_EQ(r, c.right) << c.width;
    }
  }
}

TEST(WetStage, BothEntryPointsShareTheArithmetic) {
  WetStage a(kRate), b(kRate);
  a.set(120.0, 6000.0, 1.4);
  b.set(120.0, 6000.0, 1.4);
  for (std::size_t n = 0; n < 2000; ++n) {
    const float x = testing::sine(440.0, kRate, n), y = testing::sine(97.0, kRate, n) * 0.5f;
    const auto [fl, fr] = a.process(x, y);
    const auto [dl, dr] = b.process(static_cast<double>(x), static_cast<double>(y));
    // The double result is rounded to float before comparing, so both paths must agree to the last
    // bit after rounding.
    ASSERT_EQ(fl, static_cast<float>(dl));
    ASSERT_EQ(fr, static_cast<float>(dr));
  }
}

TEST(WetStage, WidthGlidesOnceStartedAndNonFiniteWidthIsIgnored) {
  WetStage stage(kRate);
  stage.set(0.0, 0.0, std::numeric_limits<double>::quiet_NaN());
  // NaN leaves the target at the initial width of 1.
  EXPECT_EQ(stage.width().target(), 1.0);
  (void)stage.process(1.0, -1.0);
  stage.set(0.0, 0.0, 0.0);
  // Opposite inputs have no mid part, so the output equals the current width: about 0.998 after
  // one step.
  const auto [l, r] = stage.process(1.0, -1.0);
  EXPECT_GT(l, 0.99);  // one 12 ms step from 1 toward 0
  EXPECT_LT(r, -0.99);
  // One second is about 83 time constants, leaving a remainder far below the tolerance.
  for (int i = 0; i < 48000; ++i) (void)stage.process(1.0, -1.0);
  const auto [l2, r2] = stage.process(1.0, -1.0);
  EXPECT_NEAR(l2, 0.0, 1e-12);
  EXPECT_NEAR(r2, 0.0, 1e-12);
  stage.set(0.0, 0.0, 2.0);
  stage.reset();
  // reset jumps to width 2 without a glide, and the stage counts as not started.
  EXPECT_EQ(stage.width().value(), 2.0);
  EXPECT_FALSE(stage.started());
}

TEST(WetStage, CutsFilterAndSettleToSilence) {
  WetStage stage(kRate);
  stage.set(2000.0, 0.0, 1.0);
  std::vector<float> low, high;
  for (std::size_t n = 0; n < 9600; ++n) {
    low.push_back(stage.process(testing::sine(50.0, kRate, n), 0.0f).first);
  }
  // The first 4800 samples are left out as settling time. A first-order slope leaves about 50 /
  // 2000 = 0.025 of the tone, half the limit.
  EXPECT_LT(testing::amplitude_at({low.begin() + 4800, low.end()}, 50.0, kRate), 0.05);
  stage.set(0.0, 200.0, 1.0);  // glides: low cut off, high cut on
  for (std::size_t n = 0; n < 9600; ++n) {
    high.push_back(stage.process(testing::sine(8000.0, kRate, n), 0.0f).first);
  }
  EXPECT_LT(testing::amplitude_at({high.begin() + 4800, high.end()}, 8000.0, kRate), 0.05);
  EXPECT_FALSE(stage.is_silent());
  // Created after the vectors have grown, so their allocations are not counted.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) (void)stage.process(0.0f, 0.0f);
  stage.set(30.0, 9000.0, 0.7);
  stage.reset();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(stage.is_silent());
}

} // namespace
} // namespace fx
