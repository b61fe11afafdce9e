/*
 * Refuses a patch or program that has wavetables while the floating-point control state is not the
 * default. Both overloads reduce their argument to one presence flag and share
 * float_environment_result, so they fail under the same condition with the same message.
 */
#include "synth/modular/storage/float_environment.hpp"

#include <algorithm>

#include "base/cpu.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

bool has_present_wavetable(const ModularPatch& patch) noexcept { return !patch.wavetables.empty(); }

namespace {

std::expected<void, std::string> float_environment_result(bool present) {
  // Without a wavetable the control state is not even queried, and the check succeeds.
  if (!present || base::fp_control_state_is_default()) return {};
  return std::unexpected("wavetable mixture preparation: " +
                         std::string(display_text(WavetableMixtureError::UnsupportedArithmetic)));
}

}  // namespace

std::expected<void, std::string> check_float_environment(const ModularPatch& patch) {
  return float_environment_result(has_present_wavetable(patch));
}

bool has_present_wavetable(const CompiledPatch& program) noexcept {
  // A compiled program can list wavetables that are not present, so a non-empty list proves
  // nothing here, unlike in a patch.
  return std::ranges::any_of(program.wavetables, &CompiledWavetable::present);
}

std::expected<void, std::string> check_float_environment(const CompiledPatch& program) {
  return float_environment_result(has_present_wavetable(program));
}

}  // namespace synth
