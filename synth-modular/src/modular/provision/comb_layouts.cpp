// Kept apart from the resource plan: the instrument parameters come with the
// patch document, whose names the voice runtime's headers also use.
#include "base/invariant.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

void plan_comb_layouts(const CompiledPatch& program, double internal_rate, std::span<std::optional<CombLayout>> out) {
  if (out.size() > program.nodes.size()) base::invariant_failure_abort("comb layout per node");
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = comb_layout_for(program.nodes[i].kind, internal_rate);
}

}  // namespace synth
