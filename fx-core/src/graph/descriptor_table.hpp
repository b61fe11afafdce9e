#pragma once
#include <cstddef>
#include <span>

#include "fx/graph/descriptors.hpp"

namespace fx::detail {

struct DescriptorRange {
  std::size_t first;
  std::size_t count;
};

// The tabled descriptors of a kind, before the payload rules (the echo's
// delay domain, the equalizer's pass modes) are applied.
std::span<const ParameterDescriptor> kind_descriptor_rows(EffectKind kind) noexcept;

} // namespace fx::detail
