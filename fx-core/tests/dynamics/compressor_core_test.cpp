/*
 * Checks the compressor in two layers. GainComputer maps a level to a target reduction in dB with
 * target_db, and step() smooths it with attack, hold, release and program release. CompressorCore
 * takes stereo samples, measures their level and returns a gain for each side, using one linked
 * computer or separate ones as the stereo link is lowered. Settings applied before the first
 * process() call take effect at once, while later ones glide, so several tests process a frame
 * first on purpose.
 */
#include "fx/dynamics/compressor_core.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "../graph/signal.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRateF;

using testing::db;

// target_db has no memory, so each row stands alone and can be compared exactly. The levels are
// threshold, ratio, attack ms, release ms, knee and makeup; a range of 0 means no limit on the
// reduction.
TEST(GainComputer, StaticCurve) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    DynamicsLevels levels;
    float range_db;
    float level;
    float expected;
  };
  const Case cases[] = {
      // At the threshold with a 6 dB knee: the knee midpoint slope·9/12.
      {{0.0f, 4.0f, 10.0f, 120.0f, 6.0f, 0.0f}, 0.0f, 1.0f, -0.75f * 9.0f / 12.0f},
      // 40 dB over a 4:1 threshold, limited to 10 dB.
      {{-40.0f, 4.0f, 10.0f, 120.0f, 0.0f, 0.0f}, 10.0f, 1.0f, -10.0f},
      {{-40.0f, 4.0f, 10.0f, 120.0f, 0.0f, 0.0f}, 0.0f, 1.0f, -30.0f},
      // Ratio 1 never reduces.
      {{-60.0f, 1.0f, 10.0f, 120.0f, 6.0f, 0.0f}, 0.0f, 1.0f, 0.0f},
      // Below the knee.
      {{-20.0f, 4.0f, 10.0f, 120.0f, 6.0f, 0.0f}, 0.0f, 0.01f, 0.0f},
      // Silence and NaN read as −120 dB: the knee midpoint of a −120 dB threshold.
      {{-120.0f, 2.0f, 10.0f, 120.0f, 6.0f, 0.0f}, 0.0f, 0.0f, -0.5f * 9.0f / 12.0f},
      {{-120.0f, 2.0f, 10.0f, 120.0f, 6.0f, 0.0f}, 0.0f, nan, -0.5f * 9.0f / 12.0f},
      {{-120.0f, 2.0f, 10.0f, 120.0f, 6.0f, 0.0f}, 0.0f, 1e-9f, -0.5f * 9.0f / 12.0f},
      // Non-finite levels take the defaults (−20 dB, 4:1, 6 dB knee).
      {{nan, nan, nan, nan, nan, nan}, 0.0f, 1.0f, -15.0f},
  };
  for (const Case& c : cases) {
    GainComputer g(kRateF, c.levels);
    // The arguments are range in dB, hold in ms and program release. The last two shape step() and
    // stay 0 here.
    g.set_release_behaviour(c.range_db, 0.0f, 0.0f);
    EXPECT_EQ(g.target_db(c.level), c.expected) << c.levels.threshold_db << " " << c.level;
  }
}

// The gain curve as first written, with log10f on every level.
float reference_target_db(const DynamicsLevels& levels, float range_db, float level) {
  const float magnitude = std::fabs(level);
  // The floor of 1e-6 is −120 dB and keeps log10 away from zero. Infinity takes the same −120 dB
  // as NaN, so it gives no large reduction.
  const float x = std::isfinite(magnitude) ? 20.0f * std::log10(std::fmax(magnitude, 1e-6f)) : -120.0f;
  const float over = x - levels.threshold_db;
  // The slope is the gain change per dB over the threshold: −0.75 for 4:1, 0 for 1:1.
  const float slope = 1.0f / levels.ratio - 1.0f;
  const float knee = levels.knee_db;
  float t = 0.0f;
  // The strict comparison leaves the upper edge to the straight line, and the two agree there:
  // with a 6 dB knee, over = 3 gives slope · 36 / 12 = slope · 3. The test for a positive knee
  // also avoids a division by zero.
  if (knee > 0.0f && std::fabs(over) < knee / 2.0f) {
    const float into = over + knee / 2.0f;
    t = slope * into * into / (2.0f * knee);
  } else if (over > 0.0f) {
    t = slope * over;
  }
  // Reductions are negative, so the larger value is the shallower one: −30 with a range of 10
  // becomes −10.
  if (range_db > 0.0f) t = std::fmax(t, -range_db);
  return t;
}

