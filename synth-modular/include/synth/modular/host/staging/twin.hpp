#pragma once
// The cold twin of a modular instrument: a second instrument record on the
// same compiled patch and the same prepared resources, with voices of its
// own, that staged rendering captures the owner's voices into before each
// attempted frame. Created once, cold, with the staged storage around it.
#include <expected>
#include <optional>
#include <span>

#include "dsp/memory/resources.hpp"
#include "synth/errors/texts.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/provision/recipe.hpp"

namespace synth {

// The voice bank of `recipe` over `resources`, as an instrument and its
// twin both build it: the monophonic voice for a monophonic patch, else the
// pool of the recipe's voice slots.
VoiceBank build_voice_bank(const StorageRecipe& recipe, const PreparedResources& resources);

namespace cold_twin {

// What the staged storage holds besides the owner's own voices: one more
// set of voices, pool, matrices and resource lists, and its render-history
// record. The same size a checkpoint recipe adds to a plain one.
std::expected<dsp::StorageSize, StorageLayoutError> storage_size(const VoiceStoragePlan& plan) noexcept;

// True when `twin` runs on `owner`'s patch, prepared resources and sample
// rate, with matrices of the same columns (count, precision and length) and
// a voice bank of the same shape.
bool uses_owner_resources(const ModularInstrumentState& owner, const ModularInstrumentState& twin) noexcept;

// Creates the twin from `recipe` (the owner's own) and the staged storage
// around it, attached to `owner` with `reservation` as its staged
// reservation (an older one goes back to its pool). Nothing happens when
// the owner already has staged storage. A twin that does not match its
// owner ends the thread.
void create(ModularInstrumentState& owner, const StorageRecipe& recipe,
            std::optional<dsp::ResourceReservation> reservation);

// The twin, or null before the staged storage exists.
ModularInstrumentState* of(ModularInstrumentState& owner) noexcept;
const ModularInstrumentState* of(const ModularInstrumentState& owner) noexcept;

}  // namespace cold_twin

// The staged storage's reservation, or null (no staged storage, or an
// instrument built without a pool).
const dsp::ResourceReservation* staged_reservation(const ModularInstrumentState& owner) noexcept;

// Creates the staged storage of an instrument that has none: the voices
// are planned again for its patch, rate and voice count (a plan that fails
// ends the thread), their size is reserved from the instrument's pool when
// it holds a live reservation (a refusal is answered), and the twin is
// created with that reservation.
std::expected<void, AdmissionError> ensure_staged_storage(ModularInstrumentState& owner);

}  // namespace synth
