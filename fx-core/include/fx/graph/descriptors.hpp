#pragma once
// Parameter descriptors: the label, unit, domain, default and smoothing time
// of every parameter of every node kind, and the rules that fit a descriptor
// to a sample rate and resolve authored and live values against it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "fx/graph/error.hpp"
#include "fx/node/kinds.hpp"

namespace fx {

struct ParameterDescriptor {
  std::string_view label;
  std::string_view unit;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double smoothing_ms = 0.0;
  EffectParameterKey key = EffectParameterKey::level;
  bool integer = false;

  // The packed identity: the key in the low byte, bit 8 set for an
  // integer-stepped parameter.
  constexpr std::uint64_t identity() const noexcept {
    return static_cast<std::uint64_t>(key) | (integer ? std::uint64_t{1} << 8 : 0);
  }

  friend constexpr bool operator==(const ParameterDescriptor&, const ParameterDescriptor&) = default;
};

struct ResolvedParameter {
  double min = 0.0;
  double max = 0.0;
  double input = 0.0;
  double value = 0.0;
  std::uint32_t node_id = 0;
  EffectParameterKey key = EffectParameterKey::level;
  ParameterDescriptor descriptor;
  float sample_rate = 0.0f;
};

struct RuntimeParameter {
  double value = 0.0;
  double smoothing_ms = 0.0;
  ParameterDescriptor descriptor;
};

struct EffectNode;

// The descriptors of a kind with its payload, in table order. Empty for
// `input` and for a number from kEffectKindCount on.
std::vector<ParameterDescriptor> node_parameter_descriptors(EffectNodeKind kind);

// The number of descriptors `node_parameter_descriptors` gives for a kind,
// without building the list.
std::size_t node_parameter_count(EffectNodeKind kind) noexcept;

// True when the rate is finite and within 8000 to 384000 Hz.
bool effect_sample_rate_is_valid(float sample_rate) noexcept;

std::expected<ParameterDescriptor, EffectGraphError> bind_descriptor_to_rate(const ParameterDescriptor& descriptor,
                                                                             float sample_rate);

std::expected<ResolvedParameter, EffectGraphError> resolve_parameter_value(const ParameterDescriptor& descriptor,
                                                                           std::uint32_t node_id,
                                                                           EffectParameterKey key, double value,
                                                                           float sample_rate);

// Fits a live control value to a bound descriptor: none for a non-finite
// value, else clamped and, for an integer parameter, rounded half away from
// zero. A descriptor with min > max or a NaN bound ends the program.
std::optional<double> resolve_control_value(const ParameterDescriptor& bound, double value) noexcept;

std::expected<std::vector<RuntimeParameter>, EffectGraphError> runtime_parameters(
    const EffectNode& node, const std::vector<ParameterDescriptor>& descriptors, float sample_rate);

} // namespace fx
