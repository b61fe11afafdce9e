/*
 * Drives a sequence player by hand, frame by frame, and checks the note calls that reach a logging
 * instrument. play_due sends the releases and starts that fall on the given frame, and
 * next_event_from tells the caller which frame to visit next. Started keys are held with an
 * absolute release frame until they are released, the player is moved, or the sequence is
 * replaced.
 */
#include "synth/engine/schedule/sequence/player.hpp"

#include <gtest/gtest.h>

#include "engine/loop_fixture.hpp"

namespace synth {
namespace {

using test::LogEntry;
using test::LoopInstrument;

SequencerNotes player_notes(std::vector<SequencerNote> list) { return sequencer_notes::sanitize(std::move(list)); }

TEST(SequencePlayer, PlaysEventsExactlyAtTheirFrame) {
  SequencePlayer player(player_notes({{.start = 100, .length = 10, .velocity = 1.0f, .key = 60},
                               {.start = 100, .length = 20, .velocity = 1.0f, .key = 64}}));
  LoopInstrument view;
  player.play_due(99, view);
  EXPECT_EQ(view.note_ons, 0u);
  player.play_due(100, view);
  EXPECT_EQ(view.note_ons, 2u);
  EXPECT_EQ(player.held_count(), 2u);
  // Moving back to the same frame makes its events playable again. move_to is given no instrument,
  // so it clears the held keys without sending note-offs; a caller that needs the sound to stop
  // must see to that itself.
  player.move_to(100);
  EXPECT_EQ(player.held_count(), 0u);
  player.play_due(100, view);
  EXPECT_EQ(view.note_ons, 4u);
  player.play_due(101, view);  // events before the position are never played
  EXPECT_EQ(view.note_ons, 4u);
}

// Key 60 ends at frame 50 and starts again there. The release has to go out first, or it would cut
// off the note that has just started.
TEST(SequencePlayer, ReleasesDueKeysBeforeStartingNewNotes) {
  SequencePlayer player(player_notes({{.start = 0, .length = 50, .velocity = 1.0f, .key = 60},
                               {.start = 50, .length = 50, .velocity = 1.0f, .key = 60},
                               {.start = 50, .length = 500, .velocity = 1.0f, .key = 62}}));
  LoopInstrument view;
  player.play_due(0, view);
  // Clearing the log leaves only the calls made at frame 50.
  view.logged = 0;
  player.play_due(50, view);
  using K = LogEntry::Kind;
  EXPECT_EQ(view.kinds(), (std::vector<K>{K::NoteOff, K::NoteOn, K::NoteOn}));
  // Key 60 is held anew and key 62 joins it, with its release at 50 + 500 = 550.
  EXPECT_EQ(player.held_count(), 2u);
  EXPECT_EQ(player.held_key(62).release, 550u);
}

// The key is held once, however often it is started. The second start at frame 10 replaces the
// release at 500 with 10 + 20 = 30, so the earlier note's end no longer counts.
TEST(SequencePlayer, RestartedKeyTakesTheNewReleaseFrame) {
  SequencePlayer player(player_notes({{.start = 0, .length = 500, .velocity = 1.0f, .key = 60},
                               {.start = 10, .length = 20, .velocity = 1.0f, .key = 60}}));
  LoopInstrument view;
  player.play_due(0, view);
  player.play_due(10, view);
  EXPECT_EQ(player.held_count(), 1u);
  EXPECT_EQ(player.held_key(60).release, 30u);
  EXPECT_EQ(player.next_event_from(11), std::optional<std::uint64_t>(30));
}

// The next event is the nearer of the next start and the earliest held release. After the start at
// 0 that is the release at 500, ahead of the start at 800; from 501 on, the passed release is
// ignored.
TEST(SequencePlayer, NextEventLooksAtStartsAndReleases) {
  SequencePlayer player(player_notes({{.start = 0, .length = 500, .velocity = 1.0f, .key = 60},
                               {.start = 800, .length = 5, .velocity = 1.0f, .key = 61}}));
  LoopInstrument view;
  EXPECT_EQ(player.next_event_from(0), std::optional<std::uint64_t>(0));
  player.play_due(0, view);
  EXPECT_EQ(player.next_event_from(1), std::optional<std::uint64_t>(500));
  EXPECT_EQ(player.next_event_from(501), std::optional<std::uint64_t>(800));
  SequencePlayer held_only(player_notes({{.start = 0, .length = 500, .velocity = 1.0f, .key = 60}}));
  held_only.play_due(0, view);
  EXPECT_EQ(held_only.next_event_from(1), std::optional<std::uint64_t>(500));
  EXPECT_EQ(held_only.next_event_from(501), std::nullopt);
  EXPECT_EQ(SequencePlayer().next_event_from(0), std::nullopt);
}

// The cursor becomes the number of events that start before the position. Position 20 gives 1, so
// both events at 20 are still to be played, and 21 gives 3. Past the last event the cursor equals
// the event count, 4.
TEST(SequencePlayer, MoveToFindsTheLowerBound) {
  SequencePlayer player(player_notes({{.start = 10, .key = 1}, {.start = 20, .key = 2}, {.start = 20, .key = 3},
                               {.start = 30, .key = 4}}));
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 0}, {10, 0}, {11, 1}, {20, 1}, {21, 3}, {31, 4}};
  for (const auto& [position, cursor] : cases) {
    player.move_to(position);
    EXPECT_EQ(player.cursor(), cursor) << position;
  }
}

// Replacing needs the instrument because both held keys must get their note-offs before their
// sequence goes away. Key 127 checks the top of the key range. The old notes are handed back to
// the caller, and the cursor restarts at 0.
TEST(SequencePlayer, ReplaceReleasesHeldKeysAndReturnsTheOldSequence) {
  SequencePlayer player(player_notes({{.start = 0, .length = 100, .velocity = 1.0f, .key = 40},
                               {.start = 0, .length = 100, .velocity = 1.0f, .key = 127}}));
  LoopInstrument view;
  player.play_due(0, view);
  const SequencerNotes old = player.replace_sequence(player_notes({{.start = 5, .key = 70}}), view);
  EXPECT_EQ(view.note_offs, 2u);
  EXPECT_EQ(old.notes.size(), 2u);
  EXPECT_EQ(player.held_count(), 0u);
  EXPECT_EQ(player.cursor(), 0u);
  EXPECT_EQ(player.sequence().notes.at(0).key, 70);
}

TEST(SequencePlayer, ReleaseFrameSaturates) {
  // UINT64_MAX - 1 plus 10 would wrap around to frame 8, long before the start, so the release is
  // held at UINT64_MAX instead.
  SequencePlayer player(player_notes({{.start = UINT64_MAX - 1, .length = 10, .velocity = 1.0f, .key = 60}}));
  LoopInstrument view;
  player.play_due(UINT64_MAX - 1, view);
  EXPECT_EQ(player.held_key(60).release, UINT64_MAX);
}

}  // namespace
}  // namespace synth
