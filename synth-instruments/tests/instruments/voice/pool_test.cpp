/*
 * Drives the voice pool with a fake voice that makes no sound and only records the calls it
 * receives, so a test can read back which slot was started, released, choked or rendered. Most
 * tests build a pool, press and release keys, and then look up the last started slot by comparing
 * slot ages with the pool's running age counter. They cover slot choice and stealing, stacked
 * keys, hold, whole-pool release and choke, an empty pool, and the storage figures with their
 * overflow error.
 */
#include "synth/instruments/voice/pool.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "test_support/alloc_counter.hpp"

namespace {

struct FakeVoice {
  bool is_sounding = false;
  bool gated = false;
  bool choked = false;
  int starts = 0;
  std::uint8_t last_key = 0;
  int rendered = 0;

  bool sounding() const noexcept { return is_sounding; }
  // A released voice keeps is_sounding, so it counts as sounding but not held. Nothing here ends
  // it by itself, which lets a test keep a voice releasing for as long as it needs.
  bool held() const noexcept { return is_sounding && gated; }
  void start(std::uint8_t key, float, float) noexcept {
    is_sounding = gated = true;
    choked = false;
    last_key = key;
    ++starts;
  }
  void release() noexcept { gated = false; }
  void choke() noexcept {
    gated = false;
    choked = true;
  }
  // Adds up block lengths, so a voice that the pool skips stays at 0.
  void render(std::span<float> left, std::span<float>) noexcept { rendered += static_cast<int>(left.size()); }
};

using FakePool = synth::VoicePool<FakeVoice>;

FakePool make_fake_pool(std::size_t n, bool stack = false) {
  return synth::voice_pool::construct(std::vector<FakeVoice>(n), stack);
}

// The voice the last note-on started.
std::size_t started(const FakePool& pool) {
  // A note-on stamps its voice with the new counter value, so the match is the newest voice. A
  // result of size() means no slot matched.
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (pool.age(i) == pool.age_counter()) return i;
  }
  return pool.size();
}

TEST(VoicePool, FillsInOrderThenStealsOldest) {
  FakePool pool = make_fake_pool(4);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(61, 0.0f, 1.0f);
  // The owner resets its voices after the pool's bookkeeping.
  pool.reset();
  for (auto& v : pool.voices()) v = FakeVoice{};
  for (std::uint8_t k = 0; k < 4; ++k) {
    pool.note_on(static_cast<std::uint8_t>(50 + k), 0.0f, 1.0f);
    EXPECT_EQ(started(pool), k);
    // Ages count from 1 again after the reset, so slots 0 to 3 get ages 1 to 4 in spite of the two
    // earlier notes.
    EXPECT_EQ(pool.age(k), k + 1u);
  }
  // All four voices are held, so the fifth key must steal, and slot 0 has the lowest age.
  pool.note_on(70, 0.0f, 1.0f);
  EXPECT_EQ(started(pool), 0u);
  EXPECT_EQ(pool.key(0), 70);
  // The voices were replaced after the reset, so the two starts are keys 50 and 70; key 60 no
  // longer counts.
  EXPECT_EQ(pool.voices()[0].starts, 2);
}

TEST(VoicePool, NewKeyTakesOlderReleasingVoice) {
  FakePool pool = make_fake_pool(4);
  for (std::uint8_t k = 0; k < 4; ++k) pool.note_on(static_cast<std::uint8_t>(50 + k), 0.0f, 1.0f);
  pool.note_on(50, 0.0f, 1.0f);  // voice 0 restarted: now newer than voice 2
  ASSERT_EQ(started(pool), 0u);
  pool.note_off(50);
  // The ages are now 5, 2, 3 and 4. Of the releasing slots 0 and 2, slot 2 is older with age 3,
  // although slot 1 is older still but held.
  pool.note_off(52);
  pool.note_on(80, 0.0f, 1.0f);
  EXPECT_EQ(started(pool), 2u);
  // The only releasing voice left is 0; held 1 and 3 are never taken first.
  pool.note_on(81, 0.0f, 1.0f);
  EXPECT_EQ(started(pool), 0u);
}

TEST(VoicePool, RepressedReleasingKeyRestartsItsVoice) {
  FakePool pool = make_fake_pool(4);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_off(60);
  ASSERT_FALSE(pool.voices()[0].held());
  pool.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(started(pool), 0u);
  EXPECT_EQ(pool.voices()[0].starts, 2);
  // A count of 1 shows that the releasing voice was reused and no second slot was taken.
  EXPECT_EQ(pool.active_voice_count(), 1u);
}

TEST(VoicePool, StackedKeyReleasesNewestFirst) {
  FakePool pool = make_fake_pool(4, true);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(started(pool), 1u);
  // With stacking on, one note-off releases one voice, so two presses need two note-offs.
  pool.note_off(60);
  EXPECT_TRUE(pool.voices()[0].held());
  EXPECT_FALSE(pool.voices()[1].held());
  pool.note_off(60);
  EXPECT_FALSE(pool.voices()[0].held());
}

