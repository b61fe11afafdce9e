#pragma once
// The bank of up to 32 trigger-delay lanes. Each lane reads its trigger
// through a Schmitt trigger and, after its delay, emits a pulse of its
// width and level; lanes run independently, follow lane 0's trigger, or
// chain in series within the frame.
#include <array>
#include <cstdint>
#include <span>

#include "synth/trigger_delay/clock/delay.hpp"
#include "synth/trigger_delay/lane.hpp"

namespace synth {

inline constexpr std::uint32_t kTriggerLanes = 32;

enum class BusyPolicy : std::uint8_t { Ignore = 0, Restart = 1, Extend = 2 };
enum class Coupling : std::uint8_t { Independent = 0, Parallel = 1, Series = 2 };

struct TriggerLaneBank {
  DelayClock clock;
  std::array<TriggerDelayLane, kTriggerLanes> lanes{};
  std::array<std::uint8_t, kTriggerLanes> trigger_high{};
  std::uint8_t reset_latch = 0;
  // The lanes run, 1..32.
  std::uint8_t lanes_run = 1;

  friend constexpr bool operator==(const TriggerLaneBank&, const TriggerLaneBank&) = default;
};

struct TriggerBankFrame {
  struct Lane {
    bool trigger_present = false;
    float trigger = 0.0f;
    float delay_offset_ms = 0.0f;
    float width_offset_ms = 0.0f;
  };
  std::array<Lane, kTriggerLanes> lanes{};
  bool reset_present = false;
  float reset = 0.0f;
  bool enabled = true;
  Coupling coupling = Coupling::Parallel;
};

struct TriggerBankOutput {
  struct Lane {
    float pulse = 0.0f;
    std::uint8_t fired = 0;
    std::uint8_t busy = 0;
  };
  std::array<Lane, kTriggerLanes> lanes{};
  std::uint8_t any_busy = 0;
  std::uint8_t any_fired = 0;
};

namespace trigger_lane {
// The one lane-settings sanitiser.
inline TriggerDelayLaneSettings sanitize(const TriggerDelayLaneSettings& settings) noexcept {
  return trigger_delay::sanitize_lane_settings(settings);
}
// A policy control: clamped to 0..255 and truncated, 0 ignore, 2 extend,
// anything else restart.
BusyPolicy policy_of(float control) noexcept;
// The coupling control: 0 independent, 2 series, anything else parallel.
Coupling coupling_of(float control) noexcept;
}  // namespace trigger_lane

namespace trigger_lane_bank {

// All lanes idle; a count of 0 runs one lane, more than 32 run 32.
TriggerLaneBank create(float rate, std::uint32_t lanes) noexcept;

// One frame over the bank's lanes. `settings` are sanitised lane settings
// whose policy byte is a `BusyPolicy`; lanes beyond them take the defaults.
TriggerBankOutput process(TriggerLaneBank& bank, std::span<const TriggerDelayLaneSettings> settings,
                          const TriggerBankFrame& frame) noexcept;

// Every lane idle, trigger states low, the reset latch clear.
void clear(TriggerLaneBank& bank) noexcept;

}  // namespace trigger_lane_bank

}  // namespace synth
