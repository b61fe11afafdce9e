#include "synth/modular/storage/float_environment.hpp"

#include "base/cpu.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

bool has_wavetable_mixture(const ModularPatch& patch) noexcept {
  for (const PatchNode& node : patch.nodes) {
    if (node.kind.type != NodeType::Wavetable || node.phase_source_law != PhaseSourceLaw::Moment20) continue;
    for (const PatchWavetable& table : patch.wavetables) {
      if (table.id.value == node.kind.asset) return true;
    }
  }
  return false;
}

namespace {

std::expected<void, std::string> mixture_environment(bool mixture) {
  if (!mixture || base::fp_control_state_is_default()) return {};
  return std::unexpected("wavetable mixture preparation: " +
                         std::string(display_text(WavetableMixtureError::UnsupportedArithmetic)));
}

}  // namespace

std::expected<void, std::string> check_float_environment(const ModularPatch& patch) {
  return mixture_environment(has_wavetable_mixture(patch));
}

bool has_wavetable_mixture(const CompiledPatch& program) noexcept {
  for (const CompiledNode& node : program.nodes) {
    if (node.kind.type == NodeType::Wavetable && node.laws.phase_source == PhaseSourceLaw::Moment20 &&
        node.wavetable_bank < program.assets.wavetables) {
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> check_float_environment(const CompiledPatch& program) {
  return mixture_environment(has_wavetable_mixture(program));
}

}  // namespace synth
