/*
 * Checks how a trigger delay lane takes a new trigger when it is idle, waiting out its delay or
 * sounding a pulse. A table gives the lane before and after one schedule call for the ignore,
 * restart and extend modes. Whole lanes are compared, so a field changed by mistake also fails.
 */
#include "synth/trigger_delay/lane.hpp"

#include <gtest/gtest.h>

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
  const TriggerDelayLane idle;
  const TriggerDelayLane delaying = lane(30, 10, 0, true, 4);
  const TriggerDelayLane sounding = lane(0, 10, 6, false, 4);
  // What a fresh trigger of delay 100, width 20 and carry 9 leaves behind, whether on an idle lane
  // or by restart.
  const TriggerDelayLane armed = lane(100, 20, 0, true, 9);
  struct Case {
    const char* what;
    TriggerDelayLane before;
    std::uint64_t width;
    std::uint8_t mode;
    TriggerDelayLane after;
  };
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
    // Delay 100 and carry 9 differ from the 30 and 4 of the busy lanes, which shows whether the
    // old schedule was kept. Extending a waiting lane raises pulse_width from 10 to 20; extending
    // a sounding one raises pulse_remaining from 6 to 20 and leaves pulse_width at 10.
    TriggerDelayLane::schedule(l, 100, c.width, 9, c.mode);
    EXPECT_EQ(l, c.after) << c.what;
  }
}

TEST(TriggerDelayLane, SchedulingAllocatesNothing) {
  TriggerDelayLane l;
  test_support::AllocationCounter counter;
  // The lane carries over between modes: 0 arms it from idle, 1 restarts it and 2 extends it while
  // it waits.
  for (std::uint8_t mode = 0; mode < 3; ++mode) TriggerDelayLane::schedule(l, 5, 6, 1, mode);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(l.is_busy());
}

}  // namespace
