/*
 * Checks how four performance signals are formed from a global, a note and a second note layer, in
 * binary64 layers and in binary32 smoothers that run beside them. Setters give new targets, reads
 * and steps move towards them, and note_start either settles at once or, for legato, goes on from
 * what was heard. Signals 1 to 3 are held to 0..1, while signal 0 is left free.
 */
#include "synth/modular/performance/signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/numbers.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using base::kNaNF;

// Binary64 numbers near 1e16 are 2 apart, so a plain sum loses the 1, as the last line shows. The
// infinite rate gives a coefficient of 1, which removes smoothing from the picture.
TEST(PerformanceSignals, CompensatedSumKeepsTheSmallTerm) {
  PerformanceSignals s(std::numeric_limits<float>::infinity());
  EXPECT_EQ(s.coefficient64(), 1.0);
  s.set_global({1e16f, 0.0f, 0.0f, 0.0f});
  s.note_start(false, PerformanceSignals::Values{1.0f, 0.0f, 0.0f, 0.0f});
  s.set_note_layer({-1e16f, 0.0f, 0.0f, 0.0f}, true);
  EXPECT_EQ(s.wide_value_at(0), 1.0);
  EXPECT_EQ((1e16 + 1.0) + -1e16, 0.0);
}

TEST(PerformanceSignals, UnipolarSignalsAreHeld) {
  PerformanceSignals s(std::numeric_limits<float>::quiet_NaN());
  s.note_start(false, PerformanceSignals::Values{-3.5f, 0.7f, -0.2f, 0.0f});
  s.set_note({-3.5f, 1.0f, -0.2f, 0.0f});
  s.set_global({0.0f, 0.7f, 0.0f, 0.0f});
  // Binary64 coefficient is 1 for a non-finite rate, so values are settled.
  EXPECT_EQ(s.value_at(0), -3.5f);
  // 1.0 from the note plus 0.7 global is 1.7, held to 1.
  EXPECT_EQ(s.value_at(1), 1.0f);
  EXPECT_EQ(s.value_at(2), 0.0f);
  EXPECT_EQ(s.wide_value_at(1), 1.0);
}

TEST(PerformanceSignals, NonFiniteGlobalValuesLeaveTheirSignals) {
  PerformanceSignals s(48000.0f);
  s.set_global({0.1f, 0.3f, 0.1f, 0.1f});
  s.reset(false);
  // The NaN is kept in the raw values, but signal 1 keeps its former target of 0.3f, and the note
  // start below settles there.
  s.set_global({0.5f, kNaNF, 0.2f, 0.1f});
  EXPECT_EQ(s.binary32_smoother(0).target, 0.5f);
  EXPECT_EQ(s.binary32_smoother(1).target, 0.3f);
  EXPECT_EQ(s.layer(0, 1).target, static_cast<double>(0.3f));
  EXPECT_EQ(s.binary32_smoother(2).target, 0.2f);
  EXPECT_TRUE(std::isnan(s.raw_global()[1]));
  s.note_start(false, PerformanceSignals::Values{0.0f, 0.0f, 0.0f, 0.0f});
  EXPECT_EQ(s.binary32_smoother(1).current, 0.3f);
  EXPECT_EQ(s.layer(0, 1).current, static_cast<double>(0.3f));
  EXPECT_EQ(s.layer(0, 0).current, 0.5);
  EXPECT_EQ(s.binary32_smoother(2).current, 0.2f);
}

TEST(PerformanceSignals, UpdateLayerActivation) {
  PerformanceSignals s(48000.0f);
  s.set_note_layer({0.0f, 0.0f, 0.0f, 0.0f}, true);
  EXPECT_FALSE(s.layer2_active());
  // A NaN counts as a value other than zero. Once active, the layer stays so through zeros until
  // the next note start, even a legato one.
  s.set_note_layer({0.0f, 0.0f, 0.0f, kNaNF}, true);
  EXPECT_TRUE(s.layer2_active());
  s.set_note_layer({0.0f, 0.0f, 0.0f, 0.0f}, true);
  s.set_note_layer({0.0f, 0.0f, 0.0f, 0.0f}, false);
  EXPECT_TRUE(s.layer2_active());
  s.note_start(true, std::nullopt);
  EXPECT_FALSE(s.layer2_active());
}

TEST(PerformanceSignals, LegatoStartContinuesFromTheBinary32Smoothers) {
  PerformanceSignals s(48000.0f);
  s.set_global({0.0f, 0.8f, 0.0f, 0.0f});
  float heard = 0.0f;
  for (int i = 0; i < 100; ++i) heard = s.step_binary32(1);
  ASSERT_GT(heard, 0.0f);
  ASSERT_LT(heard, 0.8f);
  // The binary64 layer takes over the smoother's value, so the sound does not jump. At 48000 Hz a
  // step covers about 1/240 of the remaining distance, well below 0.01.
  s.note_start(true, PerformanceSignals::Values{0.0f, 0.0f, 0.0f, 0.0f});
  EXPECT_EQ(s.layer(0, 1).current, static_cast<double>(heard));
  EXPECT_EQ(s.layer(0, 1).target, static_cast<double>(0.8f));
  const float next = s.value_at(1);
  EXPECT_GT(next, heard);
  EXPECT_LT(next - heard, 0.01f);
}

TEST(PerformanceSignals, SmootherApproachesAtFiveMilliseconds) {
  PerformanceSignals s(1000.0f);
  // Five milliseconds at 1000 Hz are 5 samples.
  EXPECT_DOUBLE_EQ(s.coefficient64(), 1.0 - std::exp(-1.0 / 5.0));
  EXPECT_FLOAT_EQ(s.coefficient32(), 1.0f - std::exp(-1.0f / 5.0f));
}

TEST(PerformanceSignals, RandomInputsStayFiniteWithoutAllocating) {
  std::mt19937 rng(7);
  // Two layers at 3e38 add up to 6e38, beyond the binary32 range, and 1e-45f is subnormal.
  const float specials[] = {kNaNF, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            1e-45f, -1e-45f, 3e38f, -3e38f};
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  const auto pick = [&] { return rng() % 3 == 0 ? specials[rng() % std::size(specials)] : uniform(rng); };
  PerformanceSignals s(96000.0f);
  test_support::AllocationCounter allocations;
  for (int i = 0; i < 5000; ++i) {
    const PerformanceSignals::Values v{pick(), pick(), pick(), pick()};
    switch (rng() % 6) {
      case 0: s.set_global(v); break;
      case 1: s.set_note(v); break;
      case 2: s.set_note_layer(v, rng() % 2 == 0); break;
      case 3: s.note_start(rng() % 2 == 0, v); break;
      case 4: s.reset(rng() % 2 == 0); break;
      default: s.set_wide(rng() % 2 == 0); break;
    }
    // Starts at 1 because signal 0 has no bounds. A NaN fails both comparisons, so the range tests
    // catch it too.
    for (std::size_t k = 1; k < 4; ++k) {
      const float a = s.value_at(k);
      const double b = s.wide_value_at(k);
      ASSERT_TRUE(a >= 0.0f && a <= 1.0f) << i;
      ASSERT_TRUE(b >= 0.0 && b <= 1.0) << i;
      (void)s.step_binary32(k);
    }
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace synth
