#pragma once
// The envelope node: a four-stage ADSR under the patch's envelope law,
// following its gate input; controls attack, decay, sustain, release and
// level.
#include <array>
#include <span>

#include "synth/modular/laws/envelope.hpp"

namespace synth {

struct EnvelopeNodeState {
  VoiceEnvelope envelope;
  // The settings last applied, compared bit for bit.
  std::array<float, 4> applied{};
  bool gate = false;

  // Needs five controls.
  static EnvelopeNodeState create(float rate, std::span<const float> controls, AccuracyLaw law) noexcept;
};

namespace envelope_node {
// One sample. With `overlay` (controls that move while it runs) changed
// settings are applied first; without, those of construction stay.
float kernel(EnvelopeNodeState& state, float gate, std::span<const float> controls, bool overlay) noexcept;
}  // namespace envelope_node

}  // namespace synth
