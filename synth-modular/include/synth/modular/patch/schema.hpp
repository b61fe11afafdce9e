#pragma once
// The checks of a modular patch against the schema version it claims: the
// binary64 laws and where each first becomes legal, the mapping scalars,
// the per-node numerics, the feature gates of older schemas and the legacy
// versions that are raised to 27. Only the first failure is reported, as
// an `InvalidPatch` error; the patch itself is never changed.
#include <expected>
#include <string_view>

#include "synth/modular/patch/patch.hpp"

namespace synth {

// Every check in order; on success a full copy of the patch whose
// `schema_version` is 27 when it claimed 1 to 26.
std::expected<ModularPatch, ModularPatchError> validate_patch_schema(const ModularPatch& patch);
// The feature gates alone, from schema 39 down to 5.
std::expected<void, ModularPatchError> validate_patch_feature_gates(const ModularPatch& patch);
// Whether the patch needs nothing newer than `schema`: the node kinds
// introduced from 15 to 27 and the features introduced from 21 to 46 (not
// the balanced sample reduction of 30, nor anything of 14 and below). The
// first content found newer than `schema` is named by its gate message.
std::expected<void, std::string_view> check_patch_capabilities(const ModularPatch& patch,
                                                               std::uint32_t schema) noexcept;
// The mapping rules: the binary64 mapping law and every macro, route, cable
// and modulation scalar.
std::expected<void, std::string_view> validate_patch_mappings(const ModularPatch& patch) noexcept;
// The oscillator-precision rules.
std::expected<void, std::string_view> validate_oscillator_precision(const ModularPatch& patch) noexcept;

}  // namespace synth
