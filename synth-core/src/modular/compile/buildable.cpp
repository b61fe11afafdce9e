#include "modular/compile/buildable.hpp"

#include <utility>

#include "synth/modular/nodes/adapters/sample.hpp"
#include "synth/modular/storage/node_plan.hpp"

namespace synth::patch_compile {

std::optional<std::size_t> first_unbuildable_node(const CompiledPatch& program, double internal_rate) noexcept {
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    if (!compile_node_plan(program, i, internal_rate)) return i;
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<const PreparedPatchSample>, std::string> prepare_sample(const PatchSample& sample) {
  auto prepared = prepare_patch_sample(sample);
  if (!prepared) return std::unexpected(prepared.error().reason);
  return std::make_shared<const PreparedPatchSample>(std::move(*prepared));
}

}  // namespace synth::patch_compile
