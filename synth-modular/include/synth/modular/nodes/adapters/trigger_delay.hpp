#pragma once
// The trigger delay node: the lane bank with the node's settings and the
// connection flags of its ports.
//
// Controls: 0 coupling, 1 reset bank on note, then per lane j: 2 + 6j delay
// (ms), 3 + 6j pulse width (ms), 4 + 6j threshold, 5 + 6j hysteresis,
// 6 + 6j busy policy, 7 + 6j pulse level. Inputs: 0 bank reset (when
// cabled), 1 enable (on at 0.5), then per lane 2 + 3j trigger (lane 0
// always, other lanes when cabled), 3 + 3j delay offset and 4 + 3j width
// offset in ms. Outputs: 0 any busy, 1 any fired, then per lane 2 + 3j
// pulse, 3 + 3j fired, 4 + 3j busy.
#include <array>
#include <cstdint>
#include <span>

#include "synth/modular/program/compiled_patch.hpp"
#include "synth/trigger_delay/lanes/bank.hpp"

namespace synth {

struct TriggerDelayNode {
  TriggerLaneBank bank;
  std::array<TriggerDelayLaneSettings, kTriggerLanes> settings{};
  // The compiled lane count (0..32).
  std::uint8_t lanes = 0;
  bool reset_connected = false;
  std::array<std::uint8_t, kTriggerLanes> trigger_connected{};

  // The clock, the idle lanes, default settings for every lane and the
  // connection flags; a count above 32 stops the program.
  static TriggerDelayNode create(float rate, std::uint8_t lanes, std::span<const CompiledPort> ports) noexcept;
  // One frame: refresh the settings from the controls, run the bank and
  // write the lanes the compiled count and the outputs hold.
  static void process(TriggerDelayNode& node, std::span<const float> inputs, std::span<const float> controls,
                      std::span<float> outputs) noexcept;
  // The voice reset, and a note start with "Reset bank on note".
  static void clear(TriggerDelayNode& node) noexcept;
  // Lanes, clock, settings and connection flags; the lane counts must agree
  // ("checkpoint trigger delay lanes").
  static void copy_from_checkpoint(TriggerDelayNode& live, const TriggerDelayNode& twin) noexcept;
};

}  // namespace synth
