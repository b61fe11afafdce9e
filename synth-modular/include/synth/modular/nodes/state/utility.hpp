#pragma once
// The utility node family: `performance`, `mixer`, `vca`, `math`,
// `constant` and `output` share one node-state variant and one kernel. Only
// the VCA keeps state (its curve) and the math node its operation.
#include <cstdint>
#include <optional>
#include <span>

#include "synth/modular/kinds/node_kind.hpp"
#include "synth/modular/program/voice_frame.hpp"

namespace synth {

enum class UtilityKind : std::uint8_t { Performance = 0, Mixer = 1, Vca = 2, Math = 3, Constant = 4, Output = 5 };

struct UtilityState {
  UtilityKind kind = UtilityKind::Mixer;
  MathOperation operation = MathOperation::Add;
  // VCA: e^k - 1 for the curve amount k (0 when k = 0), and k in [0, 8].
  double curve_factor = 0.0;
  float curve_amount = 0.0f;
};

namespace utility_node {
// The family member of a node type, or nothing for another type.
std::optional<UtilityKind> kind_of(NodeType type) noexcept;

// A VCA takes its curve from control 2 (a non-finite one starts linear).
// Another node type stops the program.
UtilityState construct(NodeType type, MathOperation operation, std::span<const float> controls) noexcept;

// The VCA curve rule for control value `k`; answers whether it changed.
bool set_curve(UtilityState& state, float k) noexcept;

// One sample. The dispatcher has zeroed the outputs and sanitises them after.
void process(UtilityState& state, std::span<const float> inputs, std::span<const float> controls,
             const VoiceFrame& frame, std::span<float> outputs) noexcept;
// The binary64 forms, with binary32 or binary64 controls.
void process_wide(UtilityState& state, std::span<const double> inputs, std::span<const float> controls,
                  const WideVoiceFrame& frame, std::span<double> outputs) noexcept;
void process_wide(UtilityState& state, std::span<const double> inputs, std::span<const double> controls,
                  const WideVoiceFrame& frame, std::span<double> outputs) noexcept;

// Restores the twin's curve and operation; the family member must agree.
void copy_from_checkpoint(UtilityState& live, const UtilityState& twin) noexcept;
}  // namespace utility_node

}  // namespace synth
