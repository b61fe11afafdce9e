/*
 * Gives node, sample and spectrum identifiers a debug text made from a type name and the number,
 * and compares parameter keys, which are equal only if node and parameter both match.
 */
#include "synth/modular/patch/identities.hpp"

#include "synth/diagnostic.hpp"

namespace synth {

std::string node_id_debug_text(NodeId id) { return diagnostic::wrapped("NodeId", std::to_string(id)); }
std::string debug_text(SampleId id) { return diagnostic::wrapped("SampleId", std::to_string(id.value)); }
std::string debug_text(SpectrumId id) { return diagnostic::wrapped("SpectrumId", std::to_string(id.value)); }

bool ParameterKey::eq(const ParameterKey& a, const ParameterKey& b) noexcept {
  return a.node == b.node && ParameterId::eq(a.parameter, b.parameter);
}

}  // namespace synth