TEST(VoicePool, ReleaseByKeyReleasesEveryVoiceOfTheKey) {
  FakePool pool = make_fake_pool(4, true);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(61, 0.0f, 1.0f);
  // Unlike note_off, this single call releases both stacked voices and leaves key 61 alone.
  synth::voice_pool::release_by_key(pool, 60);
  EXPECT_FALSE(pool.voices()[0].held());
  EXPECT_FALSE(pool.voices()[1].held());
  EXPECT_TRUE(pool.voices()[2].held());
}

TEST(VoicePool, NoteOffAfterStealDoesNothing) {
  FakePool pool = make_fake_pool(1);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(61, 0.0f, 1.0f);
  // Key 61 took the only slot, so no voice belongs to key 60 any more and this must not release
  // the new note.
  pool.note_off(60);
  EXPECT_TRUE(pool.voices()[0].held());
  EXPECT_TRUE(pool.hold_state(0).key_down);
  EXPECT_TRUE(pool.is_key_sounding(61));
  EXPECT_FALSE(pool.is_key_sounding(60));
}

TEST(VoicePool, HoldKeepsReleasedVoicesUntilItEnds) {
  FakePool pool = make_fake_pool(2);
  pool.set_hold(true);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(62, 0.0f, 1.0f);
  // While hold is on, the key is recorded as up but the voice is not released yet.
  pool.note_off(60);
  EXPECT_TRUE(pool.voices()[0].held());
  EXPECT_FALSE(pool.hold_state(0).key_down);
  pool.set_hold(false);
  EXPECT_FALSE(pool.voices()[0].held());
  EXPECT_TRUE(pool.voices()[1].held());  // its key is still down
}

TEST(VoicePool, ReleaseAllChokeAllAndRender) {
  FakePool pool = make_fake_pool(3);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(61, 0.0f, 1.0f);
  // Hold is switched on first, so release_all must both clear it and release voices that it would
  // otherwise keep.
  pool.set_hold(true);
  std::vector<float> l(32), r(32);
  pool.render(l, r);
  EXPECT_EQ(pool.voices()[0].rendered, 32);
  EXPECT_EQ(pool.voices()[2].rendered, 0);
  pool.release_all();
  EXPECT_FALSE(pool.hold());
  EXPECT_FALSE(pool.voices()[0].held());
  EXPECT_FALSE(pool.hold_state(1).key_down);
  pool.choke_all();
  EXPECT_TRUE(pool.voices()[0].choked);
  EXPECT_FALSE(pool.voices()[2].choked);
  // Choking the fake voice does not end its sounding state, so slots 0 and 1 still count.
  EXPECT_EQ(pool.active_voice_count(), 2u);
}

TEST(VoicePool, EmptyPoolIgnoresEverything) {
  FakePool pool = make_fake_pool(0);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_off(60);
  EXPECT_FALSE(pool.choose_voice(60, true).has_value());
  EXPECT_EQ(pool.active_voice_count(), 0u);
  EXPECT_FALSE(pool.is_key_sounding(60));
}

TEST(VoicePool, StorageSize) {
  const auto none = FakePool::storage_size(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (dsp::StorageSize{0, 0}));
  const auto sixteen = FakePool::storage_size(16);
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->allocations, 5u);
  EXPECT_EQ(sixteen->bytes, 16u * (sizeof(FakeVoice) + 1 + sizeof(synth::NoteIdentitySlot) + 8 +
                                   sizeof(synth::VoiceHoldState)));
  // The second count fits in 64 bits, but at four bytes or more per voice its product with the
  // voice size reaches 2^64.
  for (std::uint64_t count : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 62}) {
    const auto overflow = FakePool::storage_size(count);
    ASSERT_FALSE(overflow.has_value()) << count;
    EXPECT_EQ(overflow.error(), dsp::StorageLayoutError::CapacityOverflow);
  }
}

}  // namespace

namespace {

TEST(VoicePool, LayoutFormChecksTheVoiceCountAndNeverStacks) {
  // Counting starts before the voice vector is built, so that vector is one of the five; copying
  // it instead of moving it would add a sixth.
  test_support::AllocationCounter counter;
  FakePool pool = FakePool::construct_from_layout(synth::VoicePoolLayout::of(3), std::vector<FakeVoice>(3));
  // The voices, then the four bookkeeping arrays.
  EXPECT_EQ(counter.count(), 5u);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_FALSE(pool.stack_same_key());
  pool.note_on(60, 0.0f, 1.0f);
  EXPECT_TRUE(pool.is_key_sounding(60));
  // Three voices do not fit a layout made for two. The empty pattern accepts any message on exit.
  EXPECT_DEATH(FakePool::construct_from_layout(synth::VoicePoolLayout::of(2), std::vector<FakeVoice>(3)), "");
}

}  // namespace
