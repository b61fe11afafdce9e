#pragma once
// The floating-point environment a patch's wavetable mixtures need: their
// plans are prepared bit-exactly only under the processor's default control
// state (round to nearest, exceptions masked, no flush-to-zero, no
// denormals-are-zero).
#include <expected>
#include <string>


namespace synth {

// Both patch forms are declared, not included, to keep this header light.
struct ModularPatch;
struct CompiledPatch;

// True when a wavetable node of the patch reads its bank through the
// moment-source law, so that the bank is prepared as a mixture.
bool has_wavetable_mixture(const ModularPatch& patch) noexcept;

// Fails with "wavetable mixture preparation: UnsupportedArithmetic" when the
// patch has a wavetable mixture and the control state is not the default
// one (the exception flags are ignored); succeeds otherwise.
std::expected<void, std::string> check_float_environment(const ModularPatch& patch);

// The same for a compiled patch: a wavetable node under the moment law
// whose bank index the patch prepares.
bool has_wavetable_mixture(const CompiledPatch& program) noexcept;
std::expected<void, std::string> check_float_environment(const CompiledPatch& program);

}  // namespace synth
