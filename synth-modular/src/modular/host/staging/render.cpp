// The staged storage of a modular instrument: taken out and put back around
// an attempt, and the own staged render of moment-law patches.
#include <utility>

#include "base/invariant.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"

namespace synth {

namespace staged_storage {

StagedParties parties(ModularInstrumentState& owner, StagedStorage& storage) noexcept {
  return StagedParties{owner.voices,      owner.clock,           storage.twin.voices, storage.twin.clock,
                       owner.sample_rate, owner.has_musical_clock};
}

StagedStorage& present(const StagedStoragePtr& storage) noexcept {
  if (!storage) base::invariant_failure_abort("cold staged storage");
  return *storage;
}

StagedStoragePtr take(ModularInstrumentState& owner) noexcept {
  (void)present(owner.staged);
  return std::move(owner.staged);
}

void put_back(ModularInstrumentState& owner, StagedStoragePtr storage) noexcept {
  // Nothing installs staged storage while an attempt has it out; finding
  // some would mean freeing one of the two on the audio thread.
  if (owner.staged) {
    base::invariant_failure_abort("assertion failed: staged storage stays out of its place during an attempt");
  }
  owner.staged = std::move(storage);
}

RenderReport render(ModularInstrumentState& owner, std::span<float> left, std::span<float> right) noexcept {
  StagedStoragePtr storage = take(owner);
  RenderReport report = staged_frames::render(storage->block, parties(owner, *storage), left, right);
  storage->report = report;
  put_back(owner, std::move(storage));
  return report;
}

}  // namespace staged_storage

}  // namespace synth
