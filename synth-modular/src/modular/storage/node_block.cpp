/*
 * Adds up the bytes for a node's controls, smoothers, bit words and kernel state, as laid down in
 * its plan. The binary32 controls are always counted, and binary64 ones come on top.
 */
#include "synth/modular/storage/node_block.hpp"

#include "synth/modular/nodes/state/node_state.hpp"
#include "synth/modular/storage/node_plan.hpp"

namespace synth {

std::size_t node_block::bytes_for(const NodePlan& plan) noexcept {
  const std::size_t count = plan.control_count;
  std::size_t bytes = BlockCursor::bytes_for<float>(count);
  if (plan.control_precision == ValuePrecision::Binary64) bytes += BlockCursor::bytes_for<double>(count);
  switch (plan.smoothers) {
    // Plain smoothers take three numbers per control, scaled double-double ones four.
    case SmootherLayout::Binary32: bytes += BlockCursor::bytes_for<float>(3 * count); break;
    case SmootherLayout::Binary64: bytes += BlockCursor::bytes_for<double>(3 * count); break;
    case SmootherLayout::ScaledDoubleDouble: bytes += BlockCursor::bytes_for<double>(4 * count); break;
  }
  bytes += BlockCursor::bytes_for<std::uint64_t>(2);
  // Rounds up to whole words for the controls past the first 64: 65 and 128 controls need one
  // word, 129 need two.
  if (count > 64) bytes += BlockCursor::bytes_for<std::uint64_t>((count - 64 + 63) / 64);
  return bytes + NodeState::placed_bytes(plan.kernel);
}

}  // namespace synth
