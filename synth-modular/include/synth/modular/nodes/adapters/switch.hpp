#pragma once
// The sequential switch node: a position over up to 16 stages, stepped by a
// Schmitt-triggered clock forward, backward or back and forth, jumped by a
// reset, or chosen by an index input; it routes the selected stage input.
//
// Controls: 0 active stages, 1 reset stage, 2 direction, 3 threshold,
// 4 hysteresis, 5 reset on note, 6 output gain, 7 output offset, 8 + i the
// signed gain of stage i. Inputs: 0 clock, 1 reset, 2 enable (passing at
// 0.5), 3 index, 4 + i stage i. Outputs: 0 routed signal, 1 stage, 2
// changed, 3 wrapped, then 4 + i the one-hot stage gates the node has.
#include <cstdint>
#include <span>

#include "synth/modular/nodes/controls/values/physical.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

inline constexpr std::uint8_t kSwitchStagesMax = 16;

struct SequencerPosition {
  // Ping-pong: moving up.
  std::uint8_t ascending = 1;
  std::uint8_t direction_mode = 0;
  std::uint8_t stage = 0;
  std::uint8_t stage_count = 1;
  float threshold = 0.5f;
  float hysteresis = 0.0f;
  std::uint8_t configured_stages = 1;
  std::uint8_t reset_stage = 0;
  std::uint8_t direction = 0;
  std::uint8_t clock_latch = 0;
  std::uint8_t reset_latch = 0;

  template <typename T>
  struct Signal {
    bool connected = false;
    T value = 0;
  };
  template <typename T>
  struct Inputs {
    Signal<T> clock;
    Signal<T> reset;
    Signal<T> index;
    bool enable = true;
  };
  struct Result {
    std::uint8_t stage = 0;
    bool wrapped = false;
    bool changed = false;
    bool passing = false;
  };

  // One sample; the two forms differ only in the width of the values.
  static Result advance(SequencerPosition& p, const Inputs<float>& in) noexcept;
  static Result advance(SequencerPosition& p, const Inputs<double>& in) noexcept;
  // Back to the reset stage, ascending, both latches clear.
  static void restart(SequencerPosition& p) noexcept;
};

struct SequentialSwitch {
  // Applies the settings (every sample): threshold 0.5 when not finite and
  // held to -16..16, hysteresis 0 when not finite and held to 0..32, stages
  // 1..16 (0 is 1), the reset stage at most the last stage.
  static void configure(SequencerPosition& p, const SwitchSettings& settings) noexcept;
};

struct SequentialSwitchNode {
  SequencerPosition position;
  bool clock_connected = false;
  bool reset_connected = false;
  bool index_connected = false;
};

namespace switch_node {

// Reads the settings, configures and restarts the position, and records
// which of inputs 0, 1 and 3 are cabled.
SequentialSwitchNode create(std::span<const float> controls, std::span<const CompiledPort> ports) noexcept;
SequentialSwitchNode create(std::span<const double> controls, std::span<const CompiledPort> ports) noexcept;

// One sample (inputs 4 + n, controls 8 + n, at least 4 outputs). The
// binary64 forms route in binary64 with binary64 or widened controls.
void process(SequentialSwitchNode& node, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;
void process(SequentialSwitchNode& node, std::span<const double> inputs, std::span<const double> controls,
             std::span<double> outputs) noexcept;
void process(SequentialSwitchNode& node, std::span<const double> inputs, std::span<const float> controls,
             std::span<double> outputs) noexcept;

// The voice reset, and a note start with "Reset on note": the settings
// re-read and the position restarted.
void restart(SequentialSwitchNode& node, std::span<const float> controls) noexcept;
void restart(SequentialSwitchNode& node, std::span<const double> controls) noexcept;

void copy_from_checkpoint(SequentialSwitchNode& live, const SequentialSwitchNode& twin) noexcept;

}  // namespace switch_node

}  // namespace synth
