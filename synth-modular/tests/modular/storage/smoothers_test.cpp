/*
 * Checks the smoothers that carry control values towards their targets, in three storage layouts,
 * and the pending bits that say which of them still need stepping. A target is set on
 * SmootherStorage and the control is marked in PendingControls; advance or advance_wide then steps
 * the marked smoothers, writes their values out and clears the bit of one that no longer moves.
 * Setting a target does not reach the pending bits, so a caller must mark a smoother that has
 * retired. Settling skips the steps and writes the targets directly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/storage/smoothers.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Gives every control the same smoothing time and leaves the rest of its domain at the defaults.
std::vector<ParameterDomain> rows(std::size_t n, float ms) {
  std::vector<ParameterDomain> d(n);
  for (auto& r : d) r.smoothing_ms = ms;
  return d;
}

TEST(SmootherStorage, Coefficients) {
  // 10 ms at 48 kHz is 480 samples, so a step covers 1 - exp(-1/480), about 0.00208, of the
  // remaining distance. The comparison is exact, which ties the binary64 form to expm1 and the
  // binary32 form to a plain exp.
  EXPECT_EQ(SmootherStorage::coefficient_f64(48000.0, 10.0f), -std::expm1(-1.0 / 480.0));
  EXPECT_EQ(SmootherStorage::coefficient_f32(48000.0, 10.0f), 1.0f - std::exp(-1.0f / 480.0f));
  // Jumps: no time, a negative or non-finite time, a non-finite rate.
  EXPECT_EQ(SmootherStorage::coefficient_f64(48000.0, 0.0f), 1.0);
  EXPECT_EQ(SmootherStorage::coefficient_f64(48000.0, -5.0f), 1.0);
  EXPECT_EQ(SmootherStorage::coefficient_f64(NAN, 10.0f), 1.0);
  EXPECT_EQ(SmootherStorage::coefficient_f64(48000.0, NAN), 1.0);
  EXPECT_EQ(SmootherStorage::coefficient_f32(48000.0, 0.0f), 1.0f);
  // A rate below 1 counts as 1.
  EXPECT_EQ(SmootherStorage::coefficient_f64(0.0, 1000.0f), -std::expm1(-1.0));
  // The negative rate is raised to 1, so 1000 ms lasts one sample and the coefficient is 1 -
  // exp(-1), about 0.632.
  EXPECT_EQ(SmootherStorage::coefficient_f32(-5.0, 1000.0f), 1.0f - std::exp(-1.0f));
}

// A zero time gives a coefficient of 1, so the first step lands on the target. Retiring takes one
// more step, which finds nothing left to move.
TEST(SmootherStorage, ZeroTimeJumpsThenRetires) {
  for (SmootherLayout layout : {SmootherLayout::Binary64, SmootherLayout::ScaledDoubleDouble, SmootherLayout::Binary32}) {
    const std::vector<double> initial{0.25};
    auto s = SmootherStorage::create(layout, initial, rows(1, 0.0f), 48000.0);
    PendingControls pending = PendingControls::create(1);
    // The value's precision has to follow the layout, as BrokenInvariants shows. 0.75 is exact in
    // binary32, so one expectation serves the three layouts.
    s.set_target(0, layout == SmootherLayout::Binary32 ? ParameterValue::binary32(0.75f) : ParameterValue::binary64(0.75));
    EXPECT_EQ(s.value_at(0), 0.75f);  // before any step
    std::vector<double> out(1, -1.0);
    s.advance_wide(pending, out);
    EXPECT_EQ(out[0], 0.75);
    EXPECT_EQ(pending.primary(), 1u) << "the step that moved keeps the smoother pending";
    s.advance_wide(pending, out);
    EXPECT_EQ(out[0], 0.75);
    EXPECT_EQ(pending.primary(), 0u);
  }
}

// The distance from -1e308 to 1e308 is 2e308, beyond the largest double, so the usual difference
// would be infinite. Weighting the two ends separately keeps each term finite.
TEST(SmootherStorage, Binary64OverflowingDifferenceUsesTheFallback) {
  const std::vector<double> initial{-1e308};
  auto s = SmootherStorage::create(SmootherLayout::Binary64, initial, rows(1, 10.0f), 48000.0);
  s.set_target(0, ParameterValue::binary64(1e308));
  PendingControls pending = PendingControls::create(1);
  std::vector<double> out(1);
  const double c = SmootherStorage::coefficient_f64(48000.0, 10.0f);
  s.advance_wide(pending, out);
  EXPECT_EQ(out[0], 1e308 * c + (1.0 - c) * -1e308);
  // After some 2000 steps about exp(-2000/480), or 1.6 percent, of the distance remains, which
  // puts the value near 9.7e307 and above the bound.
  for (int i = 0; i < 2000; ++i) s.advance_wide(pending, out);
  EXPECT_TRUE(std::isfinite(out[0]));
  EXPECT_GT(out[0], 9e307);
}

// The ScaledDoubleDouble layout refuses a finite target beyond the binary32 range of about 3.4e38:
// 1e39 is dropped and 3.0e38 accepted. A NaN is dropped as well, and in both cases the earlier
// target stays.
TEST(SmootherStorage, UnstorableTargetsKeepTheOldOne) {
  const std::vector<double> initial{2.0};
  auto compensated = SmootherStorage::create(SmootherLayout::ScaledDoubleDouble, initial, rows(1, 10.0f), 48000.0);
  compensated.set_target(0, ParameterValue::binary64(1e39));
  EXPECT_EQ(compensated.target_at(0), 2.0);
  compensated.set_target(0, ParameterValue::binary64(3.0e38));
  EXPECT_EQ(compensated.target_at(0), 3.0e38);
  auto narrow = SmootherStorage::create(SmootherLayout::Binary32, initial, rows(1, 10.0f), 48000.0);
  narrow.set_target(0, ParameterValue::binary32(NAN));
  EXPECT_EQ(narrow.value_at(0), 2.0f);
}

// At creation there is no earlier value to keep, so one that cannot be stored becomes 0. That
// depends on the layout: 1e39 survives in Binary64 but not in ScaledDoubleDouble.
TEST(SmootherStorage, InitialValuesPerLayout) {
  const std::vector<double> initial{NAN, 1e39, 0.1};
  auto wide = SmootherStorage::create(SmootherLayout::Binary64, initial, rows(3, 0.0f), 48000.0);
  EXPECT_EQ(wide.target_at(0), 0.0);
  EXPECT_EQ(wide.target_at(1), 1e39);
  auto compensated = SmootherStorage::create(SmootherLayout::ScaledDoubleDouble, initial, rows(3, 0.0f), 48000.0);
  EXPECT_EQ(compensated.target_at(1), 0.0);
  EXPECT_EQ(compensated.target_at(2), 0.1);
  auto narrow = SmootherStorage::create(SmootherLayout::Binary32, initial, rows(3, 0.0f), 48000.0);
  EXPECT_EQ(narrow.target_at(2), static_cast<double>(0.1f));
}

TEST(SmootherStorage, CompensatedSmootherArrivesExactly) {
  const std::vector<double> initial{0.0};
  auto s = SmootherStorage::create(SmootherLayout::ScaledDoubleDouble, initial, rows(1, 1.0f), 48000.0);
  s.set_target(0, ParameterValue::binary64(0.3));
  PendingControls pending = PendingControls::create(1);
  std::vector<double> out(1);
  double previous = 0.0;
  int steps = 0;
  // The step limit only keeps a smoother that never retires from hanging the test; the check on
  // pending after the loop tells the two endings apart.
  while (pending.any() && steps < 100000) {
    s.advance_wide(pending, out);
    // The approach must not step back or overshoot, since a value above 0.3 would have to fall
    // again to end on it exactly.
    EXPECT_GE(out[0], previous);
    previous = out[0];
    ++steps;
  }
  EXPECT_FALSE(pending.any());
  EXPECT_EQ(out[0], 0.3);
}

TEST(SmootherStorage, Binary32StepAndNarrowOutput) {
  const std::vector<double> initial{0.0};
  auto s = SmootherStorage::create(SmootherLayout::Binary32, initial, rows(1, 10.0f), 48000.0);
  s.set_target(0, ParameterValue::binary32(1.0f));
  PendingControls pending = PendingControls::create(1);
  std::vector<float> out(1);
  s.advance(pending, out);
  const float c = SmootherStorage::coefficient_f32(48000.0, 10.0f);
  // The expected value repeats the step as written, difference times coefficient plus current
  // value, because another order of operations could round differently.
  EXPECT_EQ(out[0], (1.0f - 0.0f) * c + 0.0f);
}

TEST(PendingControls, SeventyControls) {
  PendingControls p = PendingControls::create(70);
  EXPECT_EQ(p.primary(), ~std::uint64_t{0});
  ASSERT_EQ(p.words.size(), 1u);
  // Of 70 controls the primary word takes 64 and the remaining six fill the low bits of the first
  // extra word, 0x3F. Bit 0 of the summary says that this word is not empty.
  EXPECT_EQ(p.words[0], 0x3Fu);
  EXPECT_EQ(p.summary(), 1u);
  p.primary() = 0;
  p.words[0] = 0;
  p.summary() = 0;
  p.mark_all(70);
  EXPECT_EQ(p.primary(), ~std::uint64_t{0});
  EXPECT_EQ(p.words[0], 0x3Fu);
  EXPECT_EQ(PendingControls::create(64).words.size(), 0u);
  // 129 controls leave 65 beyond the primary word, one more than an extra word holds, so a second
  // word carries a single bit.
  EXPECT_EQ(PendingControls::create(129).words.size(), 2u);
  EXPECT_EQ(PendingControls::create(129).words[1], 1u);
}

TEST(SmootherStorage, SlotSeventyIsFoundThroughTheSummary) {
  std::vector<double> initial(71, 0.0);
  auto s = SmootherStorage::create(SmootherLayout::Binary64, initial, rows(71, 0.0f), 48000.0);
  PendingControls pending = PendingControls::create(71);
  std::vector<double> out(71, -1.0);
  s.advance_wide(pending, out);  // nothing moved: every smoother retires
  EXPECT_FALSE(pending.any());
  s.set_target(70, ParameterValue::binary64(5.0));
  // Slot 70 lies 70 - 64 = 6 places into the first extra word. Without the mark the next step
  // would pass over the new target, as every smoother has retired.
  pending.mark(70);
  EXPECT_EQ(pending.summary(), 1u);
  EXPECT_EQ(pending.words[0], std::uint64_t{1} << 6);
  s.advance_wide(pending, out);
  EXPECT_EQ(out[70], 5.0);
  s.advance_wide(pending, out);
  EXPECT_EQ(pending.words[0], 0u);
  EXPECT_EQ(pending.summary(), 0u) << "an emptied word clears its summary bit";
}

TEST(SmootherStorage, SettleTouchesEverySmootherAndNoMore) {
  const std::vector<double> initial{0.0, 0.0};
  auto s = SmootherStorage::create(SmootherLayout::ScaledDoubleDouble, initial, rows(2, 50.0f), 48000.0);
  s.set_target(0, ParameterValue::binary64(1.0));
  s.set_target(1, ParameterValue::binary64(-2.0));
  std::vector<double> out(4, 9.0);
  // The count of 10 exceeds both the two smoothers and the four outputs, so writing has to stop at
  // the smoothers; the 9.0 entries show that it does.
  s.settle_wide(out, 10);
  EXPECT_EQ(out, (std::vector<double>{1.0, -2.0, 9.0, 9.0}));
  std::vector<float> narrow(1, 9.0f);
  // Here the output is the shorter side, with room for one of the two values.
  s.settle(narrow, 1);
  EXPECT_EQ(narrow[0], 1.0f);
}

TEST(SmootherStorage, CheckpointCopiesWholeRecords) {
  const std::vector<double> initial{0.0};
  auto live = SmootherStorage::create(SmootherLayout::Binary64, initial, rows(1, 10.0f), 48000.0);
  auto twin = SmootherStorage::create(SmootherLayout::Binary64, initial, rows(1, 10.0f), 48000.0);
  twin.set_target(0, ParameterValue::binary64(4.0));
  live.copy_from_checkpoint(twin);
  EXPECT_EQ(live.target_at(0), 4.0);
}

TEST(SmootherStorageDeathTest, BrokenInvariants) {
  const std::vector<double> initial{0.0};
  auto narrow = SmootherStorage::create(SmootherLayout::Binary32, initial, rows(1, 10.0f), 48000.0);
  auto wide = SmootherStorage::create(SmootherLayout::Binary64, initial, rows(1, 10.0f), 48000.0);
  auto compensated = SmootherStorage::create(SmootherLayout::ScaledDoubleDouble, initial, rows(1, 10.0f), 48000.0);
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(narrow.set_target(0, ParameterValue::binary64(1.0)),
               "assertion failed: matches!\\(value, ParameterValue::Binary32\\(_\\)\\)");
  EXPECT_DEATH(narrow.copy_from_checkpoint(wide), "internal error: entered unreachable code: checkpoint construction precision");
  EXPECT_DEATH(wide.copy_from_checkpoint(narrow), "internal error: entered unreachable code: checkpoint construction precision");
  // Both sides are binary64 here, but their records differ, so equal precision is not enough: a
  // checkpoint copy needs the same layout.
  EXPECT_DEATH(wide.copy_from_checkpoint(compensated), "internal error: entered unreachable code: checkpoint target precision");
  // A differing number of initial values and domains throws instead of ending the process, so a
  // caller can catch it.
  EXPECT_THROW(SmootherStorage::create(SmootherLayout::Binary32, std::vector<double>{1.0, 2.0}, rows(1, 0.0f), 48000.0),
               base::InvariantFailure);
}

TEST(SmootherStorage, SteppingAllocatesNothing) {
  // 100 controls go past the 64 of the primary word, which brings the extra pending words into the
  // measurement.
  std::vector<double> initial(100, 0.0);
  for (SmootherLayout layout : {SmootherLayout::Binary32, SmootherLayout::Binary64, SmootherLayout::ScaledDoubleDouble}) {
    auto s = SmootherStorage::create(layout, initial, rows(100, 5.0f), 48000.0);
    PendingControls pending = PendingControls::create(100);
    std::vector<float> out(100);
    std::vector<double> wide(100);
    // The outputs and storage are built before counting starts, so what is measured is setting
    // targets, stepping to both output widths, settling and marking.
    test_support::AllocationCounter counter;
    for (std::size_t i = 0; i < 100; ++i) {
      s.set_target(i, layout == SmootherLayout::Binary32 ? ParameterValue::binary32(1.0f) : ParameterValue::binary64(1.0));
    }
    for (int k = 0; k < 1000; ++k) {
      s.advance(pending, out);
      s.advance_wide(pending, wide);
    }
    s.settle(out, 100);
    pending.mark_all(100);
    EXPECT_EQ(counter.count(), 0u);
  }
}

}  // namespace
}  // namespace synth
