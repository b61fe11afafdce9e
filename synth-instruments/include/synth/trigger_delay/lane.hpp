#pragma once
// One lane of the trigger-delay bank: a delay that, when it runs out, starts
// a pulse. The bank counts both down; `schedule` handles an arriving trigger.
#include <cstdint>

namespace synth {

// The settings of one lane as the trigger-delay node takes them.
struct TriggerDelayLaneSettings {
  float delay_ms = 0.0f;
  float width_ms = 10.0f;
  float threshold = 0.5f;
  float hysteresis = 0.0f;
  float level = 1.0f;
  std::uint8_t policy = 0;  // a busy lane: 0 ignore, 1 restart, 2 extend

  friend constexpr bool operator==(const TriggerDelayLaneSettings&, const TriggerDelayLaneSettings&) = default;
};

namespace trigger_delay {
// A non-finite value takes its default, then it is clamped: delay 0
// (0..60000 ms), width 10 (0..60000 ms), threshold 0.5 (-16..16), hysteresis
// 0 (0..32), level 1 (-16..16). The policy is copied.
TriggerDelayLaneSettings sanitize_lane_settings(const TriggerDelayLaneSettings& settings) noexcept;
}  // namespace trigger_delay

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
