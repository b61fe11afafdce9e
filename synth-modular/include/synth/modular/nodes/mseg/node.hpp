#pragma once
// The function generator node: one multi-segment function engine per voice,
// driven by gate, trigger, reset and pause inputs and re-reading its
// settings and segments from its controls every sample. The binary32 node
// runs `MsegEngine` in the binary32 dispatch; the binary64 node runs
// `MsegEngine64` on binary64 controls in the wide dispatch only.
//
// Controls (10 + 3n): 0 initial value, 1 time multiplier, 2 loop mode,
// 3 first loop, 4 last loop, 5 hold after segment, 6 release segment,
// 7 restart level, 8 gain, 9 offset, then per segment duration (ms),
// target and curvature. Inputs: 0 gate, 1 trigger, 2 reset, 3 pause,
// 4 time-multiplier offset. Outputs: 0 gain x level + offset, 1 level,
// 2 progress, 3 segment counted from 1, 4 active, 5 segment end, 6 loop
// jump, 7 finished, 8 stalled.
#include <cstdint>
#include <span>

#include "synth/envelope/mseg/engine.hpp"

namespace synth {

struct FunctionGeneratorState {
  MsegEngine engine;
};

struct NativeFunctionState {
  MsegEngine64 engine;
};

namespace mseg_node {

// Settings from the controls (at least 8) with `time_offset` added to the
// multiplier; small integers are clamped to 0..255 and truncated (NaN 0).
MsegSettings settings_from(std::span<const float> controls, float time_offset) noexcept;
MsegSettings64 settings_from(std::span<const double> controls, double time_offset) noexcept;

// The engine for `count` segments (1..64) from the controls (10 + 3 x count).
FunctionGeneratorState construct(float rate, MsegMode mode, std::size_t count, std::span<const float> controls) noexcept;
NativeFunctionState construct(float rate, MsegMode mode, std::size_t count, std::span<const double> controls) noexcept;

// One sample: refresh from the controls and input 4, step on inputs 0..3,
// write the nine outputs.
void process(FunctionGeneratorState& state, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;
void process(NativeFunctionState& state, std::span<const double> inputs, std::span<const double> controls,
             std::span<double> outputs) noexcept;

// The automatic note start (neither gate nor trigger cabled): refresh with
// offset 0, raise the gate flag, start the first segment.
void note_start(FunctionGeneratorState& state, std::span<const float> controls) noexcept;
void note_start(NativeFunctionState& state, std::span<const double> controls) noexcept;

// The voice reset: refresh with offset 0, then back at the initial value,
// idle, with every latch clear.
void reset(FunctionGeneratorState& state, std::span<const float> controls) noexcept;
void reset(NativeFunctionState& state, std::span<const double> controls) noexcept;

// Twin copies; both must have the same segment count.
void copy_from_checkpoint(FunctionGeneratorState& live, const FunctionGeneratorState& twin);
void copy_from_checkpoint(NativeFunctionState& live, const NativeFunctionState& twin);

}  // namespace mseg_node

}  // namespace synth
