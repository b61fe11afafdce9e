/*
 * Holds the double-precision state of a small set of node families, told apart by a sub-kind code
 * that kFamilies maps to and from NodeType. A state is made by construct, and process, reset and
 * checkpoint copies then work on it in place, with process choosing its behaviour from the stored
 * code.
 */
#include "synth/modular/nodes/precise/wide_value.hpp"

#include "base/invariant.hpp"

namespace synth::wide_value {

std::optional<std::uint8_t> sub_kind_of(NodeType type) noexcept {
  for (const FamilyCode& family : kFamilies) {
    if (family.type == type) return family.sub_kind;
  }
  return std::nullopt;
}

std::optional<NodeType> node_type_of(std::uint8_t sub_kind) noexcept {
  for (const FamilyCode& family : kFamilies) {
    if (family.sub_kind == sub_kind) return family.type;
  }
  return std::nullopt;
}

bool family_is_built(NodeType type) noexcept { return type == NodeType::SampleHold || type == NodeType::UnitDelay; }

WideValueState construct(NodeType type) noexcept {
  if (!family_is_built(type)) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled wide value family");
  }
  return WideValueState{*sub_kind_of(type), 0.0, 0};
}

void process(WideValueState& state, std::span<const double> inputs, std::span<double> outputs) noexcept {
  switch (state.sub_kind) {
    case kSampleHold: {
      const bool high = inputs[1] >= 0.5;
      // Samples only on the rising edge, since armed remembers the last gate. Gates 0.2, 0.7, 0.9
      // with inputs 1, 2, 3 on a fresh state output 0, 2, 2.
      if (high && state.armed == 0) state.held = inputs[0];
      state.armed = high ? 1 : 0;
      outputs[0] = state.held;
      break;
    }
    case kUnitDelay: break;
    default: base::invariant_failure_abort("internal error: entered unreachable code: compiled wide value family");
  }
}

void reset(WideValueState& state) noexcept {
  // The sub-kind stays, so the state still belongs to the same family.
  state.held = 0.0;
  state.armed = 0;
}

void note_start(WideValueState& state) noexcept { (void)state; }

void copy_from_checkpoint(WideValueState& live, const WideValueState& twin) noexcept {
  // The assignment below also copies the sub-kind, so a mismatch would silently turn the live node
  // into another family.
  if (live.sub_kind != twin.sub_kind) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint wide value family");
  }
  live = twin;
}

}  // namespace synth::wide_value
