/*
 * Exercises the recording of commands into a bounded ring, with a writer that pushes and a shared
 * half from which records are read. CommandRecording::create returns the two as a pair, tied to a
 * structural recording whose identity a push must name as owner. A push answers with status bits,
 * 0 meaning that the record was stored. The last test puts the writer behind an observer, which
 * forwards replacement events to it.
 */
#include "synth/output/command_recording.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace synth::output {
namespace {

std::shared_ptr<pcm::ReplacementRecording> structural() {
  return std::move(*pcm::ReplacementRecording::create(48000, 16, 1024));
}

TEST(CommandRecording, CapacityIsCheckedAndDefaults) {
  // 16384 is the largest capacity accepted. A capacity of 0 asks for the default of 4096, not for
  // an empty ring.
  EXPECT_EQ(CommandRecording::create(structural(), 16385).error(), dsp::RecordingError::CapacityExceeded);
  auto defaulted = CommandRecording::create(structural(), 0);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->second->ring.capacity(), 4096u);
  EXPECT_EQ(defaulted->first->sequence(), 0u);
  EXPECT_EQ(defaulted->first->pushed(), 0u);
  EXPECT_EQ(CommandRecording::create(structural(), 16384)->second->ring.capacity(), 16384u);
}

TEST(CommandRecording, IdentityComesFromTheRecordingCounter) {
  // Structural and command recordings draw from one counter, so after 500 the identities run 501,
  // 502, 503 across both kinds.
  pcm::set_replacement_identity_for_testing(500);
  auto recording = structural();
  EXPECT_EQ(recording->identity, 501u);
  auto commands = CommandRecording::create(recording, 4);
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->first->identity(), 502u);
  EXPECT_EQ(pcm::ReplacementRecording::create(48000, 1, 1).value()->identity, 503u);

  // structural() takes the highest 64-bit value, so the command recording finds none left and must
  // fail instead of wrapping to 0.
  pcm::set_replacement_identity_for_testing(std::numeric_limits<std::uint64_t>::max() - 1);
  auto last = structural();
  EXPECT_EQ(CommandRecording::create(last, 4).error(), dsp::RecordingError::IdentitiesExhausted);
  // Puts the exhausted counter back in range; otherwise a later structural() in this process would
  // dereference a failed result.
  pcm::set_replacement_identity_for_testing(1000);
}

TEST(CommandRecording, PushAnswersItsBits) {
  auto recording = structural();
  auto created = CommandRecording::create(recording, 2);
  ASSERT_TRUE(created);
  CommandRecording& writer = *created->first;
  CommandRecordingShared& shared = *created->second;
  const std::uint64_t owner = recording->identity;

  // A foreign owner is refused before the push uses a sequence number or counts as an attempt.
  EXPECT_EQ(writer.push(owner + 1, 1, 10, 0), kRecordForeignOwner);
  EXPECT_EQ(writer.sequence(), 0u);
  EXPECT_EQ(writer.push(owner, 7, 10, 3), 0u);
  shared.enabled.store(false);
  EXPECT_EQ(writer.push(owner, 8, 11, 4), kRecordDisabled);
  EXPECT_EQ(writer.sequence(), 2u);  // advanced before the enabled test
  EXPECT_EQ(writer.pushed(), 1u);
  shared.enabled.store(true);
  EXPECT_EQ(writer.record(owner, 9, 12, 5), 0u);
  // The ring of 2 already holds commands 7 and 9, so this one is dropped, yet it uses up sequence
  // 3. Four numbers and four attempts thus stand against two stored records.
  EXPECT_EQ(writer.push(owner, 10, 13, 6), kRecordRingFull);
  EXPECT_EQ(shared.sequence.load(), 4u);
  EXPECT_EQ(shared.pushed.load(), 2u);
  EXPECT_EQ(recording->attempted.load(), 4u);
  EXPECT_EQ(recording->recorded.load(), 2u);

  std::array<CommandRecord, 2> out{};
  ASSERT_EQ(shared.ring.pop_slice(out), 2u);
  EXPECT_EQ(out[0].command, 7u);
  EXPECT_EQ(out[0].frame, 10u);
  EXPECT_EQ(out[0].sequence, 0u);
  EXPECT_EQ(out[0].value, 3u);
  EXPECT_EQ(out[1].command, 9u);
  // The gap after 0 shows a reader that a command is missing: number 1 went to the push made while
  // recording was disabled.
  EXPECT_EQ(out[1].sequence, 2u);

  writer.set_sequence_for_testing(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(writer.push(owner, 1, 14, 0), kRecordSequenceExhausted);
}

TEST(CommandRecording, ObserverHandsReplacementSnapshotsToIt) {
  struct Command {
    using Body = std::uint64_t;
    Body body = 0;
    std::uint64_t offset = 0;
    std::uint32_t kind_value = 22;
    std::uint32_t kind() const noexcept { return kind_value; }
    pcm::ReplacementWords replacement() const noexcept { return {1, identity, 77}; }
    std::uint64_t identity = 0;
  };
  auto recording = structural();
  auto created = CommandRecording::create(recording, 4);
  ASSERT_TRUE(created);
  auto observer = pcm::ObservationRecorder<Command>::create(48000, 0, 16);
  ASSERT_TRUE(observer);
  // The writer moves into the observer, while the shared half stays in created, so the ring can
  // still be read below.
  observer->first.attach_snapshot_recorder(std::move(created->first));
  EXPECT_TRUE(observer->first.has_snapshot_recorder());
  observer->first.record_event(100, Command{0, 0, 22, recording->identity});
  // This owner is foreign, so nothing is stored, and the writer's refusal appears as a bit in the
  // observer's status.
  observer->first.record_event(100, Command{0, 0, 22, recording->identity + 5});
  std::array<CommandRecord, 4> out{};
  ASSERT_EQ(created->second->ring.pop_slice(out), 1u);
  EXPECT_EQ(out[0].command, 77u);
  EXPECT_EQ(out[0].frame, 100u);
  EXPECT_NE(observer->second->state.status.load() & kRecordForeignOwner, 0u);
}

}  // namespace
}  // namespace synth::output
