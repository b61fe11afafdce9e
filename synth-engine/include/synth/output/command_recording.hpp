#pragma once
// The snapshot recorder bound to a structural recording: the observer hands
// it every replacement snapshot the render thread passes, and it stores them
// in a ring that a reader on another thread drains. It accepts only records
// owned by its structural recording and never waits.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "dsp/recording/errors.hpp"
#include "pcm/recording/writer.hpp"
#include "sync/channel/spsc/ring.hpp"

namespace synth::output {

// The bits push answers; 0 means stored.
inline constexpr std::uint32_t kRecordRingFull = 1;
inline constexpr std::uint32_t kRecordSequenceExhausted = 16;
inline constexpr std::uint32_t kRecordDisabled = 32;
inline constexpr std::uint32_t kRecordForeignOwner = 64;

inline constexpr std::uint64_t kMaxRecordedCommands = dsp::kMaxRecordingCommands;
inline constexpr std::uint64_t kDefaultRecordedCommands = 4096;

struct CommandRecord {
  std::uint64_t owner = 0;
  std::uint64_t command = 0;
  std::uint64_t frame = 0;
  std::uint64_t sequence = 0;
  std::uint64_t value = 0;
};

// What the writer and the reader share.
struct CommandRecordingShared {
  CommandRecordingShared(std::uint64_t slots, std::shared_ptr<pcm::ReplacementRecording> structural_recording,
                         std::uint64_t recording_identity)
      : ring(slots), structural(std::move(structural_recording)), identity(recording_identity) {}

  sync_core::SpscRing<CommandRecord> ring;
  std::shared_ptr<pcm::ReplacementRecording> structural;
  std::uint64_t identity = 0;
  std::atomic<std::uint64_t> sequence{0};  // records attempted
  std::atomic<std::uint64_t> pushed{0};    // records stored
  std::atomic<bool> enabled{true};
  std::atomic<bool> writer_gone{false};
};

class CommandRecording final : public pcm::SnapshotRecorder {
 public:
  using Shared = CommandRecordingShared;

  // A ring of `capacity` records (4096 for 0; above 16384 CapacityExceeded)
  // and an identity from the process-wide recording counter
  // (IdentitiesExhausted once it is used up). Answers the writing end and a
  // second handle on the same recording.
  static std::expected<std::pair<std::unique_ptr<CommandRecording>, std::shared_ptr<Shared>>, dsp::RecordingError>
  create(std::shared_ptr<pcm::ReplacementRecording> structural, std::uint64_t capacity);

  CommandRecording(const CommandRecording&) = delete;
  CommandRecording& operator=(const CommandRecording&) = delete;
  ~CommandRecording() override;

  // Stores {owner, command, frame, sequence, value}. The sequence counter
  // advances (and is published) before the enabled test; the pushed count
  // only when the record is stored.
  std::uint32_t push(std::uint64_t owner, std::uint64_t command, std::uint64_t frame, std::uint64_t value) noexcept;

  std::uint32_t record(std::uint64_t identity, std::uint64_t data, std::uint64_t frame,
                       std::uint64_t attempted) noexcept override {
    return push(identity, data, frame, attempted);
  }
  void writer_gone() noexcept override;

  std::uint64_t identity() const noexcept { return shared_->identity; }
  std::uint64_t sequence() const noexcept { return sequence_; }
  std::uint64_t pushed() const noexcept { return pushed_; }

  // Test hook: start the sequence counter elsewhere than 0.
  void set_sequence_for_testing(std::uint64_t sequence) noexcept { sequence_ = sequence; }

 private:
  explicit CommandRecording(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  std::uint64_t sequence_ = 0;
  std::uint64_t pushed_ = 0;
  bool gone_ = false;
};

}  // namespace synth::output
