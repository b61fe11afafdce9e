#pragma once
// The control sequencer node: up to 32 steps of three row values, each with
// its own duration multiplier, gate fraction and mode (normal, skip, stop),
// played on an internal rate or an external clock, forward, backward or
// back and forth, once or looping; reset, stopped, resumed, jumped to by a
// step trigger or driven by an index.
//
// Controls: 0 internal rate, 1 active steps, 2 reset step, 3 direction,
// 4 threshold, 5 hysteresis, 6 reset on note, 7 traversal, 8..10 row
// gains, 11..13 row offsets, then per step s: 14 + 6s..16 + 6s the rows,
// 17 + 6s multiplier, 18 + 6s gate fraction, 19 + 6s mode. Inputs: 0
// clock, 1 reset, 2 run, 3 index, 4 rate offset (Hz), 5 play, 6 stop, 7 + s
// the trigger of step s. Outputs: 0..2 rows, 3 step, 4 gate, 5 entered, 6
// wrapped, 7 stopped, 8 progress, 9 finished, 10 + s one-hot step gates.
#include <array>
#include <cstdint>
#include <span>

#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

inline constexpr std::uint32_t kSequenceStepsMax = 32;

enum class SequenceStepMode : std::uint8_t { Normal = 0, Skip = 1, Stop = 2 };

struct SequenceStep {
  std::array<float, 3> values{};
  float multiplier = 1.0f;
  float gate = 0.5f;
  SequenceStepMode mode = SequenceStepMode::Normal;
};

// 0 playing, 1 stopped by the stop input, 2 halted on a stop step,
// 3 finished, 4 nothing playable.
enum class SequenceRunState : std::uint8_t { Playing = 0, Stopped = 1, Halted = 2, Finished = 3, Unplayable = 4 };

struct SequencerCore {
  double sample_rate = 48000.0;
  double duration = 48000.0;
  double phase = 0.0;
  double compensation = 0.0;
  float rate = 4.0f;
  float threshold = 0.5f;
  float hysteresis = 0.0f;
  std::uint8_t active = 1;
  std::uint8_t reset_step = 0;
  std::uint8_t direction = 0;
  std::uint8_t loop = 1;
  SequenceRunState run_state = SequenceRunState::Playing;
  SequenceStepMode entered_mode = SequenceStepMode::Normal;
  std::uint8_t clock_latch = 0;
  std::uint8_t reset_latch = 0;
  std::uint8_t play_latch = 0;
  std::uint8_t stop_latch = 0;
  std::array<std::uint8_t, kSequenceStepsMax> step_latch{};
  std::uint8_t ascending = 1;
  std::uint8_t step = 0;
  std::uint8_t count = 1;
  std::uint8_t entered = 0;
  std::uint8_t playing = 1;
  std::uint8_t entered_trigger = 0;
  std::uint8_t wrapped_trigger = 0;
  std::uint8_t finished_trigger = 0;
};

struct ControlSequencerState {
  std::array<SequenceStep, kSequenceStepsMax> steps{};
  // The compiled step count (1..32).
  std::uint8_t steps_stored = 1;
  SequencerCore core;
  bool clock_connected = false;
  bool reset_connected = false;
  bool index_connected = false;
  bool play_connected = false;
  bool stop_connected = false;
  std::array<std::uint8_t, kSequenceStepsMax> trigger_connected{};
};

namespace control_sequence {

// The construction state from the controls (at least 14) at `rate`; a
// count above 32 stops the program.
ControlSequencerState create(double rate, std::uint8_t steps, std::span<const float> controls,
                             std::span<const CompiledPort> ports) noexcept;
// One sample (inputs 7 + n, controls 14 + 6n, outputs 10 + n).
void process(ControlSequencerState& state, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;
// The voice reset, and a note start with "Reset on note": the settings
// re-read and the core back to its construction state.
void restart(ControlSequencerState& state, std::span<const float> controls) noexcept;
void copy_from_checkpoint(ControlSequencerState& live, const ControlSequencerState& twin) noexcept;

}  // namespace control_sequence

}  // namespace synth