// Levels below the knee skip the logarithm; every level one binary32 step
// at a time across the knee's lower edge, and levels spread over 160 dB,
// must give the bits of the full curve.
TEST(GainComputer, TargetBelowTheKneeKeepsTheBitsOfTheFullCurve) {
  struct Case {
    float threshold, ratio, knee, range;
  };
  // The rows include a hard knee, a ratio of 1 and a −120 dB threshold that coincides with the
  // level floor, where a shortcut is most likely to pick the wrong branch.
  const Case cases[] = {{-20.0f, 4.0f, 6.0f, 0.0f},  {0.0f, 2.0f, 0.0f, 0.0f},     {-60.0f, 8.0f, 48.0f, 12.0f},
                        {-33.3f, 1.5f, 0.5f, 3.0f},  {-120.0f, 100.0f, 0.0f, 0.0f}, {-100.0f, 3.0f, 30.0f, 0.0f},
                        {-7.77f, 1.0f, 10.0f, 0.0f}};
  // A fixed seed repeats the same levels on each run.
  std::mt19937 random(9);
  std::uniform_real_distribution<float> decibels(-140.0f, 20.0f);
  for (const Case& c : cases) {
    const DynamicsLevels levels{c.threshold, c.ratio, 10.0f, 120.0f, c.knee, 0.0f};
    GainComputer g(kRateF, levels);
    g.set_release_behaviour(c.range, 0.0f, 0.0f);
    // The lower edge of the knee as a linear level: threshold −20 with a 6 dB knee gives −23 dB,
    // about 0.0708.
    const float edge = std::pow(10.0f, (c.threshold - c.knee / 2.0f) / 20.0f);
    float level = edge;
    // Starts 20000 float steps below the edge, so the 40000 steps upward pass it halfway.
    for (int i = 0; i < 20000; ++i) level = std::nextafter(level, 0.0f);
    for (int i = 0; i < 40000; ++i) {
      for (const float signed_level : {level, -level}) {
        // Comparing bits also tells −0 from +0, which == treats as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(g.target_db(signed_level)),
                  std::bit_cast<std::uint32_t>(reference_target_db(levels, c.range, signed_level)))
            << c.threshold << " " << c.knee << " " << signed_level;
      }
      level = std::nextafter(level, 2.0f);
    }
    for (int i = 0; i < 100000; ++i) {
      const float x = std::pow(10.0f, decibels(random) / 20.0f);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(g.target_db(x)),
                std::bit_cast<std::uint32_t>(reference_target_db(levels, c.range, x)))
          << c.threshold << " " << c.knee << " " << x;
    }
  }
}

TEST(GainComputer, CoefficientsAndMakeup) {
  // A sample rate of 500 is raised to 1000, and the coefficients follow the raised rate: 10 ms of
  // attack is 10 samples.
  GainComputer g(500.0f, {-20.0f, 4.0f, 10.0f, 120.0f, 6.0f, 6.0f});
  EXPECT_EQ(g.sample_rate(), 1000.0f);
  EXPECT_EQ(g.attack_coefficient(), 1.0f - std::exp(-1.0f / (0.01f * 1000.0f)));
  EXPECT_EQ(g.release_coefficient(), 1.0f - std::exp(-1.0f / (0.12f * 1000.0f)));
  // The slow release is four times the normal one, 480 ms here. The comparison is exact, so
  // rearranging the float arithmetic could change the last bit and fail.
  EXPECT_EQ(g.slow_release_coefficient(), 1.0f - std::exp(-1.0f / (4.0f * 120.0f / 1000.0f * 1000.0f)));
  EXPECT_EQ(g.makeup_gain(), std::pow(10.0f, 6.0f / 20.0f));
}

