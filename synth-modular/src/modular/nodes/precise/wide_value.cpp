/*
 * Runs the node families that carry double values, dispatching on a one-byte family code held in
 * the state. construct translates the node type into that code, and processing, reset, note start
 * and checkpoint copy then branch on it. The plain sample-and-hold lives in two scalars of the
 * state, the hold bank is a separately allocated object, and the sequential switch is embedded.
 * Controls may arrive as float or double.
 */
#include "synth/modular/nodes/precise/wide_value.hpp"

#include "base/invariant.hpp"

namespace synth::wide_value {

std::optional<std::uint8_t> sub_kind_of(NodeType type) noexcept {
  // The family table drives both directions of the mapping; a type without an entry yields
  // nullopt, which family_is_built reports as false.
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

bool family_is_built(NodeType type) noexcept {
  return sub_kind_of(type).has_value();
}

namespace {

void restart_switch(SequentialSwitchNode& node, std::span<const float> controls,
                    std::span<const double> wide_controls) noexcept {
  // Double controls win whenever present. An empty wide span selects the float controls, which
  // must then hold at least five values.
  if (!wide_controls.empty()) {
    switch_node::restart(node, wide_controls);
  } else {
    if (controls.size() < 5) {
      base::invariant_failure_abort("assertion failed: node controls cover its construction");
    }
    switch_node::restart(node, controls);
  }
}

}  // namespace

WideValueState construct(NodeType type, std::uint8_t count, std::span<const CompiledPort> ports,
                         std::span<const float> controls, std::span<const double> wide_controls) {
  // Must precede the dereference of the optional just below.
  if (!family_is_built(type)) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled wide value family");
  }
  WideValueState state{*sub_kind_of(type), 0.0, 0, nullptr, {}};
  // No other family gets a bank, so bank_of may be called only after testing the family code.
  if (type == NodeType::SampleHoldBank) {
    state.bank = std::make_unique<WideHoldBankNode>(sample_hold_bank_node::create_wide(count, ports));
  }
  if (type == NodeType::SequentialSwitch) {
    // A port counts as connected when it exists and has a cable; the size tests make a short port
    // list read as unconnected. The flags are set before the restart that follows.
    state.sequence.clock_connected = ports.size() > 0 && ports[0].cable_count != 0;
    state.sequence.reset_connected = ports.size() > 1 && ports[1].cable_count != 0;
    state.sequence.index_connected = ports.size() > 3 && ports[3].cable_count != 0;
    restart_switch(state.sequence, controls, wide_controls);
  }
  return state;
}

namespace {

WideHoldBankNode& bank_of(WideValueState& state) noexcept {
  if (state.bank == nullptr) {
    base::invariant_failure_abort("internal error: entered unreachable code: constructed wide hold bank");
  }
  return *state.bank;
}

template <typename C>
void process_with(WideValueState& state, std::span<const double> inputs, std::span<const C> controls,
                  std::span<double> outputs) noexcept {
  if (state.sub_kind == kSampleHoldBank) {
    sample_hold_bank_node::process(bank_of(state), inputs, controls, outputs);
    return;
  }
  if (state.sub_kind == kSequentialSwitch) {
    switch_node::process(state.sequence, inputs, controls, outputs);
    return;
  }
  // The remaining families need no controls. Three arguments select the overload without controls,
  // not the two that call this template, so there is no recursion.
  process(state, inputs, outputs);
}

}  // namespace

void process(WideValueState& state, std::span<const double> inputs, std::span<const double> controls,
             std::span<double> outputs) noexcept {
  process_with(state, inputs, controls, outputs);
}

void process(WideValueState& state, std::span<const double> inputs, std::span<const float> controls,
             std::span<double> outputs) noexcept {
  process_with(state, inputs, controls, outputs);
}

void process(WideValueState& state, std::span<const double> inputs, std::span<double> outputs) noexcept {
  switch (state.sub_kind) {
    case kSampleHold: {
      const bool high = inputs[1] >= 0.5;
      // Captures only on the rise through 0.5, since armed remembers that the trigger was already
      // high. From rest, triggers 0.2, 0.7, 0.9 with inputs 1, 2, 3 output 0, 2, 2.
      if (high && state.armed == 0) state.held = inputs[0];
      state.armed = high ? 1 : 0;
      outputs[0] = state.held;
      break;
    }
    // A unit delay is accepted but nothing is written to outputs here.
    case kUnitDelay: break;
    default: base::invariant_failure_abort("internal error: entered unreachable code: compiled wide value family");
  }
}

void reset(WideValueState& state, std::span<const float> controls, std::span<const double> wide_controls) noexcept {
  state.held = 0.0;
  state.armed = 0;
  if (state.sub_kind == kSampleHoldBank) sample_hold_bank_node::clear(bank_of(state));
  if (state.sub_kind == kSequentialSwitch) restart_switch(state.sequence, controls, wide_controls);
}

void note_start(WideValueState& state, bool reset_on_note, std::span<const float> controls,
                std::span<const double> wide_controls) noexcept {
  // Without the flag a note changes nothing. With it only the bank and the switch restart; held
  // and armed are kept, so a plain sample-and-hold carries its value into the new note, unlike in
  // reset.
  if (!reset_on_note) return;
  if (state.sub_kind == kSampleHoldBank) sample_hold_bank_node::clear(bank_of(state));
  if (state.sub_kind == kSequentialSwitch) restart_switch(state.sequence, controls, wide_controls);
}

void copy_from_checkpoint(WideValueState& live, const WideValueState& twin) noexcept {
  // Checked first because the bank copy below assumes that both states own a bank.
  if (live.sub_kind != twin.sub_kind) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint wide value family");
  }
  live.held = twin.held;
  live.armed = twin.armed;
  switch_node::copy_from_checkpoint(live.sequence, twin.sequence);
  if (live.sub_kind == kSampleHoldBank) {
    // The cast is there because bank_of takes a mutable reference; twin is passed as the source of
    // the copy.
    sample_hold_bank_node::copy_from_checkpoint(bank_of(live), bank_of(const_cast<WideValueState&>(twin)));
  }
}

}  // namespace synth::wide_value
