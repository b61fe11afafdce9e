#pragma once
// Where a structural recording's snapshot recorder waits to be picked up by
// the engine's observer: one slot per replacement handle. Control side only.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "dsp/recording/errors.hpp"
#include "pcm/recording/writer.hpp"
#include "synth/engine/replacement/group.hpp"

namespace synth {

// The state a replacement handle shares with the engine side.
struct ReplacementHandleShared {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> closed{false};
  std::uint32_t sample_rate = 0;
  // Told when a recorder is attached; may be empty.
  std::function<void()> waker;
  // The engine's replacement mailbox: closed once the engine is gone.
  std::shared_ptr<ReplacementMailbox> mailbox;

  bool is_closed() const noexcept {
    return closed.load(std::memory_order_acquire) || (mailbox && mailbox->closed());
  }
};

struct ReplacementRecorderSlot {
  std::unique_ptr<pcm::SnapshotRecorder> recorder;
  bool pending = false;
  // The handle generation this slot was made for.
  std::uint64_t generation = 0;
  std::shared_ptr<ReplacementHandleShared> shared;

  // A slot for the engine behind a replacement handle, at the engine's rate.
  static ReplacementRecorderSlot for_handle(const ReplacementPublisher& handle, std::function<void()> waker = {});

  // The attached recorder, for the engine's observer; the slot is free again.
  std::unique_ptr<pcm::SnapshotRecorder> take() noexcept;
};

// Builds the snapshot recorder of a recording: its ring of `capacity`
// commands (0 meaning 4096, at most 16384) and its recording identity.
using SnapshotRecorderMaker = std::function<std::expected<std::unique_ptr<pcm::SnapshotRecorder>, dsp::RecordingError>(
    const std::shared_ptr<pcm::ReplacementRecording>& recording, std::uint64_t capacity)>;

namespace replacement_handle {

// InvalidTake (4) for a slot that holds or awaits a recorder, a generation
// other than the handle's or a closed handle; SampleRateMismatch (9) for a
// recording at another rate than the engine; CapacityExceeded (1) above
// 16384 commands; then the maker's refusal. On success the handle's waker is
// told and the recorder waits in the slot.
std::expected<void, dsp::RecordingError> attach_recording(ReplacementRecorderSlot& slot,
                                                          const std::shared_ptr<pcm::ReplacementRecording>& recording,
                                                          std::uint64_t capacity,
                                                          const SnapshotRecorderMaker& make);

}  // namespace replacement_handle

}  // namespace synth
