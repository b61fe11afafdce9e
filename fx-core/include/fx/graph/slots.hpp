#pragma once
// The live parameters of a node: one slot per descriptor, in descriptor
// order. Reading a slot through `next_parameter_value` advances its smoother
// by one sample, so each slot is read once per sample.
#include <array>
#include <cstddef>
#include <span>

#include "fx/graph/descriptors.hpp"
#include "fx/smoother.hpp"

namespace fx {

struct EffectParameterSlot {
  OnePoleSmoother smoother;
  // The value the document gave: the smoother's start.
  double document_value = 0.0;
  double smoothing_ms = 0.0;
  // Bound to the runtime's sample rate.
  ParameterDescriptor descriptor;

  static EffectParameterSlot make(double document_value, double smoothing_ms, const ParameterDescriptor& bound,
                                  double sample_rate) noexcept {
    return {OnePoleSmoother::make(document_value, smoothing_ms, sample_rate), document_value, smoothing_ms, bound};
  }
};

// Advances slot `index` by one sample and returns its new current value. An
// index beyond the slots ends the program.
double next_parameter_value(std::span<EffectParameterSlot> slots, std::size_t index) noexcept;

// `next_parameter_value` of slots 0 to N-1, in order.
template <std::size_t N>
std::array<double, N> gather_parameters(std::span<EffectParameterSlot> slots) noexcept {
  std::array<double, N> values;
  for (std::size_t i = 0; i < N; ++i) values[i] = next_parameter_value(slots, i);
  return values;
}

// The target (not the smoothed value) of the first slot with `key`, 0 when
// no slot has it. Does not advance anything.
double parameter_target(std::span<const EffectParameterSlot> slots, EffectParameterKey key) noexcept;

} // namespace fx
