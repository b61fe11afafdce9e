#pragma once
// What one node takes in its voice's block (blocks/voice_block.hpp), by its
// plan.
#include <cstddef>

#include "synth/modular/blocks/voice_block.hpp"

namespace synth {

struct NodePlan;

namespace node_block {
// The bytes one node's changing state takes in its voice's block, in the
// order the node's construction takes them: controls, their binary64
// source under a binary64 parameter law, smoother records, the pending
// set's head words and group words, then the node state when its kind
// keeps it in the block.
std::size_t bytes_for(const NodePlan& plan) noexcept;
}  // namespace node_block

}  // namespace synth
