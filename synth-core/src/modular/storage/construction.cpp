/*
 * Works out the effective value of one node control: the stored parameter is clamped to its
 * catalogue domain, the macro routes aimed at that control are added, and the sum is clamped
 * again.
 */
#include "synth/modular/storage/construction.hpp"

#include "base/invariant.hpp"
#include "synth/modular/program/parameter_catalog.hpp"

namespace synth {

float StorageConstruction::control_value(std::size_t node, std::size_t control) const noexcept {
  if (node >= program_->nodes.size()) base::invariant_failure_abort("construction node within the program");
  const CompiledNode& row = program_->nodes[node];
  const auto catalogue = parameter_descriptors(row.kind);
  // The catalogue depends on the node's kind, so a control index that is valid for one kind can
  // abort for another.
  if (control >= catalogue.size()) base::invariant_failure_abort("construction control within its catalogue");
  const ParameterDomain& domain = catalogue[control];
  const ParameterValue resolved = domain.clamp_checked(row.parameters.get(control), rate_);
  // The macro contributions can leave the range; the result is held to it
  // again, as every later write of the control is.
  const ParameterValue effective = domain.clamp_checked(apply_macro_mappings(node, control, resolved), rate_);
  return effective.as_f32();
}

ParameterValue StorageConstruction::apply_macro_mappings(std::size_t node, std::size_t control,
                                                         ParameterValue value) const noexcept {
  for (const CompiledMacroRoute& route : program_->macro_routes) {
    if (route.node_index != node || route.control != control) continue;
    const MappingValue macro = program_->macro_values[route.macro];
    // Contributions add up route by route, so 0.5 with two routes of depth 0.2 and macro 1 becomes
    // 0.9; outside the binary64 case the operands are narrowed to float first.
    if (value.is_binary64()) {
      value.value += route.depth.value * macro.value;
    } else {
      value = ParameterValue::binary32(value.as_f32() + route.depth.as_f32() * macro.as_f32());
    }
  }
  return value;
}

}  // namespace synth
