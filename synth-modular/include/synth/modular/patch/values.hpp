#pragma once
// The stored parameter values of one node in one precision, indexed by the
// node's parameter slots. The host keeps one column per node, all in the
// patch's parameter precision; checkpoints and compiled plans keep columns
// of the same shape. Every failure here is a broken invariant: callers admit
// the patch and size the columns first.
#include <cstddef>

#include "synth/modular/laws/parameter.hpp"

namespace synth {

// `value_at`, `set` and `copy_from` are members of the column type.
using ParameterValueColumn = ParameterValues;

// Ends the thread with the standard index-out-of-range message.
[[noreturn]] void column_index_failure(std::size_t index, std::size_t length);

}  // namespace synth
