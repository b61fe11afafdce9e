/*
 * Checks the kit's time-based effects by running frames at exact times and comparing the values
 * with ones worked out by hand. Progress is stored per id in the context between frames, so the
 * order and the times of the calls in a test are part of what it checks. Many cases also look at
 * the repaint request, which has to be present while something moves and gone once it rests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "harness.hpp"
#include "kit/motion.hpp"
#include "kit/theme.hpp"

namespace {

using kit::Easing;
using kit::motion::Sample;

// The ease-out cubic case is 1 - 0.5^3 = 0.875. Easing value 7 gives the smoothstep result, 0.25 *
// 0.25 * (3 - 0.5) = 0.15625. Finite times are clamped to 0..1, but infinity counts as 0, not 1.
TEST(Motion, EaseCurves) {
  struct Case {
    Easing easing;
    float t, expected;
  } cases[] = {
      {Easing::SmoothStep, 0.5f, 0.5f},  {Easing::EaseOutCubic, 0.5f, 0.875f}, {Easing::Linear, 0.25f, 0.25f},
      {Easing::Linear, 1.5f, 1.0f},      {Easing::EaseOutCubic, -1.0f, 0.0f},  {Easing{7}, 0.25f, 0.15625f},
      {Easing::Linear, NAN, 0.0f},       {Easing::Linear, INFINITY, 0.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(kit::motion::ease(c.easing, c.t), c.expected) << c.t;
}

struct TransitionTest : ::testing::Test {
  kit::test::Harness h;
  const kit::Id id = kit::id_of("knob");
  // Runs one frame at `time` with a single transition call. The easing is linear, so the expected
  // values are plain fractions of the time passed; a move over a distance of 1 takes 0.1 s.
  Sample at(double time, float target, bool snap = false, float duration = 0.1f) {
    Sample s;
    h.frame_at(time, [&] { s = kit::motion::transition(duration, Easing::Linear, h.ctx(), id, target, snap, true); });
    return s;
  }
};

// With nothing stored for the id there is no earlier value to move from, so a widget does not
// animate when it first appears.
TEST_F(TransitionTest, FirstCallIsAtTheTarget) {
  const Sample s = at(1.0, 0.7f);
  EXPECT_FLOAT_EQ(s.value, 0.7f);
  EXPECT_FALSE(s.animating);
  EXPECT_FALSE(kit::repaint_request(h.ctx()).now);
}

TEST_F(TransitionTest, DistanceScalesTheDuration) {
  at(1.0, 0.0f);
  Sample s = at(1.05, 1.0f);  // retargeted now: starts at 0
  EXPECT_FLOAT_EQ(s.value, 0.0f);
  EXPECT_TRUE(s.animating);
  EXPECT_TRUE(kit::repaint_request(h.ctx()).now);
  EXPECT_NEAR(at(1.10, 1.0f).value, 0.5f, 1e-5);
  EXPECT_FALSE(at(1.15, 1.0f).animating);

  // A quarter of the distance takes a quarter of the time.
  at(2.0, 0.0f, true);
  // A distance of 0.25 takes 0.025 s, so 2.0125 is half way, at 0.125, and 2.026 is just past the
  // end.
  at(2.0, 0.25f);
  EXPECT_NEAR(at(2.0125, 0.25f).value, 0.125f, 1e-5);
  const Sample done = at(2.026, 0.25f);
  EXPECT_FLOAT_EQ(done.value, 0.25f);
  EXPECT_FALSE(done.animating);
}

TEST_F(TransitionTest, RetargetingContinuesWithoutAJump) {
  at(1.0, 0.0f);
  at(1.0, 1.0f);
  EXPECT_NEAR(at(1.05, 1.0f).value, 0.5f, 1e-5);
  const Sample back = at(1.05, 0.0f);  // same frame time, new target
  EXPECT_NEAR(back.value, 0.5f, 1e-5);
  EXPECT_TRUE(back.animating);
  // The way back from 0.5 to 0 takes 0.05 s, so 0.025 s after the turn half of it is left: 0.25.
  EXPECT_NEAR(at(1.075, 0.0f).value, 0.25f, 1e-5);
}

TEST_F(TransitionTest, SnapAndTimeGoingBackJumpToTheTarget) {
  at(1.0, 0.0f);
  EXPECT_FLOAT_EQ(at(1.01, 1.0f, true).value, 1.0f);
  at(2.0, 0.0f);
  EXPECT_TRUE(at(2.01, 1.0f).animating);
  // The clock moves from 2.01 back to 1.5 in mid-move. Elapsed time would be negative, so the
  // value goes straight to the target.
  const Sample back = at(1.5, 1.0f);
  EXPECT_FLOAT_EQ(back.value, 1.0f);
  EXPECT_FALSE(back.animating);
  // A non-finite target counts as 0.
  EXPECT_TRUE(at(3.0, NAN).animating);
  EXPECT_FLOAT_EQ(at(3.2, NAN).value, 0.0f);
}

// The phase is the time since the first call divided by the period, without its whole part: 0.6 /
// 1.2 = 0.5, and 1.5 / 1.2 = 1.25 gives 0.25. A period of 0 returns 0 and removes the stored
// start, so the call at 7.0 begins a new cycle.
TEST(Motion, CyclePhaseAndReset) {
  kit::test::Harness h;
  const kit::Id id = kit::id_of("spinner");
  float phase = -1;
  h.frame_at(5.0, [&] { phase = kit::motion::cycle(1.2f, h.ctx(), id, false, true); });
  EXPECT_FLOAT_EQ(phase, 0.0f);
  EXPECT_DOUBLE_EQ(*kit::repaint_request(h.ctx()).after, 0.016);
  h.frame_at(5.6, [&] { phase = kit::motion::cycle(1.2f, h.ctx(), id, false, true); });
  EXPECT_NEAR(phase, 0.5f, 1e-5);
  h.frame_at(6.5, [&] { phase = kit::motion::cycle(1.2f, h.ctx(), id, false, true); });
  EXPECT_NEAR(phase, 0.25f, 1e-5);
  h.frame_at(6.6, [&] { phase = kit::motion::cycle(0.0f, h.ctx(), id, false, true); });
  EXPECT_EQ(phase, 0.0f);
  EXPECT_FALSE(kit::memory(h.ctx()).contains(kit::derive(id, "quelm-cycle")));
  h.frame_at(7.0, [&] { phase = kit::motion::cycle(1.2f, h.ctx(), id, false, true); });
  EXPECT_EQ(phase, 0.0f);  // starts over
  // With this flag set the phase stays at 0, although 0.1 s of the cycle has passed.
  h.frame_at(7.1, [&] { phase = kit::motion::cycle(1.2f, h.ctx(), id, true, true); });
  EXPECT_EQ(phase, 0.0f);
}

// At 0.085 s the scrim is at 0.875, the ease-out cubic value for half the time. The lift is
// complete at 0.23 s, and by 0.4 s no more repaints are asked for.
TEST(Motion, EntranceTimelineAndReplay) {
  kit::test::Harness h;
  const kit::Id id = kit::id_of("dialog");
  kit::Entrance e;
  h.frame_at(1.0, [&] { e = kit::motion::entrance(h.ctx(), id, false); });
  EXPECT_EQ(e.elapsed, 0.0f);
  EXPECT_EQ(e.offset, 12.0f);
  EXPECT_FALSE(e.instant);
  h.frame_at(1.085, [&] { e = kit::motion::entrance(h.ctx(), id, false); });
  EXPECT_NEAR(e.scrim, 0.875f, 1e-4);
  EXPECT_TRUE(kit::repaint_request(h.ctx()).now);
  h.frame_at(1.23, [&] { e = kit::motion::entrance(h.ctx(), id, false); });
  EXPECT_FLOAT_EQ(e.lift, 1.0f);
  EXPECT_FLOAT_EQ(e.offset, 0.0f);
  h.frame_at(1.4, [&] { e = kit::motion::entrance(h.ctx(), id, false); });
  EXPECT_FALSE(kit::repaint_request(h.ctx()).now);
  EXPECT_FALSE(e.instant);
  h.frame_at(1.5, {});  // not drawn for a pass
  // The frame at 1.5 did not call entrance for this id, so the dialog counts as newly opened and
  // its time restarts at 0.
  h.frame_at(1.6, [&] { e = kit::motion::entrance(h.ctx(), id, false); });
  EXPECT_EQ(e.elapsed, 0.0f);
  h.frame_at(1.7, [&] { e = kit::motion::entrance(h.ctx(), id, true); });
  EXPECT_TRUE(e.instant);
  EXPECT_EQ(e.scrim, 1.0f);
}

// Both hover calls fall in the same frame, so the jump from 0 to 1 owes nothing to time passing.
// Copy feedback reports no progress even right after its start.
TEST(Motion, ReducedMotionMakesEntrancesAndHoversInstant) {
  kit::test::Harness h;
  kit::Theme t = kit::Theme::dark_preset();
  t.reduced_motion = true;
  kit::Theme::install(t, h.ctx());
  h.frame_at(1.0, [&] {
    EXPECT_TRUE(kit::motion::entrance(h.ctx(), kit::id_of("d"), false).instant);
    EXPECT_EQ(kit::motion::hover(h.ctx(), kit::id_of("d"), false), 0.0f);
    EXPECT_EQ(kit::motion::hover(h.ctx(), kit::id_of("d"), true), 1.0f);
    kit::effects::start_copy_feedback(h.ctx(), kit::id_of("d"));
    EXPECT_FALSE(kit::effects::copy_feedback_progress(h.ctx(), kit::id_of("d")));
  });
}

TEST(Motion, HoverSettlesAndLimitsTheStep) {
  kit::test::Harness h;
  const kit::Id id = kit::id_of("row");
  float v = -1;
  h.frame_at(1.0, [&] { v = kit::motion::hover(h.ctx(), id, false); });
  EXPECT_EQ(v, 0.0f);
  h.frame_at(10.0, [&] { v = kit::motion::hover(h.ctx(), id, true); });  // after a long pause
  // Nine seconds have passed, but the step is limited to 0.08 s, which gives 1 - exp(-1.44), about
  // 0.76. Without the limit the hover would appear at full strength at once.
  EXPECT_NEAR(v, 1.0f - std::exp(-18.0f * 0.08f), 1e-5);
  double t = 10.0;
  int frames = 0;
  // An exponential approach alone would still be slightly short of 1 after 40 frames, so the value
  // has to snap to the end. The limit of 200 keeps a value that never settles from hanging the
  // test.
  while (v != 1.0f && frames < 200) {
    t += 1.0 / 60;
    h.frame_at(t, [&] { v = kit::motion::hover(h.ctx(), id, true); });
    ++frames;
  }
  EXPECT_EQ(v, 1.0f);
  EXPECT_LT(frames, 40);
  EXPECT_FALSE(kit::repaint_request(h.ctx()).now);
}

// Two spans run from the same start. Progress is at 0.5 after 0.23 s and gone by 0.5 s, while the
// visible state lasts up to, but not including, 1.8 s.
TEST(Motion, CopyFeedbackWindows) {
  kit::test::Harness h;
  const kit::Id id = kit::id_of("copy");
  h.frame_at(10.0, [&] {
    EXPECT_FALSE(kit::effects::copy_feedback_visible(h.ctx(), id));
    kit::effects::start_copy_feedback(h.ctx(), id);
  });
  h.frame_at(10.23, [&] { EXPECT_NEAR(*kit::effects::copy_feedback_progress(h.ctx(), id), 0.5f, 1e-5); });
  h.frame_at(10.5, [&] { EXPECT_FALSE(kit::effects::copy_feedback_progress(h.ctx(), id)); });
  h.frame_at(11.79, [&] { EXPECT_TRUE(kit::effects::copy_feedback_visible(h.ctx(), id)); });
  h.frame_at(11.8, [&] { EXPECT_FALSE(kit::effects::copy_feedback_visible(h.ctx(), id)); });
}

}  // namespace
