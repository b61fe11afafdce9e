#pragma once
// The stored parameter values of one node in one precision, indexed by the
// node's parameter slots. The host keeps one column per node, all in the
// patch's parameter precision; checkpoints and compiled plans keep columns
// of the same shape. Every failure here is a broken invariant: callers admit
// the patch and size the columns first.
#include <cstddef>
#include <span>
#include <utility>

#include "synth/modular/laws/parameter.hpp"

namespace synth {

// `value_at`, `set` and `copy_from` are members of the column type.
using ParameterValueColumn = ParameterValues;

// Ends the thread with the standard index-out-of-range message.
[[noreturn]] void column_index_failure(std::size_t index, std::size_t length);

// Reads the value at `slot` of the column of node `row` (both indices
// checked) and hands it with the row and slot to the control law, which
// turns a stored value into the control the runtime reads.
template <typename Law>
decltype(auto) apply_at(std::span<const ParameterValueColumn> columns, std::size_t row, std::size_t slot,
                        Law&& law) {
  if (row >= columns.size()) column_index_failure(row, columns.size());
  return std::forward<Law>(law)(columns[row].value_at(slot), row, slot);
}

}  // namespace synth
