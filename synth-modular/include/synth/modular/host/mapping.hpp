#pragma once
// Mapping installs: a newly compiled patch of the same topology swapped into
// a running modular instrument, with the control updates and instrument
// parameters that go with it, the per-voice mapping records and the storage
// credits that pay for them, without stopping the sound. Everything is
// prepared and reserved away from the audio thread; the check changes
// nothing, and the apply that follows it moves pointers and storage accounts
// only, so the audio thread neither allocates nor frees. The replaced
// patches, the old per-voice records and the retired credit go back with the
// install, to be released where it was prepared.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instruments/contract/mapping_error.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/modular/runtime/mapping_install.hpp"

namespace synth {

class ModularInstrument;

// The modular instrument as a mapping target: what an install is prepared
// against and checked with. Always describes the instrument as it is now.
struct MappingOwner {
  const ModularInstrument& instrument() const noexcept;
  // The compiled patch the instrument runs.
  const std::shared_ptr<const CompiledPatch>& installed_patch() const noexcept;
  float sample_rate() const noexcept;
  // 1 for the monophonic voice.
  std::uint64_t voice_count() const noexcept;
  // An install for an instrument with staged storage covers its cold twin.
  bool has_staged_storage() const noexcept;
  InstrumentParameters parameters() const noexcept;

 protected:
  MappingOwner() = default;
  MappingOwner(const MappingOwner&) = default;
  MappingOwner& operator=(const MappingOwner&) = default;
  ~MappingOwner() = default;
};

// The instrument parameters when the install was prepared, and those it is
// to leave the instrument with (merged with the user's changes since).
struct MappingStates {
  InstrumentParameters base;
  InstrumentParameters target;
};

// A mapping install, prepared for one instrument. The engine hands it to
// the instrument read-only; what the apply exchanges (patches, per-voice
// records, credits and the applied mark) it exchanges in place, and the
// owner reads it back once the install has returned.
struct MappingContinuation {
  std::optional<MappingStates> states;
  // The installed patch (`old_program`) and the new one (`new_program`);
  // slot 0 holds the new patch for the live instrument and slot 1 for the
  // cold twin, until each is swapped for the patch it replaces. One voice
  // record per voice of the live instrument (`voices_per_slot`), then one
  // per voice of the twin. `sample_rate` is the rate it was prepared for.
  mutable PreparedMapping mapping;
  // Parameter and macro values of the new patch, applied in order.
  std::vector<ModularControl> controls;
  // Per instrument: the mapping storage given back, and the one taken.
  dsp::StorageSize staged_credit{};
  dsp::StorageSize new_credit{};
  // Reservations of `pool`: the mapping claim pays for the new storage; the
  // retired and the staged claim, empty until the apply, take the credit
  // given back.
  mutable std::optional<dsp::ResourceReservation> mapping_claim;
  mutable std::optional<dsp::ResourceReservation> retired_claim;
  mutable std::optional<dsp::ResourceReservation> staged_claim;
  std::optional<dsp::ResourcePool> pool;
  bool covers_twin = false;
  mutable bool applied = false;
};

// Checks that `continuation` can be installed into `instrument`, in this
// order: the install belongs to the instrument as it runs (else the foreign
// source refusal), its twin part fits the twin (else the incompatible
// owner), its control updates are valid for the new patch (else invalid
// control updates), its merged parameters keep the instrument's patch
// reference and play mode, and its credits fit the instrument's
// reservations. Changes nothing; allocates nothing.
std::expected<void, MappingContinuationError> install_mapping(ModularInstrument& instrument,
                                                              const MappingContinuation& continuation) noexcept;

// The check, whose refusal is returned unchanged; then the install in one
// pass: voice records and patches, credits, control updates, merged
// parameters and every effective value recomputed with the new patch. A
// step failing after the check is a broken invariant and ends the thread.
std::expected<void, MappingContinuationError> apply_mapping(ModularInstrument& instrument,
                                                            const MappingContinuation& continuation) noexcept;

}  // namespace synth
