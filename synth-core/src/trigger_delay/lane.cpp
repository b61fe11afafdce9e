/*
 * Arms a delayed pulse on one lane, with busy_mode deciding what happens while it is busy: 0 drops
 * the request, 1 replaces the current pulse, and other values can only lengthen it.
 */
#include "synth/trigger_delay/lane.hpp"

#include <algorithm>

namespace synth {

void TriggerDelayLane::schedule(TriggerDelayLane& lane, std::uint64_t delay_ticks, std::uint64_t pulse_width_ticks,
                                std::uint8_t carry, std::uint8_t busy_mode) noexcept {
  if (lane.is_busy()) {
    if (busy_mode == 0) return;
    if (busy_mode != 1) {
      // Extending only ever lengthens: the pulse to come, or the one sounding.
      if (lane.pending) {
        lane.pulse_width = std::max(lane.pulse_width, pulse_width_ticks);
      } else {
        lane.pulse_remaining = std::max(lane.pulse_remaining, pulse_width_ticks);
      }
      return;
    }
  }
  lane.pending = true;
  lane.delay_remaining = delay_ticks;
  lane.pulse_width = pulse_width_ticks;
  // Cuts off a pulse still sounding when mode 1 restarts the lane.
  lane.pulse_remaining = 0;
  lane.carry = carry;
}

}  // namespace synth
