#pragma once
// The step sequencer's clock: up to 32 steps of pitch offsets walked at an
// internal rate or on the rising edges of a clock input, with a gate.
//
// Controls: 0 internal rate (Hz), 1 steps, 2 gate fraction, 3.. the step
// offsets. Inputs: 0 clock, 1 run. Outputs: 0 the step's offset, 1 gate.
#include <cstdint>
#include <span>
#include <utility>

namespace synth {

struct StepClockState {
  // The sum of the rate over samples, with its compensation term.
  double phase = 0.0;
  double compensation = 0.0;
  std::uint64_t index = 0;
  std::uint8_t previous_clock = 0;
  std::uint8_t armed = 0;
};

namespace step_clock {

// One sample: (value, gate). `clock_input` says whether input 0 is cabled.
std::pair<float, float> process(StepClockState& state, std::span<const float> inputs, std::span<const float> controls,
                                bool clock_input, float sample_rate) noexcept;

// Note start and voice reset: back to step 0 with the clock cleared.
void reset(StepClockState& state) noexcept;

void copy_from_checkpoint(StepClockState& live, const StepClockState& twin) noexcept;

}  // namespace step_clock

}  // namespace synth