TEST(GainComputer, RangeLimitsTheSmoothedGain) {
  GainComputer g(kRateF, {-40.0f, 4.0f, 1.0f, 120.0f, 0.0f, 0.0f});
  g.set_release_behaviour(10.0f, 0.0f, 0.0f);
  // Unlimited, 40 dB over at 4:1 would settle at −30 dB; the range stops it at −10 dB.
  for (int n = 0; n < 48000; ++n) g.step(1.0f);
  EXPECT_NEAR(g.gain_db(), -10.0f, 1e-4);
  for (int n = 0; n < 48000; ++n) g.step(1e9f);
  // No tolerance here: even a huge level must not carry the smoothed gain past the range by
  // rounding.
  EXPECT_GE(g.gain_db(), -10.0f);
}

TEST(GainComputer, HoldKeepsTheGainAfterTheLastAttack) {
  GainComputer g(kRateF, {-20.0f, 4.0f, 10.0f, 50.0f, 0.0f, 0.0f});
  g.set_release_behaviour(0.0f, 10.0f, 0.0f);
  EXPECT_EQ(g.hold_samples(), 480u);
  // Ten attack times bring the gain close to its −15 dB target. The level still calls for more
  // reduction, so the hold stays fully loaded.
  for (int n = 0; n < 4800; ++n) g.step(1.0f);
  const float held = g.gain_db();
  ASSERT_LT(held, -10.0f);
  // All 480 held samples must keep the identical value; the next step is the first to release.
  for (int n = 0; n < 480; ++n) {
    g.step(0.0f);
    ASSERT_EQ(g.gain_db(), held) << n;
  }
  g.step(0.0f);
  EXPECT_GT(g.gain_db(), held);
  // Shortening the hold limits a running count.
  g.step(1.0f);
  // The loud step reloaded the count to 480, and a 1 ms hold cuts it to 48 instead of letting the
  // old count run out.
  g.set_release_behaviour(0.0f, 1.0f, 0.0f);
  EXPECT_EQ(g.hold_counter(), 48u);
}

TEST(GainComputer, ProgramReleaseSlowsRecoveryAfterDeepReduction) {
  auto recover = [](float program_release) {
    GainComputer g(kRateF, {-40.0f, 10.0f, 1.0f, 50.0f, 0.0f, 0.0f});
    g.set_release_behaviour(0.0f, 0.0f, program_release);
    for (int n = 0; n < 48000; ++n) g.step(1.0f);
    // Lasts 50 ms, one release time. From about −36 dB, plain release recovers to roughly −13 dB;
    // program release must still be more than 1 dB lower.
    for (int n = 0; n < 2400; ++n) g.step(0.0f);
    return g.gain_db();
  };
  EXPECT_LT(recover(1.0f), recover(0.0f) - 1.0f);
}

TEST(GainComputer, LongReleaseEndsOnExactZero) {
  GainComputer g(kRateF, {-20.0f, 4.0f, 10.0f, 30.0f, 0.0f, 0.0f});
  g.set_release_behaviour(0.0f, 0.0f, 0.5f);
  for (int n = 0; n < 4800; ++n) g.step(1.0f);
  ASSERT_LT(g.gain_db(), -10.0f);
  // An exponential decay would approach zero through subnormal floats, which can be slow to
  // compute. The run covers about 139 time constants even at the four times slower release, so
  // both states have to snap to zero on the way.
  for (int n = 0; n < 800000; ++n) {
    g.step(0.0f);
    ASSERT_NE(std::fpclassify(g.gain_db()), FP_SUBNORMAL) << n;
    ASSERT_NE(std::fpclassify(g.program_state()), FP_SUBNORMAL) << n;
  }
  EXPECT_EQ(g.gain_db(), 0.0f);
  EXPECT_EQ(g.program_state(), 0.0f);
}

// Changing the levels moves the target only. The smoothed gain carries on from where it was, which
// avoids a jump in the output.
TEST(GainComputer, UpdateKeepsTheGainState) {
  GainComputer g(kRateF, {-20.0f, 4.0f, 10.0f, 120.0f, 0.0f, 0.0f});
  for (int n = 0; n < 1000; ++n) g.step(1.0f);
  const float before = g.gain_db();
  g.update({-10.0f, 2.0f, 5.0f, 60.0f, 3.0f, 2.0f});
  EXPECT_EQ(g.gain_db(), before);
  EXPECT_EQ(g.levels().threshold_db, -10.0f);
}

