#pragma once
// The staged storage of a modular instrument, one allocation: the block in
// progress of its frame-by-frame render, the report of its own last staged
// render, and the cold twin its voices are captured into before each
// attempted frame.
#include <memory>
#include <span>

#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staging/frames.hpp"

namespace synth {

struct StagedStorage {
  StagedBlockState block;
  RenderReport report;
  // The twin's own staged storage stays empty.
  ModularInstrumentState twin;
};

using StagedStoragePtr = std::unique_ptr<StagedStorage, StagedStorageDelete>;

namespace staged_storage {

// The instrument's staged storage, taken out for the length of an attempt
// so that nothing can reach it through the instrument meanwhile; without
// staged storage the thread ends ("cold staged storage").
StagedStoragePtr take(ModularInstrumentState& owner) noexcept;
// Puts it back. Storage found in its place is a broken invariant: nothing
// is released here, on the audio thread.
void put_back(ModularInstrumentState& owner, StagedStoragePtr storage) noexcept;

// The frame protocol's view of the instrument and its twin.
StagedParties parties(ModularInstrumentState& owner, StagedStorage& storage) noexcept;
// The storage; without it the thread ends ("cold staged storage").
StagedStorage& present(const StagedStoragePtr& storage) noexcept;

// The own staged render of a moment-law patch into `left` and `right`:
// blocks of at most kStagedBlockFrames, stopping at the first failed
// frame; the report is kept in the storage too.
RenderReport render(ModularInstrumentState& owner, std::span<float> left, std::span<float> right) noexcept;

}  // namespace staged_storage

}  // namespace synth
