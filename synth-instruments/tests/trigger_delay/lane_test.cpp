/*
 * Checks how a delay lane takes in a new trigger when it is idle, waiting out a delay or already
 * sounding a pulse. A table gives the lane before and after schedule for each busy mode, comparing
 * the whole lane so that an unintended change to another field also fails. The remaining tests
 * confirm that scheduling does not allocate and that lane settings are cleaned up field by field.
 */
#include "synth/trigger_delay/lane.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_support/alloc_counter.hpp"

namespace {

using synth::TriggerDelayLane;

TriggerDelayLane lane(std::uint64_t delay, std::uint64_t width, std::uint64_t remaining, bool pending,
                      std::uint8_t carry) {
  TriggerDelayLane l;
  l.delay_remaining = delay;
  l.pulse_width = width;
  l.pulse_remaining = remaining;
  l.pending = pending;
  l.carry = carry;
  return l;
}

TEST(TriggerDelayLane, ScheduleByBusyMode) {
  // A delaying lane is pending with no pulse running; a sounding one has pulse frames left and is
  // no longer pending. The armed lane is what the call below leaves when it starts afresh: delay
  // 100, width 20 and carry 9.
  const TriggerDelayLane idle;
  const TriggerDelayLane delaying = lane(30, 10, 0, true, 4);
  const TriggerDelayLane sounding = lane(0, 10, 6, false, 4);
  const TriggerDelayLane armed = lane(100, 20, 0, true, 9);
  struct Case {
    const char* what;
    TriggerDelayLane before;
    std::uint64_t width;
    std::uint8_t mode;
    TriggerDelayLane after;
  };
  // Extending keeps the old delay and carry and takes the larger length. While delaying, the width
  // goes from 10 to 20; while sounding, the 6 remaining frames become 20 and the stored width
  // stays 10.
  const Case cases[] = {
      {"idle, ignore still arms", idle, 20, 0, armed},
      {"idle, extend still arms", idle, 20, 2, armed},
      {"ignore while delaying", delaying, 20, 0, delaying},
      {"ignore while sounding", sounding, 20, 0, sounding},
      {"restart while delaying", delaying, 20, 1, armed},
      {"restart while sounding drops the pulse", sounding, 20, 1, armed},
      {"extend while delaying lengthens the pulse to come", delaying, 20, 2, lane(30, 20, 0, true, 4)},
      {"extend while delaying never shortens it", delaying, 3, 2, delaying},
      {"extend while sounding lengthens it", sounding, 20, 2, lane(0, 10, 20, false, 4)},
      {"extend while sounding never shortens it", sounding, 5, 2, sounding},
      {"modes past 2 extend", sounding, 20, 200, lane(0, 10, 20, false, 4)},
  };
  for (const Case& c : cases) {
    TriggerDelayLane l = c.before;
    TriggerDelayLane::schedule(l, 100, c.width, 9, c.mode);
    EXPECT_EQ(l, c.after) << c.what;
  }
}

TEST(TriggerDelayLane, SchedulingAllocatesNothing) {
  TriggerDelayLane l;
  test_support::AllocationCounter counter;
  // Mode 0 finds the lane idle and arms it, so modes 1 and 2 then meet a busy lane.
  for (std::uint8_t mode = 0; mode < 3; ++mode) TriggerDelayLane::schedule(l, 5, 6, 1, mode);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(l.is_busy());
}

TEST(TriggerDelayLaneSettings, NonFiniteTakesTheDefaultThenClamps) {
  using synth::TriggerDelayLaneSettings;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    TriggerDelayLaneSettings given;
    TriggerDelayLaneSettings sanitised;
  };
  // The defaults come before the clamp: -inf in the fifth field gives 1, not the lower limit -16.
  // The third row shows that values lying on a limit are kept, and the last that the defaults pass
  // through unchanged.
  const Case cases[] = {
      {{nan, nan, inf, nan, -inf, 2}, {0.0f, 10.0f, 0.5f, 0.0f, 1.0f, 2}},
      {{-5.0f, 70000.0f, -20.0f, 40.0f, 17.0f, 9}, {0.0f, 60000.0f, -16.0f, 32.0f, 16.0f, 9}},
      {{250.0f, 0.0f, 16.0f, -1.0f, -16.0f, 1}, {250.0f, 0.0f, 16.0f, 0.0f, -16.0f, 1}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(synth::trigger_delay::sanitize_lane_settings(c.given), c.sanitised);
}

}  // namespace
