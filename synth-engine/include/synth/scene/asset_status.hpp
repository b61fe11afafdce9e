#pragma once
// Whether a prepared modular instrument may play in a scene rendered against
// a given resource pool: every installed asset of its compiled patch, and the
// preparation of the patch and of its document, must have been admitted to
// that very pool.
#include <cstdint>
#include <expected>

#include "synth/errors/texts.hpp"

namespace synth {
struct CompiledPatch;
}  // namespace synth

namespace synth::scene {

// The pool identities that preparing a modular instrument recorded for its
// compiled patch and for its document; 0 where it was admitted to none.
struct ModularAdmission {
  std::uint64_t patch = 0;
  std::uint64_t document = 0;
};

// Admitted, or UnadmittedAssets when an installed asset of the patch carries
// another source than `pool`, or else UnadmittedPreparation unless both
// preparation identities are `pool` (and not 0).
std::expected<void, AdmissionError> asset_status(const CompiledPatch& patch, const ModularAdmission& admission,
                                                 std::uint64_t pool) noexcept;

}  // namespace synth::scene
