/*
 * Bounds the settings of a trigger delay lane and decides what a new trigger does to it. An idle
 * lane takes the trigger; a busy one ignores it, starts over or lengthens its pulse, depending on
 * the mode.
 */
#include "synth/trigger_delay/lane.hpp"

#include <algorithm>

#include "base/sanitize.hpp"

namespace synth {

namespace trigger_delay {

TriggerDelayLaneSettings sanitize_lane_settings(const TriggerDelayLaneSettings& settings) noexcept {
  // Starts from a full copy so that fields without a range here pass through unchanged.
  TriggerDelayLaneSettings out = settings;
  out.delay_ms = base::fsanitize(settings.delay_ms, 0.0f, 0.0f, 60000.0f);
  out.width_ms = base::fsanitize(settings.width_ms, 10.0f, 0.0f, 60000.0f);
  out.threshold = base::fsanitize(settings.threshold, 0.5f, -16.0f, 16.0f);
  out.hysteresis = base::fsanitize(settings.hysteresis, 0.0f, 0.0f, 32.0f);
  out.level = base::fsanitize(settings.level, 1.0f, -16.0f, 16.0f);
  return out;
}

}  // namespace trigger_delay

void TriggerDelayLane::schedule(TriggerDelayLane& lane, std::uint64_t delay_ticks, std::uint64_t pulse_width_ticks,
                                std::uint8_t carry, std::uint8_t busy_mode) noexcept {
  if (lane.is_busy()) {
    if (busy_mode == 0) return;
    // Mode 1 falls through and replaces the running delay or pulse. Other nonzero modes keep the
    // delay and carry as they are.
    if (busy_mode != 1) {
      // Extending only ever lengthens: the pulse to come, or the one sounding.
      if (lane.pending) {
        lane.pulse_width = std::max(lane.pulse_width, pulse_width_ticks);
      } else {
        // Takes the longer, not the sum: with 30 ticks left, a width of 100 gives 100 and a width
        // of 20 leaves 30.
        lane.pulse_remaining = std::max(lane.pulse_remaining, pulse_width_ticks);
      }
      return;
    }
  }
  lane.pending = true;
  lane.delay_remaining = delay_ticks;
  lane.pulse_width = pulse_width_ticks;
  lane.pulse_remaining = 0;
  lane.carry = carry;
}

}  // namespace synth