DetectionSettings detection() { return {}; }

// A level of −8 dB is 12 dB over the threshold, so 4:1 settles at −9 dB. Attack and release are
// timed to 63.2 % of their way: 480 samples for 10 ms and 5760 for 120 ms.
TEST(CompressorCore, MeasuredStepResponse) {
  CompressorCore core(kRateF, {-20.0f, 4.0f, 10.0f, 120.0f, 0.0f, 0.0f});
  core.set_detection(detection());
  const float loud = static_cast<float>(std::pow(10.0, -8.0 / 20.0));
  int attack_at = -1;
  double gain = 0.0;
  for (int n = 1; n <= 48000; ++n) {
    const CoreOutput o = core.process(loud, loud);
    gain = db(o.gain_left);
    EXPECT_EQ(o.gain_left, o.gain_right);
    // Records only the first crossing.
    if (attack_at < 0 && gain <= -9.0 * 0.632) attack_at = n;
  }
  EXPECT_NEAR(gain, -9.0, 0.01);
  EXPECT_NEAR(attack_at, 480, 1);
  // Lies 20 dB under the threshold, so the gain heads back to 0 dB.
  const float quiet = static_cast<float>(std::pow(10.0, -40.0 / 20.0));
  const double start = gain;
  int release_at = -1;
  for (int n = 1; n <= 48000 && release_at < 0; ++n) {
    gain = db(core.process(quiet, quiet).gain_left);
    if (gain >= start * (1.0 - 0.632)) release_at = n;
  }
  EXPECT_NEAR(release_at, 5760, 2);
}

TEST(CompressorCore, RmsDetectorReadsASineAtItsRms) {
  CompressorCore core(kRateF, {0.0f, 1.0f, 10.0f, 120.0f, 0.0f, 0.0f});
  DetectionSettings d = detection();
  d.rms_blend = 1.0f;
  d.detector_ms = 80.0f;
  core.set_detection(d);
  SidechainDetector detector(kRateF);
  detector.configure(0.0, 0.0, 80.0, 1.0, false);
  double level = 0.0;
  // Two seconds let the average settle. The expected level is 0.5/√2, about 0.354, where a peak
  // reading would give 0.5; the tolerance leaves room for ripple.
  for (int n = 0; n < 96000; ++n) {
    const float x = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 1000.0 * n / kRateF));
    level = detector.process(x, x).level[0];
  }
  EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.005);
}

TEST(CompressorCore, UnlinkingStartsBothChannelsAtTheLinkedGain) {
  CompressorCore core(kRateF, {-30.0f, 4.0f, 10.0f, 120.0f, 0.0f, 0.0f});
  core.set_detection(detection());
  // The loud left side drives the shared gain to about −22.5 dB. On its own the right side, at −40
  // dB, would lie under the threshold and not be reduced.
  for (int n = 0; n < 9600; ++n) core.process(1.0f, 0.01f);
  const float linked_gain = std::pow(10.0f, core.linked().gain_db() / 20.0f);
  ASSERT_LT(linked_gain, 0.2f);
  DetectionSettings d = detection();
  d.stereo_link = 0.5f;
  core.set_detection(d);
  const CoreOutput o = core.process(1.0f, 0.01f);
  // Both channels move on from the linked gain rather than from 0 dB.
  EXPECT_NEAR(o.gain_left, linked_gain, 0.01f);
  EXPECT_NEAR(o.gain_right, linked_gain, 0.01f);
  // Read after a single frame: a right computer starting from its own zero state would be near 0
  // dB here.
  EXPECT_LT(core.right().gain_db(), -10.0f);
  // Over the 16 ms glide the quiet channel recovers on its own.
  CoreOutput later{};
  for (int n = 0; n < 48000; ++n) later = core.process(1.0f, 0.01f);
  EXPECT_NEAR(core.link().value(), 0.5, 1e-9);
  EXPECT_GT(later.gain_right, later.gain_left * 1.5f);
}

