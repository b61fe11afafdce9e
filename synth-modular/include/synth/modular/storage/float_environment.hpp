#pragma once
// The floating-point environment a patch's wavetables need: their banks and
// mixture plans are prepared bit-exactly only under the processor's default
// control state (round to nearest, exceptions masked, no flush-to-zero, no
// denormals-are-zero).
#include <expected>
#include <string>


namespace synth {

// Both patch forms are declared, not included, to keep this header light.
struct ModularPatch;
struct CompiledPatch;

// True when the patch holds a wavetable. Every prepared table, whatever
// law reads it, is prepared bit-exactly only under the default state.
bool has_present_wavetable(const ModularPatch& patch) noexcept;

// Fails with "wavetable mixture preparation: UnsupportedArithmetic" when the
// patch holds a wavetable and the control state is not the default one (the
// exception flags are ignored); succeeds otherwise.
std::expected<void, std::string> check_float_environment(const ModularPatch& patch);

// The same for a compiled patch: a wavetable entry with its bank or its
// moment-law entry present.
bool has_present_wavetable(const CompiledPatch& program) noexcept;
std::expected<void, std::string> check_float_environment(const CompiledPatch& program);

}  // namespace synth
