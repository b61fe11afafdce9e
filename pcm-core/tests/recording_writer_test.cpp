/*
 * Exercises the recorder that logs commands by absolute frame, and the creation of replacement
 * recordings. A recorder and its shared state come as a pair: pushes enter a ring that the test
 * empties from the shared side, while counters and accumulating status bits there tell what went
 * wrong. record_event adds a block's base frame to a command's offset, and advance reports a range
 * of frames as observed. Replacement commands also go to a snapshot recorder if one is attached.
 * Replacement recordings draw their identities from a counter shared by the whole process, which
 * the last two tests set by hand.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include "pcm/recording/writer.hpp"
#include "test_support/alloc_counter.hpp"

namespace pcm {
namespace {

// The writer reports the engine's one recording error, not a copy of it.
static_assert(std::is_same_v<decltype(recording_slots(0, 0))::error_type, dsp::RecordingError>);
static_assert(std::is_same_v<decltype(ReplacementRecording::create(0, 0, 0))::error_type, dsp::RecordingError>);

// The pad names the four bytes that the alignment of value would otherwise leave as a hole, so
// brace initialisers have to give it a value, as the helpers below do.
struct Body {
  std::uint32_t kind = 0;
  std::uint32_t pad = 0;
  std::uint64_t value = 0;
  ReplacementWords words;
};
struct Command {
  using Body = pcm::Body;
  // The body is what ends up in a record. The offset is not stored; it only helps to compute the
  // record's frame.
  Body body;
  std::uint64_t offset = 0;
  std::uint32_t kind() const { return body.kind; }
  ReplacementWords replacement() const { return body.words; }
};
using Recorder = ObservationRecorder<Command>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests that call push directly use only the body and give the frame themselves, so the offset
// matters to record_event alone.
Command at(std::uint64_t offset, std::uint32_t kind = 12, std::uint64_t value = 0) {
  return Command{Body{kind, 0, value, {}}, offset};
}
// The third word, 77, is arbitrary: no check depends on it.
Command replacement(std::uint32_t kind, std::uint64_t flags, std::uint64_t identity) {
  return Command{Body{kind, 0, 0, {flags, identity, 77}}, 0};
}

// Bits are added and stay set, so a test sees everything that has happened since its recorder was
// created.
std::uint32_t status(Recorder& r) { return r.state().status.load(); }

TEST(ObservationRecorder, CapacityIsCheckedBeforeTheRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t capacity;
    std::uint64_t slots; // 0: refused
    const char* text;
  };
  // The first case breaks both limits and gets the capacity text. A capacity of 0 selects 4096
  // slots, and 3 is rounded up to 4. Both ends of the rate range, 8000 and 384000, are accepted.
  const Case cases[] = {
      {0, 16385, 0, "recording capacity exceeds16384 commands"},
      {7999, 16, 0, "recording sample rate must be8..=384kHz"},
      {384001, 16, 0, "recording sample rate must be8..=384kHz"},
      {8000, 0, 4096, ""},
      {384000, 3, 4, ""},
      {48000, 16384, 16384, ""},
  };
  for (const Case& c : cases) {
    auto made = Recorder::create(c.rate, 0, c.capacity);
    if (c.slots == 0) {
      ASSERT_FALSE(made);
      EXPECT_EQ(display_text(made.error()), c.text);
    } else {
      ASSERT_TRUE(made);
      EXPECT_EQ(made->second->ring.capacity(), c.slots);
    }
  }
}

TEST(ObservationRecorder, OutOfOrderFrameIsCountedButNotRecorded) {
  auto [rec, shared] = *Recorder::create(48000, 0, 8);
  EXPECT_TRUE(rec.push(10, at(0).body));
  EXPECT_TRUE(rec.push(12, at(0).body));
  EXPECT_EQ(status(rec), 0u);
  EXPECT_FALSE(rec.push(11, at(0).body));
  EXPECT_EQ(status(rec), kObservationOutOfOrder);
  // The refused push still counts as an attempt, so attempted minus recorded gives the number of
  // lost observations.
  EXPECT_EQ(shared->state.attempted.load(), 3u);
  EXPECT_EQ(shared->state.recorded.load(), 2u);
  std::array<ObservationRecord<Body>, 4> out{};
  ASSERT_EQ(shared->ring.pop_slice(out), 2u);
  EXPECT_EQ(out[1].frame, 12u);
  EXPECT_EQ(out[1].index, 1u);
}

TEST(ObservationRecorder, AdvancedRangesMustMeet) {
  auto [rec, shared] = *Recorder::create(48000, 0, 8);
  rec.advance(0, 256);
  rec.advance(256, 256);
  EXPECT_EQ(status(rec), 0u);
  // The previous range ended at 512, so a start at 300 overlaps it. observed_until never moves
  // backwards, even when the status bit is set.
  rec.advance(300, 10);
  EXPECT_EQ(status(rec), kObservationOutOfOrder);
  EXPECT_EQ(shared->state.observed_until.load(), 512u); // 310 is below it

  // The second argument of create is the frame from which observation starts, here 1000.
  auto [back, back_shared] = *Recorder::create(48000, 1000, 8);
  back.advance(0, 10); // ends below observed_until
  EXPECT_EQ(status(back), kObservationOutOfOrder);
  EXPECT_EQ(back_shared->state.observed_until.load(), 1000u);
}

TEST(ObservationRecorder, DisabledFullAndExhaustedPushesSetTheirBits) {
  // A capacity of 2 gives exactly two slots, and nothing is popped, so the third push finds the
  // ring full.
  auto [rec, shared] = *Recorder::create(48000, 0, 2);
  EXPECT_TRUE(rec.push(1, at(0).body));
  EXPECT_TRUE(rec.push(2, at(0).body));
  EXPECT_FALSE(rec.push(3, at(0).body));
  EXPECT_EQ(status(rec), kObservationDropped);
  // Disabling adds a second bit beside the earlier one. The refused push leaves the two stored
  // records alone.
  shared->state.enabled.store(false);
  EXPECT_FALSE(rec.push(4, at(0).body));
  EXPECT_EQ(status(rec), kObservationDropped | kObservationDisabled);
  EXPECT_EQ(shared->ring.len(), 2u);
}

TEST(ObservationRecorder, CommandFramesAreBasePlusOffsetAndOverflowSaturates) {
  auto [rec, shared] = *Recorder::create(48000, 0, 8);
  rec.record_event(512, at(7, 12, 5));
  EXPECT_EQ(status(rec), 0u);
  // The maximum minus 1 plus 5 does not fit in 64 bits. The frame is held at the maximum instead
  // of wrapping to a small number, and the command is still recorded, with the out-of-order bit as
  // the sign.
  rec.record_event(kMax - 1, at(5));
  EXPECT_EQ(status(rec), kObservationOutOfOrder);
  std::array<ObservationRecord<Body>, 4> out{};
  ASSERT_EQ(shared->ring.pop_slice(out), 2u);
  EXPECT_EQ(out[0].frame, 519u);
  EXPECT_EQ(out[0].command.value, 5u);
  EXPECT_EQ(out[1].frame, kMax);
}

// Notes each call and returns a preset answer. The recorder owns this object once it is attached,
// so results go through pointers to variables of the test that outlive it.
struct FakeSnapshots : SnapshotRecorder {
  std::uint32_t answer = 0;
  std::vector<std::array<std::uint64_t, 4>>* seen;
  bool* gone;
  FakeSnapshots(std::vector<std::array<std::uint64_t, 4>>* s, bool* g) : seen(s), gone(g) {}
  std::uint32_t record(std::uint64_t identity, std::uint64_t data, std::uint64_t frame,
                       std::uint64_t attempted) noexcept override {
    // push_back may allocate, so this fake does not suit a test that counts allocations.
    seen->push_back({identity, data, frame, attempted});
    return answer;
  }
  void writer_gone() noexcept override { *gone = true; }
};

TEST(ObservationRecorder, ReplacementCommandsGoToTheSnapshotRecorder) {
  struct Case {
    bool attached;
    std::vector<std::pair<std::uint64_t, Command>> events;
    std::uint32_t answer;
    std::uint32_t bits;
    std::size_t snapshots;
  };
  // With nothing attached, a replacement command only sets the passed bit. With a recorder
  // attached, kind 21 on its own degrades the recording, but after a kind 22 it does not. The
  // fake's answer of 64 also shows up as degraded. In the last case frame 5 follows frame 10, and
  // the snapshot is taken despite the order error.
  const std::vector<Case> cases = {
      {false, {{0, replacement(22, 1, 9)}}, 0, kObservationReplacementPassed, 0},
      {false, {{0, replacement(21, 0, 0)}}, 0, kObservationReplacementPassed, 0},
      {true, {{0, replacement(21, 0, 0)}}, 0, kObservationReplacementPassed | kObservationDegraded, 0},
      {true, {{0, replacement(22, 1, 9)}, {0, replacement(21, 0, 0)}}, 0, kObservationReplacementPassed, 1},
      {true, {{0, replacement(23, 0, 9)}}, 0, kObservationReplacementPassed | kObservationDegraded, 0},
      {true, {{64, replacement(22, 1, 9)}}, 64, kObservationReplacementPassed | kObservationDegraded, 1},
      {true, {{10, at(0)}, {5, replacement(22, 1, 9)}}, 0, kObservationReplacementPassed | kObservationOutOfOrder, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Declared outside the inner block because the fake writes to both, the flag as late as when
    // the recorder goes away.
    std::vector<std::array<std::uint64_t, 4>> seen;
    bool gone = false;
    {
      auto [rec, shared] = *Recorder::create(48000, 0, 8);
      if (c.attached) {
        auto snaps = std::make_unique<FakeSnapshots>(&seen, &gone);
        // The answer has to be set before the move, which hands the fake over to the recorder.
        snaps->answer = c.answer;
        rec.attach_snapshot_recorder(std::move(snaps));
      }
      for (const auto& [base, cmd] : c.events) rec.record_event(base, cmd);
      EXPECT_EQ(status(rec), c.bits) << i;
      EXPECT_EQ(seen.size(), c.snapshots) << i;
    }
    // Without an attached fake nobody sets the flag, so it must equal attached in both directions.
    EXPECT_EQ(gone, c.attached) << i;
  }
}

TEST(ObservationRecorder, RecordingAllocatesNothingAndDropSetsWriterGone) {
  std::shared_ptr<Recorder::Shared> shared;
  {
    auto made = Recorder::create(48000, 0, 64);
    // This second owner keeps the state readable after the recorder is destroyed.
    shared = made->second;
    Recorder rec = std::move(made->first);
    // Counting starts after the setup, since creating the ring and the shared state allocates.
    const std::uint64_t before = test_support::thread_allocation_count();
    // Offsets 3 and 9 rise within a block and the advanced ranges meet, so no order bit is set.
    // Eight blocks give 16 records, which fit in the 64 slots without popping.
    for (std::uint64_t block = 0; block < 8; ++block) {
      rec.record_event(block * 64, at(3));
      rec.record_event(block * 64, at(9));
      rec.advance(block * 64, 64);
    }
    EXPECT_EQ(test_support::thread_allocation_count(), before);
    // The recorder was moved out of the pair before this, and a move must not count as the writer
    // leaving.
    EXPECT_FALSE(shared->state.writer_gone.load());
  }
  EXPECT_TRUE(shared->state.writer_gone.load());
  EXPECT_EQ(shared->state.recorded.load(), 16u);
  EXPECT_EQ(shared->state.status.load(), 0u);
}

TEST(ReplacementRecording, LimitsAndIdentities) {
  auto a = ReplacementRecording::create(48000, 1'000'000, 268'435'456);
  auto b = ReplacementRecording::create(48000, 1, 1);
  ASSERT_TRUE(a && b);
  EXPECT_GT((*b)->identity, (*a)->identity);
  struct Case {
    std::uint32_t rate;
    std::uint64_t capacity, budget;
    const char* text;
  };
  // The first case breaks all limits and gets the rate text, so here the rate is checked first,
  // unlike in the observation recorder. Capacity must be 1 to 1,000,000 and the budget 1 to
  // 268,435,456; the remaining cases each break one of these.
  const Case refused[] = {
      {7999, 0, 0, "recording sample rate must be8..=384kHz"},
      {48000, 1'000'001, 1, "replacement snapshot capacity or byte budget is exhausted"},
      {48000, 1, 0, "replacement snapshot capacity or byte budget is exhausted"},
      {48000, 0, 1, "replacement snapshot capacity or byte budget is exhausted"},
      {48000, 1, 268'435'457, "replacement snapshot capacity or byte budget is exhausted"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(display_text(ReplacementRecording::create(c.rate, c.capacity, c.budget).error()), c.text);

  // The next identity is the counter plus one, so this creation gets the maximum. The one after it
  // is refused, because wrapping round would hand out old identities again.
  set_replacement_identity_for_testing(kMax - 1);
  auto last = ReplacementRecording::create(48000, 1, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->identity, kMax);
  EXPECT_EQ(display_text(ReplacementRecording::create(48000, 1, 1).error()),
            "replacement recording identities are exhausted");
  // The counter outlives this test; left at the maximum it would make later creations in the same
  // process fail.
  set_replacement_identity_for_testing(100);
}

TEST(ReplacementRecording, ConcurrentCreationsNeverShareAnIdentity) {
  // A known start makes the highest identity predictable: 1000 creations must end at 1000.
  set_replacement_identity_for_testing(0);
  // Each thread appends to its own vector, so no lock is needed, and the join comes before the
  // second one is read.
  std::vector<std::uint64_t> ids[2];
  std::thread other([&] {
    for (int i = 0; i < 500; ++i) ids[1].push_back((*ReplacementRecording::create(48000, 1, 1))->identity);
  });
  for (int i = 0; i < 500; ++i) ids[0].push_back((*ReplacementRecording::create(48000, 1, 1))->identity);
  other.join();
  std::vector<std::uint64_t> all(ids[0]);
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  // Sorting puts equal identities next to each other, where adjacent_find can see them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Together with the absence of duplicates this shows that no identity was skipped either.
  EXPECT_EQ(all.back(), 1000u);
}

} // namespace
} // namespace pcm
