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

// The stage machine under a gate, shared with the per-partial envelopes.
// `settings` holds at least ten values: the nine stage settings and the
// level reset switch; `latch` is the gate seen last.
// Applies changed settings, follows the gate, steps once; the new level.
double step(ContourStages& stages, bool& latch, float gate, std::span<const float> settings,
            bool controls_changed) noexcept;
// A rising gate now: settings applied when they changed, the level zeroed
// by the reset switch, the delay stage begun, the latch set.
void open(ContourStages& stages, bool& latch, std::span<const float> settings) noexcept;
}  // namespace contour_envelope

}  // namespace synth
