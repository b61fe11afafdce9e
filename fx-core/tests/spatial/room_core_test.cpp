/*
 * Tests the part of the acoustic room that shapes the recirculating lines and ducks the wet
 * signal. Controls are turned into line gains, filter coefficients and a ducking depth, and the
 * tests recompute these with the same formulas and compare them exactly. The filters and the
 * ducker are then run sample by sample to check their settled response and their return to exact
 * zero.
 */
#include "fx/spatial/room_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph/signal.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRate;

// The bass ratio goes in through set_controls and the treble ratio through retune_lines, and the
// line gains depend on both. The mid decay is fixed at 1.5 s.
AcousticRoomCore tuned(double bass_ratio, double treble_ratio, double depth_db = -12.0) {
  AcousticRoomCore core(kRate);
  core.set_controls(0.8, bass_ratio, 250.0, depth_db, 300.0);
  core.retune_lines(AcousticRoomCore::kBaseTimesMs, 1.0, 1.5, treble_ratio, 4500.0);
  return core;
}

TEST(AcousticRoomCore, LineGainsFollowTheRt60) {
  const AcousticRoomCore core = tuned(1.3, 0.5);
  // Line 0: n = round(1031.04) = 1031 samples.
  EXPECT_EQ(core.line(0).mid_gain, 0.9058195f);
  // −6.9078 is ln(0.001), a 60 dB fall. One pass takes 1031 / 48000 s, so r is about −0.0989 and
  // the mid gain about 0.906. Dividing by a band's ratio stretches or shortens its decay: about
  // 0.927 for bass and 0.821 for treble.
  const double r = (1031.0 / kRate) * -6.907755278982137 / 1.5;
  EXPECT_EQ(core.line(0).mid_gain, static_cast<float>(std::exp(r)));
  EXPECT_EQ(core.line(0).bass_gain, static_cast<float>(std::exp(r / 1.3)));
  EXPECT_EQ(core.line(0).treble_gain, static_cast<float>(std::exp(r / 0.5)));
  // Longer lines lose more per pass; a ratio above 1 loses less.
  for (std::size_t i = 1; i < 8; ++i) EXPECT_LT(core.line(i).mid_gain, core.line(i - 1).mid_gain);
  EXPECT_GT(core.line(7).bass_gain, core.line(7).mid_gain);
  const double g = std::tan(std::numbers::pi * 250.0 / kRate);
  EXPECT_EQ(core.low_coefficient(), static_cast<float>(g / (1.0 + g)));
  EXPECT_EQ(core.reflection_width(), 0.8f);
}

TEST(AcousticRoomCore, BandsSplitAtTheCrossovers) {
  AcousticRoomCore flat = tuned(1.0, 1.0);
  const float gain = flat.line(3).mid_gain;
  for (std::size_t n = 0; n < 500; ++n) {
    const float x = testing::sine(1234.0, kRate, n);
    // With equal band gains the split bands must add back to the input without a rounding error,
    // or this exact comparison fails.
    ASSERT_EQ(flat.filter_line(3, x), x * gain);
  }
  // A low tone takes the bass gain, a high tone the treble gain.
  struct Case {
    double hz;
    bool bass;
  };
  for (const Case c : {Case{30.0, true}, Case{15000.0, false}}) {
    AcousticRoomCore core = tuned(2.0, 0.25);
    std::vector<float> out;
    for (std::size_t n = 0; n < 48000; ++n) out.push_back(core.filter_line(0, testing::sine(c.hz, kRate, n)));
    const double expected = c.bass ? core.line(0).bass_gain : core.line(0).treble_gain;
    // The first half second is left out so that the filters have settled.
    EXPECT_NEAR(testing::amplitude_at({out.begin() + 24000, out.end()}, c.hz, kRate), expected, 0.03) << c.hz;
  }
}

TEST(AcousticRoomCore, DuckerFollowsTheDryLevel) {
  AcousticRoomCore none = tuned(1.0, 1.0, 0.0);
  EXPECT_EQ(none.duck_depth_term(), 0.0f);
  for (int i = 0; i < 1000; ++i) {
    const auto [l, r] = none.duck(0.9f, -0.9f, 0.3f, -0.7f);
    ASSERT_EQ(l, 0.3f);
    ASSERT_EQ(r, -0.7f);
  }

  AcousticRoomCore core = tuned(1.0, 1.0, -12.0);
  EXPECT_EQ(core.duck_depth_term(), static_cast<float>(std::pow(10.0, -0.6) - 1.0));
  (void)core.duck(0.125f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f);
  // The NaN on the right is ignored. The 0.125 on the left sets a target of 0.5, and one frame
  // covers the attack fraction of the way from 0.
  EXPECT_EQ(core.duck_envelope(), 0.5f * core.attack_fraction());
  for (int i = 0; i < 20000; ++i) (void)core.duck(-0.125f, 0.0f, 1.0f, 1.0f);
  EXPECT_NEAR(core.duck_envelope(), 0.5f, 1e-5);
  const auto [l, r] = core.duck(0.125f, 0.0f, 1.0f, -2.0f);
  // The gain is 1 / (envelope × depth term + 1). At −12 dB the term is about −0.749, so an
  // envelope of 0.5 gives about 1.6.
  EXPECT_NEAR(l, 1.0 / (0.5 * (std::pow(10.0, -0.6) - 1.0) + 1.0), 1e-5);
  EXPECT_EQ(r, -2.0f * l);
  // Silence: the envelope falls at the release fraction.
  const float before = core.duck_envelope();
  (void)core.duck(0.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(core.duck_envelope(), before + (0.0f - before) * core.release_fraction());
  EXPECT_EQ(core.release_fraction(), static_cast<float>(-std::expm1(-1000.0 / (kRate * 300.0))));
  // The release fraction is about 0.00007 a frame, so the envelope needs some 1.25 million frames
  // to fall below the smallest normal float; the cap leaves room for that.
  for (int i = 0; i < 2000000 && core.duck_envelope() != 0.0f; ++i) (void)core.duck(0.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(core.duck_envelope(), 0.0f);
}

TEST(AcousticRoomCore, UnchangedControlsKeepTheirTermsAndSilenceIsExact) {
  AcousticRoomCore core = tuned(1.0, 1.0);
  EXPECT_TRUE(core.is_silent());
  (void)core.filter_line(5, std::numeric_limits<float>::quiet_NaN());
  // A NaN held in a filter state must count as sound, not as silence.
  EXPECT_FALSE(core.is_silent());
  core.clear_states();
  EXPECT_TRUE(core.is_silent());
  (void)core.filter_line(7, 1.0f);
  EXPECT_FALSE(core.is_silent());
  for (int i = 0; i < 20000; ++i) (void)core.filter_line(7, 0.0f);
  EXPECT_TRUE(core.is_silent());  // subnormal states are flushed on the way down

  test_support::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) {
    core.set_controls(1.0, 1.0, 250.0, -12.0, 300.0);
    (void)core.filter_line(static_cast<std::size_t>(i % 8), 0.25f);
    (void)core.duck(0.5f, 0.5f, 0.25f, 0.25f);
  }
  EXPECT_EQ(counter.count(), 0u);
  // An index past the eighth line ends the process with this message instead of reading beyond the
  // states.
  EXPECT_DEATH((void)core.filter_line(8, 0.0f), "room line index above 7");
}

} // namespace
} // namespace fx
