#pragma once
// The parameter catalogue of modular nodes: for each node kind (and, for
// the counted kinds, each count) the rows of its parameters in slot order.
// A node's controls, smoothers and value tables are laid out in this order.
// Constant data; nothing here allocates or locks.
#include <cstddef>
#include <optional>
#include <span>

#include "synth/modular/kinds/node_kind.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/laws/parameter.hpp"

namespace synth {

// One catalogue row is the domain its values are resolved against.
using ParameterDescriptor = ParameterDomain;

// The additive and spectral-morph nodes' controls: these fixed ones first,
// then fourteen for each partial.
inline constexpr std::size_t kAdditiveFixed = 7;
inline constexpr std::size_t kMorphFixed = 11;

struct ParameterCatalog {
  // The kind's rows in slot order; empty for a kind without parameters, an
  // unknown kind, or a counted kind whose count is out of range.
  static std::span<const ParameterDomain> for_kind(NodeKindWord kind) noexcept;
  // The slot of `id` in that table, or nothing (an indexed id whose index
  // is not below the node's count included).
  static std::optional<std::size_t> slot_of(NodeKindWord kind, ParameterId id) noexcept;
};

inline std::span<const ParameterDomain> parameter_descriptors(const NodeKind& kind) noexcept {
  return ParameterCatalog::for_kind(kind.word());
}
inline std::optional<std::size_t> parameter_slot(const NodeKind& kind, ParameterId id) noexcept {
  return ParameterCatalog::slot_of(kind.word(), id);
}

}  // namespace synth
