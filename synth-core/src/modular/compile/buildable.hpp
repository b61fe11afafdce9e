#pragma once
// Whether every node of a compiled program has a storage plan a voice can
// build. Kept apart from the patch records, whose names clash with the
// node states'.
#include <cstddef>
#include <optional>

#include "synth/modular/program/compiled_patch.hpp"

namespace synth::patch_compile {

// The first node without a plan at the rate, or nothing.
std::optional<std::size_t> first_unbuildable_node(const CompiledPatch& program, double internal_rate) noexcept;

}  // namespace synth::patch_compile
