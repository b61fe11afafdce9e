/*
 * Records commands through a writer whose progress is visible in a shared object.
 * CommandRecording::create returns both halves, push numbers each accepted attempt and tries to
 * queue it, and the destructor marks the writer as gone. The writer keeps its own counters and
 * publishes copies to the shared object and the structural recording.
 */
#include "synth/output/command_recording.hpp"

#include <limits>

namespace synth::output {

std::expected<std::pair<std::unique_ptr<CommandRecording>, std::shared_ptr<CommandRecordingShared>>,
              dsp::RecordingError>
CommandRecording::create(std::shared_ptr<pcm::ReplacementRecording> structural, std::uint64_t capacity) {
  if (auto ok = dsp::check_recording_capacity(capacity); !ok) return std::unexpected(ok.error());
  const auto identity = pcm::next_recording_identity();
  if (!identity) return std::unexpected(identity.error());
  // Zero selects the default number of slots.
  const std::uint64_t slots = capacity == 0 ? kDefaultRecordedCommands : capacity;
  auto shared = std::make_shared<CommandRecordingShared>(slots, std::move(structural), *identity);
  std::unique_ptr<CommandRecording> writer(new CommandRecording(shared));
  return std::pair{std::move(writer), std::move(shared)};
}

CommandRecording::~CommandRecording() { writer_gone(); }

// The gone_ flag turns a second call into a no-op, so the destructor may follow an explicit call.
void CommandRecording::writer_gone() noexcept {
  if (gone_) return;
  gone_ = true;
  shared_->writer_gone.store(true, std::memory_order_release);
}

std::uint32_t CommandRecording::push(std::uint64_t owner, std::uint64_t command, std::uint64_t frame,
                                     std::uint64_t value) noexcept {
  pcm::ReplacementRecording* structural = shared_->structural.get();
  // Without a structural recording every push is refused here, before a sequence number is used.
  if (structural == nullptr || owner != structural->identity) return kRecordForeignOwner;
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) return kRecordSequenceExhausted;
  // The number is spent before the enabled and ring checks, so a refused command leaves a gap. If
  // 0 and 1 are stored and 2 meets a full ring, the next stored record carries 3, with attempted
  // at 4 and recorded at 3.
  const std::uint64_t sequence = sequence_++;
  shared_->sequence.store(sequence_, std::memory_order_release);
  structural->attempted.store(sequence_, std::memory_order_release);
  if (!shared_->enabled.load(std::memory_order_acquire)) return kRecordDisabled;
  if (!shared_->ring.try_push(CommandRecord{owner, command, frame, sequence, value})) return kRecordRingFull;
  ++pushed_;
  shared_->pushed.store(pushed_, std::memory_order_release);
  structural->recorded.store(pushed_, std::memory_order_release);
  return 0;
}

}  // namespace synth::output
