/*
 * Exercises the table that pairs incoming note-offs with sounding notes, plus the rule for
 * resizing zones. Each key on a channel has a counter of note-offs still owed to notes that ended
 * by themselves; while a note sounds on that key, the debt is kept in the note's slot instead.
 * Inserting moves the counter into the slot, and ending the note moves it back. A scripted engine
 * decides which notes still sound and records the commands the table sends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "synth/engine/mpe/receiver.hpp"

namespace synth {
namespace {

using MatchKind = NoteOffMatch::Kind;

// Notes listed in `active` still sound; everything sent is recorded.
struct ScriptedEngine final : MpeEngine {
  // Empty by default, so every note counts as ended until a test lists its identity.
  std::vector<std::uint64_t> active;
  std::vector<std::pair<std::uint8_t, MpeTrackCommand>> sent;

  bool dispatch_track_command(std::uint8_t track, const MpeTrackCommand& command) noexcept override {
    sent.emplace_back(track, command);
    return true;
  }
  bool apply_global_expression(std::uint8_t, const ChannelExpression&) noexcept override { return true; }
  bool is_identified_note_active(std::uint8_t, std::uint64_t id) const noexcept override {
    for (const std::uint64_t a : active) {
      if (a == id) return true;
    }
    return false;
  }
};

// Track 4 is the default because most inserts here use it.
NoteOffMatch ends(std::uint64_t id, std::uint8_t track = 4) { return {MatchKind::End, id, track}; }
constexpr NoteOffMatch kIgnore{MatchKind::Ignore};
constexpr NoteOffMatch kNoNote{MatchKind::NoNote};

TEST(MpeNoteTable, TheNewestNoteOnAKeyEndsFirst) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  // The arguments are identity, track, channel, key and zone.
  ASSERT_TRUE(table.insert(10, 4, 3, 60, 0));
  ASSERT_TRUE(table.insert(11, 4, 3, 60, 0));
  EXPECT_EQ(table.take_note_off(3, 61), kNoNote);
  EXPECT_EQ(table.take_note_off(3, 60), ends(11));
  EXPECT_EQ(table.take_note_off(3, 60), ends(10));
  EXPECT_EQ(table.take_note_off(3, 60), kNoNote);
  EXPECT_EQ(table.occupied(), 0);
}

TEST(MpeNoteTable, ANoteThatEndedAloneLeavesItsNoteOffToBeSwallowed) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  ScriptedEngine engine;
  table.insert(10, 4, 3, 60, 0);
  // Note 10 is not listed as active, so its slot is freed and one note-off becomes owed. The first
  // note-off to arrive pays that debt and must not end anything; the second finds nothing.
  table.reclaim_ended(engine);
  EXPECT_EQ(table.occupied(), 0);
  EXPECT_EQ(table.pending(3, 60), 1u);
  EXPECT_EQ(table.take_note_off(3, 60), kIgnore);
  EXPECT_EQ(table.take_note_off(3, 60), kNoNote);
}

TEST(MpeNoteTable, AnEndedOlderNoteHandsItsNoteOffToTheNextNewer) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  ScriptedEngine engine;
  engine.active = {11, 12};
  table.insert(11, 4, 3, 60, 0);
  // Age follows the identity, not the slot. When 10 ends, its owed note-off goes to 11, the
  // smallest identity above it, although 11 sits in an earlier slot.
  table.insert(10, 4, 3, 60, 0);  // an older identity in a later slot
  table.insert(12, 4, 3, 60, 0);
  table.reclaim_ended(engine);
  EXPECT_EQ(table.slots[0].saved_offs, 1u) << "11 is the next newer note after 10";
  EXPECT_EQ(table.slots[2].saved_offs, 0u);
  EXPECT_EQ(table.pending(3, 60), 0u);
  // Note-offs end 12, then 11. Ending 11 returns its saved debt of one to the key's counter, which
  // swallows the third note-off, and the fourth finds nothing.
  EXPECT_EQ(table.take_note_off(3, 60), ends(12));
  EXPECT_EQ(table.take_note_off(3, 60), ends(11));
  EXPECT_EQ(table.pending(3, 60), 1u);
  EXPECT_EQ(table.take_note_off(3, 60), kIgnore);
  EXPECT_EQ(table.take_note_off(3, 60), kNoNote);
}

TEST(MpeNoteTable, ANewNoteTakesOverTheKeysCounter) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  // Two note-offs are already owed when note 20 starts. They wait in its slot so that the next
  // note-off ends the new note, and they return to the counter afterwards.
  table.pending(3, 60) = 2;
  table.insert(20, 4, 3, 60, 1);
  EXPECT_EQ(table.slots[0].saved_offs, 2u);
  EXPECT_EQ(table.pending(3, 60), 0u);
  EXPECT_EQ(table.take_note_off(3, 60), ends(20));
  EXPECT_EQ(table.pending(3, 60), 2u);
}

TEST(MpeNoteTable, ASaturatedCounterSwallowsEveryNoteOffAndSaturatedCarriesStay) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  ScriptedEngine engine;
  // At the saturated value the true number owed is unknown, so the counter is not decremented and
  // swallows without end.
  table.pending(5, 1) = MpeNoteTable::kSaturated;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table.take_note_off(5, 1), kIgnore);
  EXPECT_EQ(table.pending(5, 1), MpeNoteTable::kSaturated);
  // The saturated count moves into the new note and back out when it is reclaimed; adding that
  // note's own debt must not wrap it around to a small number.
  table.insert(7, 4, 5, 1, 0);
  table.reclaim_ended(engine);
  EXPECT_EQ(table.pending(5, 1), MpeNoteTable::kSaturated) << "one more on a saturated count stays saturated";
}

TEST(MpeNoteTable, AFullTableRefusesAndKeepsItsNotes) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  // Identities 1 to 128 fill the slots across the channels.
  for (std::uint64_t i = 0; i < 128; ++i) ASSERT_TRUE(table.insert(i + 1, 4, i % 16, i % 128, 0));
  table.pending(2, 9) = 3;
  // The refusal has to come before the counter is moved, or the three owed note-offs would be lost
  // with no slot to hold them.
  EXPECT_FALSE(table.insert(999, 4, 2, 9, 0));
  EXPECT_EQ(table.occupied(), 128);
  EXPECT_EQ(table.pending(2, 9), 3u);
}

TEST(MpeNoteTable, ReleasingAChannelClearsItsRowButAZoneKeepsItsCounters) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  ScriptedEngine engine;
  table.insert(1, 4, 2, 60, 0);
  table.insert(2, 5, 9, 61, 1);
  table.insert(3, 4, 2, 62, 0);
  table.pending(2, 10) = 4;
  table.pending(9, 10) = 6;
  // Notes 1 and 3 on channel 2 are released in slot order, and the channel's counters are cleared,
  // including key 10, which had no note.
  table.release_channel(2, engine);
  ASSERT_EQ(engine.sent.size(), 2u);
  EXPECT_EQ(engine.sent[0].second, (MpeTrackCommand{MpeTrackCommand::kNoteOff, 1}));
  EXPECT_EQ(engine.sent[1].second, (MpeTrackCommand{MpeTrackCommand::kNoteOff, 3}));
  EXPECT_EQ(table.pending(2, 10), 0u);
  // The release goes to track 5, the one stored with note 2, while the debt of 6 on channel 9
  // stays.
  table.release_zone(1, engine);
  ASSERT_EQ(engine.sent.size(), 3u);
  EXPECT_EQ(engine.sent[2].first, 5);
  EXPECT_EQ(engine.sent[2].second.note_id, 2u);
  EXPECT_EQ(table.pending(9, 10), 6u);
  EXPECT_EQ(table.occupied(), 0);
}

TEST(MpeNoteTable, ExpressionReachesOnlyTheChannelsNotes) {
  MpeNoteTable table = MpeNoteTable::create(2048);
  ScriptedEngine engine;
  table.insert(1, 4, 2, 60, 0);
  table.insert(2, 4, 3, 60, 0);
  // Both notes share key 60 and differ in channel, so matching by key would send two commands
  // instead of one.
  const ChannelExpression e{1.5f, 0.5f, 0.25f, 0.75f};
  table.apply_expression(3, e, engine);
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(engine.sent[0].second.kind, MpeTrackCommand::kNoteExpression);
  EXPECT_EQ(engine.sent[0].second.note_id, 2u);
  EXPECT_EQ(engine.sent[0].second.expression, e);
  EXPECT_EQ(table.occupied(), 2);
}

TEST(MpeNoteTable, AnotherHistoryShapeIsABrokenInvariant) {
  EXPECT_ANY_THROW((void)MpeNoteTable::create(2049));
}

TEST(MpeZone, MemberCountsOfAConfigurationMessage) {
  struct Case {
    std::uint8_t lower, upper;
    bool upper_zone;
    std::uint8_t count;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> layout;
  };
  using P = std::pair<std::uint8_t, std::uint8_t>;
  // Two zones share at most 14 members, and the zone being set wins: from 10 lower, setting 5
  // upper cuts the lower to 14 - 5 = 9. A count of 15 uses the other manager's channel, so the
  // other zone goes to 0, and 16 is refused with no layout.
  const Case cases[] = {
      {10, 0, true, 5, P{9, 5}},   {10, 0, true, 15, P{0, 15}}, {10, 0, true, 16, std::nullopt},
      {10, 0, true, 0, P{10, 0}},  {10, 0, true, 4, P{10, 4}},  {0, 9, false, 7, P{7, 7}},
      {3, 9, false, 14, P{14, 0}}, {3, 0, false, 15, P{15, 0}}, {15, 0, true, 3, P{11, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mpe_zone::apply_member_count(c.lower, c.upper, c.upper_zone, c.count), c.layout)
        << int{c.lower} << "/" << int{c.upper} << (c.upper_zone ? " upper " : " lower ") << int{c.count};
  }
}

}  // namespace
}  // namespace synth
