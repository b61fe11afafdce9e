/*
 * Compiles a plan for each node in index order and stops at the first that yields none at this
 * rate.
 */
#include "modular/compile/buildable.hpp"

#include "synth/modular/storage/node_plan.hpp"

namespace synth::patch_compile {

std::optional<std::size_t> first_unbuildable_node(const CompiledPatch& program, double internal_rate) noexcept {
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    if (!compile_node_plan(program, i, internal_rate)) return i;
  }
  return std::nullopt;
}

}  // namespace synth::patch_compile
