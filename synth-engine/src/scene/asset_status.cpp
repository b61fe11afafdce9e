/*
 * Tells whether a compiled patch and its admission both belong to one pool, looking at the patch's
 * assets first, so UnadmittedAssets wins when both checks would fail.
 */
#include "synth/scene/asset_status.hpp"

#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/provision/resource_plan.hpp"

namespace synth::scene {

std::expected<void, AdmissionError> asset_status(const CompiledPatch& patch, const ModularAdmission& admission,
                                                 std::uint64_t pool) noexcept {
  if (!assets_owned_by(patch, pool)) return std::unexpected(AdmissionError::UnadmittedAssets{});
  // Zero never counts as admitted, so three matching zeros are still refused.
  if (admission.patch != 0 && admission.patch == pool && admission.document == pool) return {};
  return std::unexpected(AdmissionError::UnadmittedPreparation{});
}

}  // namespace synth::scene
