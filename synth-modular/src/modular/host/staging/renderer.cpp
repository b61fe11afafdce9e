// The modular instrument's staged renderer (the frame protocol over its
// voices and cold twin) and contract slots 1 to 3.
#include "base/invariant.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/host/staging/twin.hpp"

namespace synth {

void ModularInstrument::begin_block(const VoiceTransport& clock, std::uint32_t frames) noexcept {
  staged_frames::begin_block(staged_storage::present(state_.staged).block, state_.voices, clock, frames);
}

// While the attempt runs, state_.staged is empty. The storage goes back after a failed frame too,
// which must then be discarded before the next attempt.
StagedFrameResult ModularInstrument::attempt_frame() noexcept {
  StagedStoragePtr storage = staged_storage::take(state_);
  StagedFrameResult result = staged_frames::attempt_frame(storage->block, staged_storage::parties(state_, *storage));
  staged_storage::put_back(state_, std::move(storage));
  return result;
}

// Aborts unless the last attempt succeeded and is still pending.
void ModularInstrument::commit_frame() noexcept { staged_frames::commit_frame(staged_storage::present(state_.staged).block); }

void ModularInstrument::discard_frame() noexcept {
  StagedStorage& storage = staged_storage::present(state_.staged);
  staged_frames::discard_frame(storage.block, staged_storage::parties(state_, storage));
}

// The spans view the staged block itself and cover committed frames only; commits after a new
// begin_block overwrite them.
StagedFrames ModularInstrument::rendered_frames() const noexcept {
  return staged_frames::rendered_frames(staged_storage::present(state_.staged).block);
}

bool ModularInstrument::admit_staged_storage() noexcept {
  if (!ensure_staged_storage(state_)) base::invariant_failure_abort("modular staged storage must be admitted");
  return true;
}

// Success always holds true; a failure arrives as the AdmissionError, where admit_staged_storage
// would abort.
std::expected<bool, AdmissionError> ModularInstrument::try_admit_staged_storage() noexcept {
  auto ensured = ensure_staged_storage(state_);
  if (!ensured) return std::unexpected(ensured.error());
  return true;
}

// Null until staged storage is admitted, so a caller holding a non-null result can call
// begin_block without hitting the abort for missing storage.
StagedBlockRender* ModularInstrument::staged_block_render() noexcept { return state_.staged ? this : nullptr; }

}  // namespace synth
