/*
 * Holds one recorder for a replacement handle until somebody takes it. for_handle() gathers the
 * handle's rate, mailbox and waker into a shared block, attach_recording() checks a recording
 * against that block before storing a recorder, and take() empties the slot so that another can be
 * attached.
 */
#include "synth/engine/replacement/recorder_slot.hpp"

#include <utility>

#include "base/num.hpp"

namespace synth {

ReplacementRecorderSlot ReplacementRecorderSlot::for_handle(const ReplacementPublisher& handle,
                                                            std::function<void()> waker) {
  auto shared = std::make_shared<ReplacementHandleShared>();
  // Without settings the rate becomes 0, and attach_recording() then accepts only a recording
  // whose own rate is 0.
  shared->sample_rate = handle.settings ? base::saturating_cast<std::uint32_t>(handle.settings->sample_rate) : 0;
  shared->waker = std::move(waker);
  shared->mailbox = handle.mailbox;
  ReplacementRecorderSlot slot;
  slot.shared = std::move(shared);
  return slot;
}

// Moving out leaves the pointer null, so a second call returns null.
std::unique_ptr<pcm::SnapshotRecorder> ReplacementRecorderSlot::take() noexcept {
  pending = false;
  return std::move(recorder);
}

namespace replacement_handle {

std::expected<void, dsp::RecordingError> attach_recording(ReplacementRecorderSlot& slot,
                                                          const std::shared_ptr<pcm::ReplacementRecording>& recording,
                                                          std::uint64_t capacity,
                                                          const SnapshotRecorderMaker& make) {
  const ReplacementHandleShared* shared = slot.shared.get();
  // The slot must be empty, and its generation must still equal the shared one.
  if (slot.recorder || slot.pending || shared == nullptr ||
      slot.generation != shared->generation.load(std::memory_order_acquire) || shared->is_closed()) {
    return std::unexpected(dsp::RecordingError::InvalidTake);
  }
  if (!recording || recording->sample_rate != shared->sample_rate) {
    return std::unexpected(dsp::RecordingError::SampleRateMismatch);
  }
  if (auto ok = dsp::check_recording_capacity(capacity); !ok) return std::unexpected(ok.error());
  if (!make) return std::unexpected(dsp::RecordingError::InvalidTake);
  auto recorder = make(recording, capacity);
  if (!recorder) return std::unexpected(recorder.error());
  if (shared->waker) shared->waker();
  // The slot changes only after each check and the maker have succeeded, so a refusal leaves it as
  // it was.
  slot.recorder = std::move(*recorder);
  slot.pending = true;
  return {};
}

}  // namespace replacement_handle

}  // namespace synth