TEST(CompressorCore, SettingsBeforeRunningTakeEffectAtOnce) {
  CompressorCore core(kRateF, {});
  DetectionSettings d = detection();
  d.stereo_link = 0.25f;
  d.rms_blend = 0.5f;
  core.set_detection(d);
  // 0.25 and 0.5 are exact in binary, so the values can be compared without a tolerance although
  // they pass from float to double.
  EXPECT_EQ(core.link().value(), 0.25);
  EXPECT_EQ(core.detector().rms_blend().value(), 0.5);
  core.process(0.0f, 0.0f);
  d.stereo_link = 1.0f;
  core.set_detection(d);
  // The core is now running, so only the target moves; the value would follow with the next
  // frames.
  EXPECT_EQ(core.link().value(), 0.25);
  EXPECT_EQ(core.link().target(), 1.0);
  // reset() ends the running state and drops the unfinished glide, landing on the target.
  core.reset();
  EXPECT_FALSE(core.running());
  EXPECT_EQ(core.link().value(), 1.0);
}

TEST(CompressorCore, ListenFadesInAndSnapsOff) {
  CompressorCore core(kRateF, {});
  core.set_detection(detection());
  // One frame puts the core in the running state; without it the listen setting would jump to 1
  // instead of fading.
  core.process(0.0f, 0.0f);
  DetectionSettings d = detection();
  d.listen = true;
  core.set_detection(d);
  float s = 0.0f;
  // 384 samples are 8 ms, one time constant of the fade, hence 1 - 1/e, about 0.63.
  for (int n = 0; n < 384; ++n) s = core.process(0.1f, 0.1f).listen;
  EXPECT_NEAR(s, 1.0 - std::exp(-1.0), 0.01);
  d.listen = false;
  core.set_detection(d);
  int n = 0;
  // The loop waits for an exact 0, which a plain exponential fade would take far longer to reach;
  // the cap keeps it finite.
  for (; n < 48000 && s != 0.0f; ++n) s = core.process(0.1f, 0.1f).listen;
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(core.listen().value(), 0.0);
  EXPECT_EQ(core.listen().target(), 0.0);
}

TEST(CompressorCore, ResetClearsStateButKeepsSettings) {
  CompressorCore core(kRateF, {-30.0f, 4.0f, 10.0f, 120.0f, 0.0f, 0.0f});
  DetectionSettings d = detection();
  d.low_cut_hz = 100.0f;
  d.hold_ms = 5.0f;
  core.set_detection(d);
  for (int n = 0; n < 4800; ++n) core.process(1.0f, -1.0f);
  core.reset();
  EXPECT_EQ(core.linked().gain_db(), 0.0f);
  EXPECT_EQ(core.linked().hold_counter(), 0u);
  EXPECT_TRUE(core.detector().filters().states_are_zero());
  // Settings survive: 5 ms of hold is still 240 samples.
  EXPECT_EQ(core.linked().hold_samples(), 240u);
  // The low cut is fully engaged straight after the reset, so it does not fade in again.
  EXPECT_EQ(core.detector().filters().low_cut().engage().value(), 1.0);
}

TEST(CompressorCore, ProcessingAllocatesNothing) {
  CompressorCore core(kRateF, {});
  DetectionSettings d = detection();
  d.low_cut_hz = 80.0f;
  d.rms_blend = 0.5f;
  d.stereo_link = 0.5f;
  core.set_detection(d);
  // Created after construction and setup, so only processing, the level change at n = 1000 and
  // reset() are counted.
  test_support::AllocationCounter counter;
  float sum = 0.0f;
  for (int n = 0; n < 48000; ++n) {
    if (n == 1000) core.set_levels({-30.0f, 8.0f, 1.0f, 50.0f, 3.0f, 2.0f});
    const float x = std::sin(0.02f * static_cast<float>(n));
    sum += core.process(x, 0.5f * x).gain_left;
  }
  core.reset();
  EXPECT_EQ(counter.count(), 0u);
  // A NaN or infinity in any frame's left gain would carry into the sum and show here.
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
} // namespace fx
