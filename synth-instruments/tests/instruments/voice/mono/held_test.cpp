/*
 * Exercises the table of held notes that a mono voice picks its sounding note from. Insert appends
 * a note, release either removes it or keeps it as released, and select chooses one by priority
 * without the caller knowing its position. The order of the entries is the order of the presses,
 * and both last priority and the breaking of ties depend on it. A note is named by a plain key or
 * by an identity, and the two kinds never match each other. The helpers below build presses and
 * flatten the table into rows that can be compared.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "synth/instruments/voice/mono/held.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// The velocity is the same for every note unless given, so it plays no part in which note the
// tests expect.
HeldPress press(std::uint8_t key, float velocity = 0.5f) { return HeldPress{std::nullopt, 0.0f, velocity, key}; }

bool press_key(HeldNotes& t, std::uint8_t key) { return mono_held::insert(t, HeldKey::midi(key), press(key), {}); }

// The identity names the entry and the key is only what it plays, so many identities can share one
// key.
bool press_id(HeldNotes& t, std::uint64_t id, std::uint8_t key) {
  return mono_held::insert(t, HeldKey::identified(id), press(key), {});
}

// The table as (kind, key-or-identity, pressed) rows, oldest first.
struct Row {
  HeldKeyKind kind;
  std::uint64_t name;
  bool pressed;
  friend bool operator==(const Row&, const Row&) = default;
};

// Key and identity share one 64-bit column, so the kind has to be compared too: plain key 60 and
// identity 60 would otherwise look equal. Sustain state is left out and is checked directly where
// it matters.
std::vector<Row> rows(const HeldNotes& t) {
  std::vector<Row> out;
  for (const HeldNote& n : t.notes()) {
    out.push_back({n.key.kind, n.key.kind == HeldKeyKind::Midi ? n.key.midi_key : n.key.identity, n.pressed});
  }
  return out;
}

constexpr HeldKeyKind M = HeldKeyKind::Midi;
constexpr HeldKeyKind I = HeldKeyKind::Identified;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an empty choice
// it returns 255, which is no MIDI key, so the caller's comparison fails too instead of reading an
// empty optional.
std::uint8_t selected_key(const HeldNotes& t, std::uint8_t priority) {
  const std::optional<HeldNote> n = mono_held::select(t, priority);
  EXPECT_TRUE(n.has_value());
  return n ? n->press.key_number : 255;
}

TEST(HeldNotes, ARepressedNoteMovesToTheEndAndLastPrioritySoundsIt) {
  HeldNotes t;
  for (const std::uint8_t k : {60, 64, 67, 64}) ASSERT_TRUE(press_key(t, k));
  EXPECT_EQ(rows(t), (std::vector<Row>{{M, 60, true}, {M, 67, true}, {M, 64, true}}));
  EXPECT_EQ(selected_key(t, held_priority::kLast), 64);
}

TEST(HeldNotes, PrioritiesChooseAmongPressedNotesAndTiesGoToTheNewer) {
  HeldNotes t;
  // Pressed in this order, the highest (67), lowest (60) and last (64) are three different notes,
  // so no priority can pass by acting as another.
  for (const std::uint8_t k : {60, 67, 64}) ASSERT_TRUE(press_key(t, k));
  EXPECT_EQ(selected_key(t, held_priority::kHighestKey), 67);
  EXPECT_EQ(selected_key(t, held_priority::kLowestKey), 60);
  EXPECT_EQ(selected_key(t, held_priority::kLast), 64);
  // Codes other than 1 and 2 play as last.
  EXPECT_EQ(selected_key(t, 7), 64);
  // With neither hold nor sustain the entry goes at once, leaving 60 and 64.
  ASSERT_TRUE(mono_held::release(t, HeldKey::midi(67), false, false, 0));
  EXPECT_EQ(selected_key(t, held_priority::kHighestKey), 64);

  // A plain key and an identified note on the same key: the newer wins
  // under either key priority.
  for (const std::uint8_t priority : {held_priority::kLowestKey, held_priority::kHighestKey}) {
    HeldNotes same;
    ASSERT_TRUE(press_key(same, 50));
    ASSERT_TRUE(press_id(same, 9, 50));
    const std::optional<HeldNote> n = mono_held::select(same, priority);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->key.kind, I) << int(priority);
  }
}

TEST(HeldNotes, HeldNotesStayUntilPurgedAndPressedOnesAreChosenFirst) {
  HeldNotes t;
  for (const std::uint8_t k : {60, 64, 67}) ASSERT_TRUE(press_key(t, k));
  // The first flag is the hold: the entries keep their places and only lose their pressed state.
  for (const std::uint8_t k : {60, 64, 67}) ASSERT_TRUE(mono_held::release(t, HeldKey::midi(k), true, false, 0));
  EXPECT_EQ(rows(t), (std::vector<Row>{{M, 60, false}, {M, 64, false}, {M, 67, false}}));
  // Nothing pressed: the choice is among all held notes.
  EXPECT_EQ(selected_key(t, held_priority::kLowestKey), 60);
  EXPECT_EQ(selected_key(t, held_priority::kLast), 67);
  // One pressed note outranks every released one, whatever its key.
  ASSERT_TRUE(press_key(t, 70));
  EXPECT_EQ(selected_key(t, held_priority::kLowestKey), 70);
  mono_held::purge_released(t);
  EXPECT_EQ(rows(t), (std::vector<Row>{{M, 70, true}}));
  ASSERT_TRUE(mono_held::release(t, HeldKey::midi(70), false, false, 0));
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(mono_held::select(t, held_priority::kLast));
}

TEST(HeldNotes, AReleasedNoteIsNotChangedByASecondRelease) {
  HeldNotes t;
  ASSERT_TRUE(press_key(t, 60));
  // The second flag keeps the note under the sustain group given last. The return value tells
  // whether the note was found, not whether anything changed.
  ASSERT_TRUE(mono_held::release(t, HeldKey::midi(60), false, true, 3));
  // Found again, but its sustain group stays 3.
  EXPECT_TRUE(mono_held::release(t, HeldKey::midi(60), false, true, 4));
  EXPECT_EQ(t.notes()[0].sustain_group, 3);
  EXPECT_FALSE(mono_held::release(t, HeldKey::midi(61), false, false, 0));
  // Identity 60 is not plain key 60, so this finds nothing.
  EXPECT_FALSE(mono_held::release(t, HeldKey::identified(60), false, false, 0));
  EXPECT_EQ(t.size(), 1u);
}

TEST(HeldNotes, SustainGroupsReleaseOnlyTheirOwnNotes) {
  HeldNotes t;
  ASSERT_TRUE(press_key(t, 60));
  ASSERT_TRUE(press_key(t, 62));
  ASSERT_TRUE(press_key(t, 64));
  ASSERT_TRUE(mono_held::release(t, HeldKey::midi(60), false, true, 3));
  ASSERT_TRUE(mono_held::release(t, HeldKey::midi(64), false, true, 3));
  EXPECT_EQ(t.size(), 3u);
  mono_held::release_sustain_group(t, 4, false);
  EXPECT_EQ(t.size(), 3u);
  // With hold, group 3 only loses its sustain; the notes stay.
  mono_held::release_sustain_group(t, 3, true);
  EXPECT_EQ(t.size(), 3u);
  // The group's notes are now released and unsustained, which is why the purge below can take both
  // 60 and 64.
  EXPECT_FALSE(t.notes()[0].sustained);
  mono_held::purge_released(t);
  EXPECT_EQ(rows(t), (std::vector<Row>{{M, 62, true}}));

  // Without hold, two adjacent notes of the group both go (the scan stays
  // at the same place after a removal); a pressed note of the group stays.
  HeldNotes u;
  for (const std::uint8_t k : {60, 61, 62, 63}) ASSERT_TRUE(press_key(u, k));
  // 61 and 62 sit at places 1 and 2. Once 61 is removed, 62 slides to place 1, and a scan that had
  // moved on to place 2 would miss it.
  ASSERT_TRUE(mono_held::release(u, HeldKey::midi(61), false, true, 3));
  ASSERT_TRUE(mono_held::release(u, HeldKey::midi(62), false, true, 3));
  mono_held::release_sustain_group(u, 3, false);
  EXPECT_EQ(rows(u), (std::vector<Row>{{M, 60, true}, {M, 63, true}}));
}

TEST(HeldNotes, TheTableRefusesThe193rdNoteAndThe65thIdentifiedOne) {
  HeldNotes t;
  // 128 plain keys and 64 identities fill the table to exactly 192 entries.
  for (int k = 0; k < 128; ++k) ASSERT_TRUE(press_key(t, static_cast<std::uint8_t>(k)));
  for (std::uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(press_id(t, 1000 + id, 60));
  ASSERT_EQ(t.size(), 192u);
  EXPECT_FALSE(press_id(t, 5000, 60));
  // All keys from 0 to 127 are held, so only a number above them counts as a new note here instead
  // of a re-press.
  EXPECT_FALSE(press_key(t, 200));
  EXPECT_EQ(t.size(), 192u);
  // Re-pressing a held note succeeds: its old entry goes first.
  EXPECT_TRUE(press_key(t, 5));
  EXPECT_EQ(t.notes().back().key.midi_key, 5);
  EXPECT_TRUE(press_id(t, 1003, 61));
  EXPECT_EQ(t.notes().back().key.identity, 1003u);
  EXPECT_EQ(t.size(), 192u);

  // 64 identified notes refuse a 65th though the table has room.
  HeldNotes ids;
  for (std::uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(press_id(ids, id, 60));
  EXPECT_FALSE(press_id(ids, 64, 60));
  // The limit of 64 counts identities only, so a plain key still fits.
  EXPECT_TRUE(press_key(ids, 60));
  EXPECT_EQ(ids.size(), 65u);
  // Releasing one identity frees its place.
  ASSERT_TRUE(mono_held::release(ids, HeldKey::identified(7), false, false, 0));
  EXPECT_TRUE(press_id(ids, 64, 60));
  // A purge and a clear keep the identity count in step.
  ASSERT_TRUE(mono_held::release(ids, HeldKey::identified(8), true, false, 0));
  // The hold kept identity 8 in the table as a released entry; the purge takes it and brings the
  // count from 64 to 63.
  mono_held::purge_released(ids);
  EXPECT_EQ(ids.identified_count(), 63u);
  mono_held::clear(ids);
  EXPECT_TRUE(ids.empty());
  // All 64 fit only if the clear also reset the count: a leftover 63 would let in just one.
  for (std::uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(press_id(ids, id, 60));
}

TEST(HeldNotes, RepressingAHeldIdentityNeverCountsAgainstTheLimit) {
  HeldNotes t;
  for (std::uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(press_id(t, id, 60));
  // The old entry must leave before the limit is tested, since a count of 64 would otherwise
  // refuse the press.
  EXPECT_TRUE(press_id(t, 0, 60));
  EXPECT_EQ(t.size(), 64u);
}

TEST(HeldNotes, PerNoteBlocksAreStoredOnTheFirstSameNote) {
  HeldNotes t;
  ASSERT_TRUE(press_key(t, 60));
  // Identity 60 plays key 62 beside plain key 60, so a lookup that ignored the kind, or matched on
  // the played key, would hit the wrong note.
  ASSERT_TRUE(press_id(t, 60, 62));
  const HeldNoteBlock settings{0.5f, 0.25f, 0.0f, 1.0f};
  const HeldNoteBlock control{1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_TRUE(mono_held::set_note_settings(t, HeldKey::identified(60), settings));
  EXPECT_TRUE(mono_held::set_note_control(t, HeldKey::identified(60), control));
  EXPECT_FALSE(mono_held::set_note_settings(t, HeldKey::identified(61), settings));
  EXPECT_FALSE(mono_held::set_note_control(t, HeldKey::midi(62), control));
  const std::optional<HeldNote> id = mono_held::find(t, HeldKey::identified(60));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->press.settings, settings);
  EXPECT_EQ(id->control, control);
  EXPECT_EQ(id->press.key_number, 62);
  // The plain key 60 is another note and keeps its empty blocks.
  const std::optional<HeldNote> key = mono_held::find(t, HeldKey::midi(60));
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->press.settings);
  EXPECT_EQ(key->control, HeldNoteBlock{});
  EXPECT_FALSE(mono_held::find(t, HeldKey::midi(62)));
}

TEST(HeldNotes, NoOperationAllocates) {
  HeldNotes t;
  // Created after the table, so that only the operations are measured.
  test_support::AllocationCounter counter;
  for (int round = 0; round < 200; ++round) {
    const auto k = static_cast<std::uint8_t>(round % 128);
    press_key(t, k);
    press_id(t, static_cast<std::uint64_t>(round), k);
    mono_held::set_note_settings(t, HeldKey::identified(static_cast<std::uint64_t>(round)), {1, 2, 3, 4});
    mono_held::set_note_control(t, HeldKey::midi(k), {1, 2, 3, 4});
    (void)mono_held::find(t, HeldKey::midi(k));
    (void)mono_held::select(t, static_cast<std::uint8_t>(round % 3));
    // Stepping by 7 reaches held and absent keys alike, and the tests on 2 and 3 run through all
    // four pairings of hold and sustain.
    mono_held::release(t, HeldKey::midi(static_cast<std::uint8_t>((round * 7) % 128)), round % 2 == 0, round % 3 == 0,
                       static_cast<std::uint8_t>(round % 5));
    mono_held::release_sustain_group(t, static_cast<std::uint8_t>(round % 5), round % 4 == 0);
    if (round % 17 == 0) mono_held::purge_released(t);
    // Clearing at rounds 0, 61, 122 and 183 leaves at most 61 identities in the table at once,
    // below the limit of 64.
    if (round % 61 == 0) mono_held::clear(t);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
