#pragma once
// One lane of the trigger-delay bank: a delay that, when it runs out, starts
// a pulse. The bank counts both down; `schedule` handles an arriving trigger.
#include <cstdint>

namespace synth {

struct TriggerDelayLane {
  std::uint64_t delay_remaining = 0;
  std::uint64_t pulse_width = 0;
  std::uint64_t pulse_remaining = 0;
  bool pending = false;
  std::uint8_t carry = 0;

  bool is_busy() const noexcept { return pending || pulse_remaining != 0; }

  // busy_mode for a busy lane: 0 ignore, 1 restart, anything else extend. An
  // idle lane is always armed.
  static void schedule(TriggerDelayLane& lane, std::uint64_t delay_ticks, std::uint64_t pulse_width_ticks,
                       std::uint8_t carry, std::uint8_t busy_mode) noexcept;

  friend constexpr bool operator==(const TriggerDelayLane&, const TriggerDelayLane&) = default;
};

}  // namespace synth
