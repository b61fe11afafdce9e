#pragma once
// The value a node parameter actually takes: its authored value plus the
// contributions of the macros routed to it, clamped to the parameter's
// catalogue row at the sample rate. A patch with binary32 mappings sums the
// rounded products of every matching route in plain binary64; a patch with
// binary64 mappings finds each macro's run of routes by binary search and
// sums exact products in double-double arithmetic. Nothing here allocates.
#include <cstddef>
#include <span>

#include "synth/modular/patch/values.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth::control_law {

// The effective value of (node index, parameter slot) in the authored
// value's precision. A node index past the node list, a slot past the
// kind's catalogue and a macro slot of 8 or more stop the program.
ParameterValue effective_value(const CompiledPatch& patch, ParameterValue authored, const MacroValues& macros,
                               float sample_rate, std::size_t node_index, std::size_t parameter_slot) noexcept;

// The instrument's macro bank at the patch's initial macro values, in the
// patch's mapping precision.
MacroValues initial_macros(const CompiledPatch& patch) noexcept;

}  // namespace synth::control_law

namespace synth {

// The effective value of the parameter at `slot` of node `row`: the stored
// (authored) value read with both indices checked, through the control law.
ParameterValue apply_at(std::span<const ParameterValueColumn> columns, std::size_t row, std::size_t slot,
                        const CompiledPatch& patch, const MacroValues& macros, float sample_rate);

}  // namespace synth
