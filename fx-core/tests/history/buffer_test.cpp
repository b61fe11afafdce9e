/*
 * Checks the ring buffer behind the delay effects and the glides that move its read positions.
 * Writes go to the ring, which counts its nonzero samples for the silence test, and reads address
 * samples by age, with 1 the newest. A glide supplies a pair of delays and a weight, and the
 * glided reads use these to mix two reads of the ring. Most rings hold a counting ramp, so the
 * expected value of a read follows from its delay by subtraction.
 */
#include "fx/history/buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numbers.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using base::kNaNF;

// A ring of `length` slots holding 1, 2, 3, … with the last written newest:
// the sample k old is (written − k + 1).
History counting(std::size_t length, int written) {
  History h(length);
  for (int i = 1; i <= written; ++i) h.write(static_cast<float>(i));
  return h;
}

TEST(History, FreshReadsZeroAndSilenceFollowsTheNonzeroCount) {
  History h(8);
  EXPECT_TRUE(h.is_silent());
  for (double d : {1.0, 2.5, 4.0, 5.75}) {
    EXPECT_EQ(h.read_cubic(d).value, 0.0f);
    EXPECT_EQ(h.read_linear(d).value, 0.0f);
    EXPECT_EQ(h.read_fractional(0.0f, d), 0.0f);
  }
  h.write(0.5f);
  // Seven zeros leave 0.5 as the oldest of the eight samples, so the ring is not silent until the
  // next write replaces it.
  for (int i = 0; i < 7; ++i) h.write(0.0f);
  EXPECT_FALSE(h.is_silent());
  EXPECT_EQ(h.nonzero(), 1u);
  h.write(0.0f);  // overwrites the nonzero sample
  EXPECT_TRUE(h.is_silent());
  // Nine writes into eight slots bring the index round to 1.
  EXPECT_EQ(h.write_index(), 1u);
}

TEST(History, NaNCountsAsNonzeroAndSubnormalsAreStoredAsZero) {
  History h(3);
  h.write(kNaNF);
  EXPECT_EQ(h.nonzero(), 1u);
  // A subnormal and a negative zero must both leave the count at 1. If stored as given, a
  // subnormal would keep the ring from going silent.
  h.write(std::numeric_limits<float>::denorm_min());
  h.write(-0.0f);
  EXPECT_EQ(h.nonzero(), 1u);
  EXPECT_EQ(h.sample(2), 0.0f);
  EXPECT_FALSE(std::signbit(h.sample(2)));
  h.write(1.0f);  // overwrites the NaN
  // The NaN leaves the count as 1.0 enters it, so the total stays at 1.
  EXPECT_EQ(h.nonzero(), 1u);
  for (int i = 0; i < 3; ++i) h.write(0.0f);
  EXPECT_TRUE(h.is_silent());
}

TEST(History, PositionsWrapOnce) {
  const History h = counting(5, 7);  // slots hold 6 7 3 4 5, write index 2
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(h.sample(k), static_cast<float>(8 - k)) << k;
  // With five slots, ages 0 and 5 name the same slot, the oldest sample.
  EXPECT_EQ(h.sample(0), 3.0f);  // the slot the next write fills
}

TEST(History, CubicReads) {
  const History h = counting(16, 16);
  for (int k = 1; k <= 13; ++k) {
    const CubicRead r = h.read_cubic(static_cast<double>(k));
    EXPECT_EQ(r.value, static_cast<float>(17 - k)) << k;
    EXPECT_EQ(r.fraction, 0.0f);
  }
  // A straight line is reproduced between samples.
  EXPECT_FLOAT_EQ(h.read_cubic(4.25).value, 12.75f);
  EXPECT_EQ(h.read_cubic(4.25).fraction, 0.25f);

  History h2(8);
  // At the midpoint the four weights are -1, 9, 9 and -1 over 16, so (-5 + 18 + 18 - 3) / 16 =
  // 1.75.
  for (float v : {0.0f, 3.0f, 2.0f, 2.0f, 5.0f}) h2.write(v);
  // Hermite with Catmull-Rom tangents: y0..y3 = 5, 2, 2, 3 at t = 0.5.
  EXPECT_EQ(h2.read_cubic(2.5).value, 1.75f);
  // Equal neighbours all round give that value between them.
  History flat(8);
  // The 5 is the newest sample, just outside the four points, aged 2 to 5, that a read at 3.5
  // uses.
  for (float v : {2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 5.0f}) flat.write(v);
  EXPECT_EQ(flat.read_cubic(3.5).value, 2.0f);
}

