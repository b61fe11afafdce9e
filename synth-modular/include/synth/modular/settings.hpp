#pragma once
// Small checks of modular settings and plans: the contour envelope's
// sanitising, the control sequencer's step values, parameter identity
// equality, equal key ranges of sorted lists and the modulation plan's source
// references. Pure functions; nothing here allocates.
#include <array>
#include <cstdint>
#include <cstddef>
#include <span>

namespace synth {

struct ContourEnvelopeSettings {
  float delay_ms = 0.0f;
  float attack_ms = 5.0f;
  float hold_ms = 0.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  float attack_curvature = 0.0f;
  float decay_curvature = 0.0f;
  float release_curvature = 0.0f;

  // Non-finite values take their defaults; the rest are clamped to range.
  static ContourEnvelopeSettings sanitized(const ContourEnvelopeSettings& settings) noexcept;

  friend constexpr bool operator==(const ContourEnvelopeSettings&, const ContourEnvelopeSettings&) = default;
};

namespace controls {
// Each value 0 when not finite, else clamped to [-1000000, 1000000].
std::array<float, 3> clamp_triple(float a, float b, float c) noexcept;
}  // namespace controls

struct ParameterId {
  std::uint8_t kind = 0;
  std::uint8_t index = 0;

  // Only the indexed kinds 171..212 compare their index.
  static bool eq(ParameterId a, ParameterId b) noexcept;
};

struct KeyPair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

namespace key_range {
// Over a list sorted by (first, second): how many keys are below the key,
// and how many are at or below it. Together they give the key's equal range.
std::size_t lower(std::span<const KeyPair> sorted, KeyPair key) noexcept;
std::size_t upper(std::span<const KeyPair> sorted, KeyPair key) noexcept;
}  // namespace key_range

// One modulated control of a node and the expression that drives it.
struct ModulationTarget {
  std::uint64_t expression_index = 0;
  std::uint32_t control_index = 0;
};

namespace modulation_plan {
// False at the first target, over the lists in order, whose expression index
// is not below the number of expression sources.
bool targets_reference_sources(std::span<const std::span<const ModulationTarget>> target_lists,
                               std::uint64_t expression_sources) noexcept;
}  // namespace modulation_plan

}  // namespace synth
