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

// One slew step from `current` toward `target`. The exponential mode covers
// `coefficient` of the remaining distance; the linear mode moves by at most
// `coefficient` (0 freezes the value), carrying the step's rounding error
// in `compensation` so that many small steps land exactly on the target.
// The result always lies between `current` and `target`.
double clamp_range_f64(double coefficient, SlewMode mode, double current, double target,
                       double& compensation) noexcept;

}  // namespace synth::control_law

namespace synth {

// The effective value of the parameter at `slot` of node `row`: the stored
// (authored) value read with both indices checked, through the control law.
ParameterValue apply_at(std::span<const ParameterValueColumn> columns, std::size_t row, std::size_t slot,
                        const CompiledPatch& patch, const MacroValues& macros, float sample_rate);

}  // namespace synth
