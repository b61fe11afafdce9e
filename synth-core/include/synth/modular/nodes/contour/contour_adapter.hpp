#pragma once
// The contour envelope node: a gate input driving the contour stage
// machine, with its eleven controls (nine stage settings, the level reset
// switch and the output level).
#include <span>

#include "synth/modular/nodes/contour/stages.hpp"

namespace synth {

struct ContourNodeState {
  ContourStages stages;
  bool gate = false;

  // Rate held to 8000..1536000 (48000 when not finite); settings from
  // controls 0..8; idle at level 0.
  static ContourNodeState create(float rate, std::span<const float> controls) noexcept;
};

namespace contour_envelope {
// One sample: applies changed controls, follows the gate, steps the stage
// machine and answers level x "Contour level". Needs eleven controls.
float kernel(ContourNodeState& state, float gate, std::span<const float> controls, bool controls_changed) noexcept;
// The note start of a patch whose gate input is unconnected: a rising gate.
void note_start(ContourNodeState& state, std::span<const float> controls) noexcept;
}  // namespace contour_envelope

}  // namespace synth
