#pragma once
// Whether every node of a compiled program has a storage plan a voice can
// build. Kept apart from the patch records, whose names clash with the
// node states'.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "synth/modular/program/compiled_patch.hpp"

namespace synth::patch_compile {

// The first node without a plan at the rate, or nothing.
std::optional<std::size_t> first_unbuildable_node(const CompiledPatch& program, double internal_rate) noexcept;

// A checked patch sample with its reading levels, or why it has none.
std::expected<std::shared_ptr<const PreparedPatchSample>, std::string> prepare_sample(const PatchSample& sample);

}  // namespace synth::patch_compile
