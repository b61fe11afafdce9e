/*
 * Checks how a recorder gets into a slot and which refusals stop it. An attach goes through the
 * handle's state first, then the sample rate, then the capacity; if all pass, the maker builds the
 * recorder, the slot becomes pending and the waker runs once. The slot holds one recorder until it
 * is taken, and a refused attach leaves it empty and wakes nobody. The tests share the handle
 * state with the slot, so they change that state directly and watch the next attach react.
 */
#include "synth/engine/replacement/recorder_slot.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace synth {
namespace {

using dsp::RecordingError;

struct NullRecorder final : pcm::SnapshotRecorder {
  std::uint32_t record(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  void writer_gone() noexcept override {}
};

// The waker and the maker both capture `this`, so a rig must stay where it was built and is
// neither copied nor moved.
struct Rig {
  Rig() {
    shared->sample_rate = 48000;
    shared->waker = [this] { ++wakes; };
    slot.shared = shared;
  }
  // Makes a fresh recording at `rate` for each call, so a refusal stems from the slot, the rate or
  // the capacity and not from a reused recording.
  std::expected<void, RecordingError> attach(std::uint32_t rate = 48000, std::uint64_t capacity = 0) {
    auto recording = pcm::ReplacementRecording::create(rate, 16, 4096);
    EXPECT_TRUE(recording);
    return replacement_handle::attach_recording(slot, *recording, capacity, make);
  }

  std::shared_ptr<ReplacementHandleShared> shared = std::make_shared<ReplacementHandleShared>();
  ReplacementRecorderSlot slot;
  int wakes = 0;
  // Starts at a value no test asks for, so reading 0 later proves that the maker ran and was
  // handed 0.
  std::uint64_t made_capacity = 99;
  SnapshotRecorderMaker make = [this](const std::shared_ptr<pcm::ReplacementRecording>&, std::uint64_t capacity)
      -> std::expected<std::unique_ptr<pcm::SnapshotRecorder>, RecordingError> {
    made_capacity = capacity;
    return std::make_unique<NullRecorder>();
  };
};

TEST(ReplacementHandleRecording, AttachesOnceAndWakesTheHandle) {
  Rig rig;
  ASSERT_TRUE(rig.attach());
  EXPECT_EQ(rig.wakes, 1);
  EXPECT_EQ(rig.made_capacity, 0u);
  EXPECT_TRUE(rig.slot.pending);
  // The first recorder is still waiting in the slot, so a second attach is refused even though its
  // rate and capacity are fine.
  EXPECT_EQ(rig.attach().error(), RecordingError::InvalidTake);
  EXPECT_EQ(dsp::display_text(RecordingError::InvalidTake), "take metadata, frame order or execution order is invalid");
  // Once the observer took it, the slot is free again.
  EXPECT_TRUE(rig.slot.take());
  EXPECT_TRUE(rig.attach());
}

TEST(ReplacementHandleRecording, RefusalsInTheirOrder) {
  {
    Rig rig;
    rig.shared->closed = true;
    // The rate and the capacity are wrong here too, yet the closed handle decides the error, which
    // shows that it is checked first.
    EXPECT_EQ(rig.attach(44100, 16385).error(), RecordingError::InvalidTake);
  }
  {
    Rig rig;
    rig.shared->generation = 1;  // the handle moved on
    EXPECT_EQ(rig.attach().error(), RecordingError::InvalidTake);
  }
  Rig rig;
  // 44100 differs from the handle's 48000 and 16385 is over the limit; the rate is reported, so it
  // is checked before the capacity.
  EXPECT_EQ(rig.attach(44100, 16385).error(), RecordingError::SampleRateMismatch);
  EXPECT_EQ(rig.attach(48000, 16385).error(), RecordingError::CapacityExceeded);
  EXPECT_EQ(dsp::display_text(RecordingError::CapacityExceeded), "recording capacity exceeds16384 commands");
  // Neither refusal woke the handle or left a recorder behind, which is why the same rig can still
  // attach below.
  EXPECT_EQ(rig.wakes, 0);
  EXPECT_FALSE(rig.slot.recorder);
  // The limit is inclusive: 16384 passes and reaches the maker unchanged, while 16385 was refused
  // above.
  ASSERT_TRUE(rig.attach(48000, 16384));
  EXPECT_EQ(rig.made_capacity, 16384u);
}

TEST(ReplacementHandleRecording, ASlotForAnEngineTakesItsRateAndSeesItGo) {
  auto publisher = std::make_shared<ReplacementPublisher>();
  auto settings = std::make_shared<ReplacementSettings>();
  settings->sample_rate = 44100.0f;
  publisher->settings = settings;
  publisher->mailbox = ReplacementMailbox::create(4);
  int wakes = 0;
  ReplacementRecorderSlot slot = ReplacementRecorderSlot::for_handle(*publisher, [&] { ++wakes; });
  EXPECT_EQ(slot.shared->sample_rate, 44100u);
  const SnapshotRecorderMaker make = [](const std::shared_ptr<pcm::ReplacementRecording>&, std::uint64_t)
      -> std::expected<std::unique_ptr<pcm::SnapshotRecorder>, RecordingError> { return std::make_unique<NullRecorder>(); };
  auto recording = *pcm::ReplacementRecording::create(44100, 16, 4096);
  // The recording matches the slot's rate and asks for capacity 0, so closing the mailbox is the
  // one thing left that can cause the refusal.
  publisher->mailbox->close();
  EXPECT_EQ(replacement_handle::attach_recording(slot, recording, 0, make).error(), RecordingError::InvalidTake);
  EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace synth
