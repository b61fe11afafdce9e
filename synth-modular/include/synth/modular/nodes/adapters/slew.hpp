#pragma once
// The slew limiter: a control signal moves toward its input at most at a
// rise or fall rate per second ("linear") or with a rise or fall time
// constant in milliseconds ("exponential"). It can be reset to a value,
// held or bypassed, and reports whether it rose, fell or moved.
//
// Controls: 0 rise, 1 fall, 2 reset value, 3 reset on note, 4 output gain,
// 5 output offset. Inputs: 0 signal, 1 reset, 2 bypass, 3 hold (each high
// at 0.5), 4 and 5 offsets of controls 0 and 1. Outputs: 0 value x gain +
// offset, 1 raw value, 2 rising, 3 falling, 4 moving.
#include <cstdint>
#include <span>

#include "synth/modular/kinds/node_kind.hpp"

namespace synth {

struct SlewStep {
  double value = 0.0;
  double change = 0.0;
};

struct SlewState {
  double rise_coefficient = 0.0;
  float rise = 0.0f;
  double fall_coefficient = 0.0;
  float fall = 0.0f;
  double sample_rate = 48000.0;
  double value = 0.0;
  double compensation = 0.0;
  float reset_value = 0.0f;
  SlewMode mode = SlewMode::Linear;
  std::uint8_t reset_latch = 0;

  // The rate is 48000 when not finite, then held to 1..1536000; the value
  // starts at the sanitised reset value.
  static SlewState create(double sample_rate, SlewMode mode, double rise, double fall, double reset_value) noexcept;
  // Re-sanitises; a coefficient is recomputed only when its setting changed.
  void set_rates(double rise, double fall, double reset_value) noexcept;
  // As `set_rates` in the same mode; a new mode recomputes both
  // coefficients and clears the compensation.
  void reconfigure(SlewMode mode, double rise, double fall, double reset_value) noexcept;
  SlewStep step(double target, bool reset, bool bypass, bool hold) noexcept;
  // The value jumps to the reset value; compensation and latch clear.
  void restart() noexcept;
};

namespace slew_node {

// The node kernel in its three forms: binary32 signals and controls,
// binary64 signals with binary32 controls, binary64 signals and controls.
// Six inputs, six controls and five outputs.
void process(SlewState& state, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;
void process(SlewState& state, std::span<const double> inputs, std::span<const float> controls,
             std::span<double> outputs) noexcept;
void process(SlewState& state, std::span<const double> inputs, std::span<const double> controls,
             std::span<double> outputs) noexcept;

}  // namespace slew_node

}  // namespace synth
