/*
 * Holds the patch builder, the per-node parameter storage it fills, and the text for patch errors.
 * Builder calls append to one patch and depend on order: parameter() applies to the latest node
 * and route() to the latest macro. Precision settings are read at the moment a value or node is
 * added, so precision() has to come first. Values arrive as double and are narrowed to float where
 * the chosen precision is not Binary64.
 */
#include "synth/modular/patch/patch.hpp"

#include "base/float_text.hpp"
#include "base/invariant.hpp"
#include "base/overloaded.hpp"

namespace synth {

// The precision field decides which of the two vectors is in use; size, id_at and add all branch
// on it the same way. Changing it after values were added would make those values invisible here.
std::size_t NodeParameters::size() const noexcept {
  return precision == ValuePrecision::Binary64 ? binary64.size() : binary32.size();
}

// The index is not checked and must be below size().
ParameterId NodeParameters::id_at(std::size_t index) const noexcept {
  return precision == ValuePrecision::Binary64 ? binary64[index].id : binary32[index].id;
}

void NodeParameters::add(ParameterId id, double value) {
  if (precision == ValuePrecision::Binary64) {
    binary64.push_back({id, value});
  } else {
    binary32.push_back({id, static_cast<float>(value)});
  }
}

// ---- Builder ----

PatchBuilder::PatchBuilder(std::uint32_t schema_version) { patch_.schema_version = schema_version; }

// Call this before adding nodes, cables, modulations, macros or routes. Later calls do not convert
// what is already stored.
PatchBuilder& PatchBuilder::precision(PrecisionLaw signals, PrecisionLaw parameters, PrecisionLaw targets,
                                      PrecisionLaw mappings, ControlPrecision control) {
  patch_.signal_precision = signals;
  patch_.parameter_precision = parameters;
  patch_.target_precision = targets;
  patch_.mapping_precision = mappings;
  patch_.control_precision = control;
  return *this;
}

// The storage precision of the node's parameters is fixed here. Ids are not checked for
// duplicates, so a repeated id adds a second node.
PatchBuilder& PatchBuilder::node(NodeId id, NodeKind kind) {
  PatchNode node;
  node.id = id;
  node.kind = kind;
  node.parameters = NodeParameters::of(value_precision(patch_.target_precision));
  patch_.nodes.push_back(std::move(node));
  return *this;
}

// The reference points into the nodes vector, so it must not be kept across a call to node(),
// which may reallocate.
PatchNode& PatchBuilder::last_node() {
  if (patch_.nodes.empty()) base::invariant_failure("patch builder: a node before its parameters");
  return patch_.nodes.back();
}

PatchBuilder& PatchBuilder::parameter(ParameterId id, double value) {
  last_node().parameters.add(id, value);
  return *this;
}

// Any law other than Binary64 rounds to float, so 0.1 is stored as roughly 0.100000001.
MappingValue PatchBuilder::mapping_value(double value) const noexcept {
  if (patch_.mapping_precision == PrecisionLaw::Binary64) return MappingValue::binary64(value);
  return MappingValue::binary32(static_cast<float>(value));
}

PatchBuilder& PatchBuilder::cable(NodePort from, NodePort to, double scale, double offset) {
  patch_.cables.push_back({from, to, mapping_value(scale), mapping_value(offset)});
  return *this;
}

PatchBuilder& PatchBuilder::modulation(NodePort from, ParameterKey target, double scale, double offset) {
  patch_.modulations.push_back({from, target, mapping_value(scale), mapping_value(offset)});
  return *this;
}

PatchBuilder& PatchBuilder::macro(std::uint32_t id, double value) {
  Macro macro;
  macro.id = id;
  macro.value = mapping_value(value);
  patch_.macros.push_back(std::move(macro));
  return *this;
}

PatchBuilder& PatchBuilder::route(ParameterKey target, double depth) {
  // A route has no macro id of its own and belongs to the latest macro, so one must exist.
  if (patch_.macros.empty()) base::invariant_failure("patch builder: a macro before its routes");
  patch_.macros.back().routes.push_back({target, mapping_value(depth)});
  return *this;
}

// A later call replaces the earlier choice, and the id is not looked up among the nodes.
PatchBuilder& PatchBuilder::output(NodeId id) {
  patch_.output = id;
  return *this;
}

// ---- Errors ----

const std::string* ModularPatchError::invalid_patch_message() const noexcept {
  // The returned pointer borrows from this error and must not outlive it; any other kind of error
  // gives null.
  const auto* invalid = std::get_if<InvalidPatch>(&kind);
  return invalid != nullptr ? &invalid->message : nullptr;
}

std::string display_text(const ModularPatchError& error) {
  // Each alternative of kind needs a matching lambda, so adding one that none accepts fails to
  // compile.
  return std::visit(
      base::Overloaded{
          [](const AdmissionError& e) { return std::string(display_text(e)); },
          [](const ModularPatchError::InvalidPatch& e) { return "invalid modular patch: " + e.message; },
          [](const ModularPatchError::InvalidParameter& e) {
            return "invalid parameter " + debug_text(e.key) + ": " + base::float_text(e.value);
          },
          [](const ModularPatchError::InvalidParameterBinary64& e) {
            return "invalid parameter " + debug_text(e.key) + ": " + base::float_text(e.value);
          },
          [](PatchJsonError e) { return "modular patch JSON: " + std::string(display_text(e)); },
          [](const ModularPatchError::InvalidTuning& e) { return "invalid tuning: " + e.message; },
          [](const SpectralFrameError& e) { return display_text(e); },
          [](const ModularPatchError::InvalidSampledSource& e) { return "invalid sampled source: " + e.message; },
          [](const SourceTransportError& e) { return display_text(e); },
      },
      error.kind);
}

}  // namespace synth