TEST(History, LinearModulatedAndFractionalReads) {
  const History h = counting(32, 32);  // the sample k old is 33 − k
  // The linear read lies one sample older than its argument: 2.25 mixes 30 and 29, giving 29.75.
  // The cubic read above takes its delay as the age itself.
  const LinearRead lin = h.read_linear(2.25);  // between 3 and 4 old
  EXPECT_EQ(lin.value, 29.75f);
  EXPECT_EQ(lin.newer, 30.0f);

  struct Case {
    double base, offset, delay;
  };
  // The offset is limited to plus or minus (base - 2), so the delay stays at 2 or more. With base
  // 10 an offset of 20 becomes 8 and reads at 18, and with base 2 no offset is left.
  for (const Case c : {Case{2, 5, 2}, Case{2, -5, 2}, Case{10, 20, 18}, Case{10, -20, 2}, Case{10, 3.5, 13.5}}) {
    const ModulatedRead r = h.read_modulated(c.base, c.offset);
    EXPECT_EQ(r.cubic, static_cast<float>(33.0 - c.delay)) << c.base << " " << c.offset;
    EXPECT_EQ(r.linear, static_cast<float>(33.0 - c.delay)) << c.base << " " << c.offset;
  }

  // The first argument acts as the sample of age 0, so a delay of 0.5 averages 100 with the newest
  // stored 32 and gives 66.
  EXPECT_EQ(h.read_fractional(100.0f, 0.0), 100.0f);
  EXPECT_EQ(h.read_fractional(100.0f, 1.0), 32.0f);
  EXPECT_EQ(h.read_fractional(100.0f, 0.5), 66.0f);
  EXPECT_EQ(h.read_fractional(100.0f, 2.5), 30.5f);  // mean of 2 and 3 old
}

TEST(HistoryDeathTest, ReadsOutsideTheRingStop) {
  const History h = counting(4, 2);
  EXPECT_DEATH((void)h.sample(7), "history read outside the ring");
  EXPECT_DEATH((void)h.read_cubic(5.0), "history read outside the ring");
  // The range check has to come before any conversion to an integer, since converting a value this
  // large is undefined.
  EXPECT_DEATH((void)h.read_cubic(1e300), "history read outside the ring");
  // A base below 2 would make the offset limit negative, with the lower bound above the upper one.
  EXPECT_DEATH((void)h.read_modulated(1.5, 0.0), "clamp range");
  History empty;
  EXPECT_DEATH(empty.write(1.0f), "history write position outside the ring");
}

TEST(History, ClearAndNothingAllocatesAfterConstruction) {
  test_support::AllocationCounter building;
  StereoHistory s(64, 32);
  // One allocation for each channel's ring.
  EXPECT_EQ(building.count(), 2u);
  test_support::AllocationCounter running;
  DelayGlide glide(48000.0, 10.0);
  for (int i = 0; i < 10000; ++i) {
    s.left.write(static_cast<float>(i % 7));
    s.right.write(1.0f);
    // The target changes halfway, so the run covers a crossfade as well as the settled state.
    const auto point = glide.advance(i < 5000 ? 10.0 : 20.5);
    (void)read_glided(point, s.left);
    (void)s.right.read_modulated(12.0, 3.0);
    (void)s.right.read_fractional(0.5f, 7.5);
  }
  s.clear();
  EXPECT_TRUE(s.is_silent());
  EXPECT_EQ(running.count(), 0u);
  EXPECT_EQ(s.left.write_index(), 0u);
  EXPECT_EQ(s.left.read_cubic(5.5).value, 0.0f);
}

