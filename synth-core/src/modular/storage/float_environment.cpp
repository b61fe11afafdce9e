/*
 * Rejects a patch that needs wavetable mixture preparation when the floating-point control state
 * is not the default one.
 */
#include "synth/modular/storage/float_environment.hpp"

#include "base/cpu.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

bool has_wavetable_mixture(const ModularPatch& patch) noexcept {
  for (const PatchNode& node : patch.nodes) {
    if (node.kind.type != NodeType::Wavetable || node.phase_source_law != PhaseSourceLaw::Moment20) continue;
    for (const PatchWavetable& table : patch.wavetables) {
      // A node counts only when its asset id matches a table in the patch.
      if (table.id.value == node.kind.asset) return true;
    }
  }
  return false;
}

std::expected<void, std::string> check_float_environment(const ModularPatch& patch) {
  // The control state matters only to patches with a mixture; others pass under any state.
  if (!has_wavetable_mixture(patch) || base::fp_control_state_is_default()) return {};
  return std::unexpected("wavetable mixture preparation: " +
                         std::string(display_text(WavetableMixtureError::UnsupportedArithmetic)));
}

}  // namespace synth
