/*
 * Turns a compiled patch into the storage plan for one voice: a plan and optional modulation
 * layout per node, the sizes of the shared buffers, and totals of bytes and allocations. One pass
 * over the nodes collects their plans and the widest port counts, then the buffers are sized from
 * those. Finally the totals are recast so that the control and smoother arrays count as a single
 * block. A failing step returns a NodeStorageError instead of a partial plan.
 */
#include "synth/modular/storage/voice.hpp"

#include "synth/modular/storage/node_block.hpp"

#include <algorithm>

#include "base/invariant.hpp"

namespace synth {

namespace {

using dsp::StorageSize;

}  // namespace

const NodePlan& VoiceStoragePlan::node_row(std::size_t n) const noexcept {
  if (n >= kMaximumNodes || n >= nodes.size()) base::invariant_failure_abort("compiled node storage row");
  return nodes[n];
}

// Entry i of both nodes and modulation belongs to program.nodes[i]. A non-empty program must have
// an output_node that is a valid index, since it is used below without a check.
std::expected<VoiceStoragePlan, NodeStorageError> VoiceStoragePlan::build(const CompiledPatch& program,
                                                                          double internal_rate) {
  VoiceStoragePlan plan;
  plan.nodes.reserve(program.nodes.size());
  plan.modulation.reserve(program.nodes.size());
  std::uint32_t widest_inputs = 0;
  std::uint32_t widest_outputs = 0;
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    auto node = compile_node_plan(program, i, internal_rate);
    if (!node) return std::unexpected(node.error());
    // A voice copies the node's authored values under this plan.
    if (parameter_storage::layout_mismatch(*node, program.nodes[i].parameters)) {
      return std::unexpected(NodeStorageError::InvalidShape);
    }
    auto sum = plan.nodes_total.checked_add(node->storage.total);
    if (!sum) return std::unexpected(sum.error());
    plan.nodes_total = *sum;
    plan.nodes.push_back(*node);

    const CompiledNode& row = program.nodes[i];
    // Input scratch is sized for the widest node rather than the sum: input counts of 2, 5 and 3
    // need 5 slots.
    widest_inputs = std::max(widest_inputs, row.input_count);
    widest_outputs = std::max(widest_outputs, row.output_count);
    const ModulationPlan& modulation = row.modulation;
    if (modulation.target_count() == 0) {
      // The empty entry keeps the modulation list aligned with the node list.
      plan.modulation.push_back(std::nullopt);
    } else {
      const std::size_t targets = modulation.target_count();
      // The expression count is recorded only when it is smaller than the target count. Three
      // expressions for eight targets record 3; eight for eight record 0.
      const std::size_t expressions = modulation.expressions.size();
      plan.modulation.push_back(ModulationLayout{static_cast<std::uint32_t>(targets),
                                                 program.precision.parameters == ValuePrecision::Binary64,
                                                 modulation.double_double,
                                                 static_cast<std::uint32_t>(expressions < targets ? expressions : 0)});
    }
  }

  plan.signal_storage = program.signal_count;
  plan.input_scratch = widest_inputs;
  plan.port_carry = PortCarry::slots_of(program);
  if (program.transport) {
    plan.timed = true;
    plan.timing = TimingPlan{program.transport->history_length, program.transport->capacity};
  }
  // An empty program has no output node to look up, so its output keeps the default. Otherwise the
  // output is two adjacent signal offsets, such as 6 and 7.
  if (!program.nodes.empty()) {
    const CompiledNode& out = program.nodes[program.output_node];
    plan.output = {program.output_node, out.output_offset, out.output_offset + 1};
  }
  if (program.precision.signals == ValuePrecision::Binary64) {
    plan.wide = WidePlan{program.signal_count, widest_inputs, widest_inputs, widest_outputs};
  }

  // These arrays are counted with 4-byte elements for either signal precision; a binary64 patch
  // adds its 8-byte arrays on top of them.
  auto signals = array_storage(plan.signal_storage, 4);
  auto scratch = array_storage(plan.input_scratch, 4);
  auto history = array_storage(plan.timing ? plan.timing->history_length : 0, 4);
  StorageSize wide{};
  if (plan.wide) {
    auto wide_signals = array_storage(plan.wide->signal_count, 8);
    auto wide_inputs = array_storage(plan.wide->input_scratch, 8);
    auto fallback_in = array_storage(plan.wide->fallback_inputs, 4);
    auto fallback_out = array_storage(plan.wide->fallback_outputs, 4);
    if (!wide_signals || !wide_inputs || !fallback_in || !fallback_out) {
      return std::unexpected(NodeStorageError::CapacityOverflow);
    }
    auto sum = StorageSize::checked_total4(*wide_signals, *wide_inputs, *fallback_in, *fallback_out);
    if (!sum) return std::unexpected(sum.error());
    // A timed binary64 graph also keeps its history in binary64.
    auto wide_history = array_storage(plan.timing ? plan.timing->history_length : 0, 8);
    if (!wide_history) return std::unexpected(NodeStorageError::CapacityOverflow);
    auto with_history = sum->checked_add(*wide_history);
    if (!with_history) return std::unexpected(with_history.error());
    wide = *with_history;
  }
  // Must come before the sum below, which dereferences all three results.
  if (!signals || !scratch || !history) return std::unexpected(NodeStorageError::CapacityOverflow);
  auto buffers = StorageSize::checked_total4(*signals, *scratch, *history, wide);
  if (!buffers) return std::unexpected(buffers.error());
  // The port carry: its node offsets and its values in the signal precision.
  const bool carried = plan.port_carry != 0;
  // Three nodes need four offsets, and a patch without any carry needs none.
  auto carry_starts = array_storage(carried ? program.nodes.size() + 1 : 0, 4);
  auto carry_values = array_storage(plan.port_carry, plan.wide ? 8 : 4);
  if (!carry_starts || !carry_values) return std::unexpected(NodeStorageError::CapacityOverflow);
  auto with_carry = buffers->checked_add(*carry_starts);
  // The second addition runs only if the first succeeded, so the one test after it catches a
  // failure of either.
  if (with_carry) with_carry = with_carry->checked_add(*carry_values);
  if (!with_carry) return std::unexpected(with_carry.error());
  plan.buffers = *with_carry;
  // The arrays the block holds leave the sum; the block takes their place.
  StorageSize placed{};
  for (const NodePlan& node : plan.nodes) {
    placed.bytes += node.storage.controls.bytes + node.storage.smoothers.bytes;
    placed.allocations += node.storage.controls.allocations + node.storage.smoothers.allocations;
    plan.node_block.bytes += node_block::bytes_for(node);
  }
  plan.node_block.allocations = plan.node_block.bytes != 0 ? 1 : 0;
  // The subtraction relies on each node's storage.total already including its controls and
  // smoothers; if it did not, the unsigned sizes could wrap.
  const StorageSize apart{plan.nodes_total.bytes - placed.bytes, plan.nodes_total.allocations - placed.allocations};
  auto total = StorageSize::checked_total4(apart, plan.node_block, plan.buffers, {});
  if (!total) return std::unexpected(total.error());
  plan.total = *total;
  return plan;
}

}  // namespace synth
