/*
 * Exercises the two halves of the expander apart from each other: the gate, which turns a level in
 * dB into an attenuation in dB, and the delay line, which holds back four-channel frames. The gate
 * tests pass levels straight to update(), with coefficients simple enough for the attenuation to
 * be worked out by hand. The delay tests count calls to exchange() and watch how many nonzero
 * samples are still held.
 */
#include "fx/gate/lookahead.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fx {
namespace {

// Coefficients of 1 take the attenuation to its target in a single update, so the tests see the
// static curve itself. The range caps it at 30 dB.
GateSettings instant(double ratio, double hysteresis, std::uint64_t hold) {
  GateSettings s;
  s.threshold_db = -40.0;
  s.hysteresis_db = hysteresis;
  s.ratio = ratio;
  s.knee_db = 0.0;
  s.range_db = 30.0;
  s.open_coefficient = 1.0;
  s.close_coefficient = 1.0;
  s.hold_samples = hold;
  return s;
}

TEST(ExpanderGate, HysteresisKeepsAnOpenGateOpenThenHoldsBeforeClosing) {
  const GateSettings s = instant(3.0, 4.0, 10);
  ExpanderGate gate;
  gate.update(-30.0, s);
  ASSERT_TRUE(gate.open);
  gate.update(-42.0, s);  // reference −44: no attenuation
  EXPECT_TRUE(gate.open);
  EXPECT_EQ(gate.attenuation_db, 0.0);
  // −45 lies below the open gate's reference of −40 − 4 = −44, so these ten updates use up the
  // hold and the eleventh closes the gate.
  for (int n = 0; n < 10; ++n) {
    gate.update(-45.0, s);
    ASSERT_EQ(gate.attenuation_db, 0.0) << n;
    ASSERT_TRUE(gate.open);
  }
  gate.update(-45.0, s);
  EXPECT_FALSE(gate.open);
  EXPECT_DOUBLE_EQ(gate.attenuation_db, 10.0);  // (ratio − 1)·5 dB below −40
}

TEST(ExpanderGate, StaticCurveOfAClosedGate) {
  struct Case {
    double ratio, knee, hysteresis, level, attenuation;
  };
  const Case cases[] = {
      {3.0, 0.0, 4.0, -50.0, 20.0},   // 10 dB below: gain 0.1
      {3.0, 0.0, 4.0, -60.0, 30.0},   // 20 dB below: the range
      {3.0, 0.0, 4.0, -200.0, 30.0},  // far below: exactly the range
      {3.0, 0.0, 4.0, -42.0, 4.0},    // a closed gate ignores the hysteresis band
      {3.0, 6.0, 0.0, -40.0, 1.5},    // knee midpoint: (3)²/12·(ratio − 1)
      {3.0, 6.0, 0.0, -37.0, 0.0},    // half the knee above
      {3.0, 6.0, 4.0, -40.0, 0.0},    // at the threshold the gate opens: reference −44
      {1.0, 0.0, 4.0, -90.0, 0.0},    // ratio 1 never attenuates
  };
  for (const Case& c : cases) {
    GateSettings s = instant(c.ratio, c.hysteresis, 0);
    s.knee_db = c.knee;
    ExpanderGate gate;
    gate.update(c.level, s);
    EXPECT_DOUBLE_EQ(gate.attenuation_db, c.attenuation) << c.ratio << " " << c.knee << " " << c.level;
  }
}

TEST(ExpanderGate, RatioOneGlidesToZeroAndCoefficientsFollowDirection) {
  GateSettings s = instant(3.0, 0.0, 0);
  s.open_coefficient = 0.5;
  s.close_coefficient = 0.25;
  ExpanderGate gate;
  gate.update(-50.0, s);  // rising: close coefficient
  EXPECT_DOUBLE_EQ(gate.attenuation_db, 5.0);
  // Ratio 1 makes the target 0, so one step of 0.5 leaves 2.5 of the 5 dB.
  s.ratio = 1.0;
  gate.update(-50.0, s);  // falling toward 0: open coefficient
  EXPECT_DOUBLE_EQ(gate.attenuation_db, 2.5);
  for (int n = 0; n < 2000; ++n) gate.update(-80.0, s);
  // Exact, so the glide has to end on 0 and not on a tiny remainder.
  EXPECT_EQ(gate.attenuation_db, 0.0);
}

TEST(LookaheadDelay, ImpulseLeavesAfterTheLengthAndTheCountReturnsToZero) {
  struct Case {
    ExpanderLookahead lookahead;
    std::uint64_t frames;
  };
  for (const Case c : {Case{ExpanderLookahead::short_, 96}, Case{ExpanderLookahead::medium, 240},
                       Case{ExpanderLookahead::long_, 480}}) {
    LookaheadDelay delay(c.lookahead);
    ASSERT_EQ(delay.frames(), c.frames);
    // The impulse enters on call 1 and leaves on call frames + 1, which is 97 for 96 frames. Going
    // past twice the length would reveal a second copy.
    for (std::uint64_t call = 1; call <= 2 * c.frames + 3; ++call) {
      const float in = call == 1 ? 1.0f : 0.0f;
      const auto out = delay.exchange({in, -in, 0.5f * in, 0.0f});
      const float expected = call == c.frames + 1 ? 1.0f : 0.0f;
      ASSERT_EQ(out[0], expected) << call;
      ASSERT_EQ(out[1], -expected);
      ASSERT_EQ(out[2], 0.5f * expected);
      // The fourth channel is 0, so the impulse counts as three. The call that hands it out
      // already returns the count to 0.
      ASSERT_EQ(delay.nonzero(), call <= c.frames ? 3u : 0u) << call;
    }
  }
}

TEST(LookaheadDelay, OffPassesTheFrameAndNegativeZerosCountAsZero) {
  LookaheadDelay off(ExpanderLookahead::off);
  const LookaheadDelay::Frame f{0.25f, -1.0f, 3.0f, 0.0f};
  EXPECT_EQ(off.exchange(f), f);
  EXPECT_EQ(off.nonzero(), 0u);

  LookaheadDelay delay(ExpanderLookahead::short_);
  delay.exchange({-0.0f, -0.0f, -0.0f, -0.0f});
  EXPECT_EQ(delay.nonzero(), 0u);
  delay.exchange({1.0f, 0.0f, 0.0f, 2.0f});
  EXPECT_EQ(delay.nonzero(), 2u);
  delay.clear();
  EXPECT_EQ(delay.nonzero(), 0u);
  EXPECT_EQ(delay.position(), 0u);
  // 200 calls run through the 96-frame line twice, so the 1 and 2 written before clear() would
  // come out here had they survived.
  for (int n = 0; n < 200; ++n) ASSERT_EQ(delay.exchange({0.0f, 0.0f, 0.0f, 0.0f}), (LookaheadDelay::Frame{}));
}

} // namespace
} // namespace fx
