/*
 * Yields the value a node's control starts with, by putting an authored value through the control
 * law with the program's initial macros and the stored rate. control_value narrows the result of
 * the two-argument effective_value, which looks up the node's own parameter and passes it to the
 * three-argument overload. Indices outside the program or the node's catalogue abort.
 */
#include "synth/modular/storage/construction.hpp"

#include "base/invariant.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/modular/program/parameter_catalog.hpp"

namespace synth {

float StorageConstruction::control_value(std::size_t node, std::size_t control) const noexcept {
  return effective_value(node, control).as_f32();
}

ParameterValue StorageConstruction::effective_value(std::size_t node, std::size_t control) const noexcept {
  // Repeated in the overload below, but needed here as well because this function indexes the
  // tables first.
  if (node >= program_->nodes.size()) base::invariant_failure_abort("construction node within the program");
  const CompiledNode& row = program_->nodes[node];
  if (control >= parameter_descriptors(row.kind).size()) {
    base::invariant_failure_abort("construction control within its catalogue");
  }
  return effective_value(node, control, row.parameters.get(control));
}

// The authored value need not be the one stored in the node, so a caller can see what another
// value would lead to.
ParameterValue StorageConstruction::effective_value(std::size_t node, std::size_t control,
                                                    ParameterValue authored) const noexcept {
  if (node >= program_->nodes.size()) base::invariant_failure_abort("construction node within the program");
  const CompiledNode& row = program_->nodes[node];
  if (control >= parameter_descriptors(row.kind).size()) {
    base::invariant_failure_abort("construction control within its catalogue");
  }
  return control_law::effective_value(*program_, authored, control_law::initial_macros(*program_), rate_, node,
                                      control);
}

}  // namespace synth