TEST(DelayGlide, CrossfadeFreezesItsTargetsUntilItEnds) {
  DelayGlide g(48000.0, 100.0);
  ASSERT_EQ(g.length(), 1152u);
  auto p = g.advance(100.0);
  EXPECT_EQ(p.from, 100.0);
  EXPECT_EQ(p.to, 100.0);
  EXPECT_EQ(p.weight, 1.0f);

  // The call that brings a new target starts at weight 0, still wholly on the old delay, so the
  // output does not jump.
  p = g.advance(200.0);
  EXPECT_EQ(p.from, 100.0);
  EXPECT_EQ(p.to, 200.0);
  EXPECT_EQ(p.weight, 0.0f);
  float previous = p.weight;
  for (std::size_t step = 1; step < 1152; ++step) {
    // Targets given during a fade do not alter it. 300 is never used, because 400 has replaced it
    // by the time the next fade starts.
    p = g.advance(step < 10 ? 300.0 : 400.0);  // retargeted while running
    ASSERT_EQ(p.from, 100.0);
    ASSERT_EQ(p.to, 200.0);
    const double u = static_cast<double>(step) / 1152.0;
    ASSERT_EQ(p.weight, static_cast<float>((3.0 - 2.0 * u) * u * u)) << step;
    ASSERT_GT(p.weight, previous);
    previous = p.weight;
  }
  // The last weight is taken at u = 1151 / 1152, just short of 1. The glide is idle by then and
  // can take a new target on the next call.
  EXPECT_LT(p.weight, 1.0f);
  EXPECT_TRUE(g.is_idle());
  p = g.advance(400.0);  // the newest target starts the next crossfade
  EXPECT_EQ(p.from, 200.0);
  EXPECT_EQ(p.to, 400.0);
  EXPECT_EQ(p.weight, 0.0f);

  // 24 ms is 1152 samples at 48000 Hz, and the fraction at 44100 Hz is dropped.
  EXPECT_EQ(DelayGlide(44100.0).length(), 1058u);  // 1058.4
}

TEST(DelayGlide, PairAndTapGlidesCompareWholeTargets) {
  StereoDelayGlide pair(8000.0, {1.0, 2.0});
  ASSERT_EQ(pair.length(), 192u);
  EXPECT_EQ(pair.advance({1.0, 2.0}).weight, 1.0f);
  // A change on one side starts a fade for the pair, with a single weight for both.
  const auto p = pair.advance({1.0, 3.0});
  EXPECT_EQ(p.weight, 0.0f);
  EXPECT_EQ(p.from[1], 2.0);
  EXPECT_EQ(p.to[1], 3.0);

  TapGlide tap(48000.0, 2);
  EXPECT_EQ(tap.advance(2).weight, 1.0f);
  EXPECT_EQ(tap.advance(5).to, 5u);
}

TEST(GlidedReads, FollowTheWeight) {
  const History h = counting(64, 64);  // the sample k old is 65 − k
  EXPECT_EQ(read_glided({10.0, 20.0, 1.0f}, h).value, 45.0f);
  const CubicRead mid = read_glided({10.0, 20.25, 0.5f}, h);
  EXPECT_FLOAT_EQ(mid.value, 55.0f + 0.5f * (44.75f - 55.0f));
  // The fraction belongs to the read at the new delay. Blending it with the 0 of the old one would
  // give 0.125.
  EXPECT_EQ(mid.fraction, 0.25f);
  // Each delay has its own scale: 10 * 2 reads 45, 10 * 3 reads 35, and a quarter of the way
  // between them is 42.5.
  EXPECT_EQ(read_glided_scaled({10.0, 10.0, 0.25f}, 2.0, 3.0, h).value, 45.0f + 0.25f * (35.0f - 45.0f));

  const ModulatedRead mod = read_glided_modulated({10.0, 20.0, 0.75f}, 3.0, h);  // reads at 13 and 23
  EXPECT_EQ(mod.cubic, 52.0f + 0.75f * (42.0f - 52.0f));
  EXPECT_EQ(mod.linear, mod.cubic);
  EXPECT_EQ(read_glided_modulated({10.0, 20.0, 1.0f}, -30.0, h).cubic, 63.0f);  // offset limited to −18

  TapPoints taps{};
  for (std::size_t i = 0; i < 8; ++i) taps[i] = {4.0 * (i + 1), 4.0 * (i + 1), 1.0f};
  // Tap 2 is caught halfway through its own glide, so its read mixes 55 and 52.5.
  taps[2] = {10.0, 12.5, 0.5f};
  EXPECT_EQ(read_tap(taps, h, 0).value, 61.0f);
  EXPECT_EQ(read_tap(taps, h, 2).value, 55.0f + 0.5f * (52.5f - 55.0f));
  EXPECT_EQ(read_glided_tap({0, 1, 1.0f}, taps, h).value, 57.0f);
  // Here the choice of tap glides: a quarter of the way from tap 0 at 61 to tap 1 at 57 gives 60.
  EXPECT_EQ(read_glided_tap({0, 1, 0.25f}, taps, h).value, 61.0f + 0.25f * (57.0f - 61.0f));
  EXPECT_DEATH((void)read_tap(taps, h, 8), "tap index outside the eight taps");
}

} // namespace
} // namespace fx
