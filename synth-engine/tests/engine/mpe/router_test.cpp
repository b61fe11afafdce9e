/*
 * Feeds packed MIDI words to an MPE router and checks what it passes to a recording engine and
 * what it keeps in its zones, channel controls, note table and status. The helpers build the
 * router and the words, and the tests send them through the static handle_message, whose result
 * says whether the word was handled. The engine answers note starts and activity queries, so a
 * test can refuse a start or end a voice without telling the router and then watch its
 * bookkeeping. Setup messages are recorded too, so a test that counts commands clears the record
 * just before the step it measures.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "synth/engine/mpe/receiver.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// The two zones get different track numbers, so a recorded command shows which zone it was meant
// for.
constexpr std::uint8_t kLowerTrack = 3;
constexpr std::uint8_t kUpperTrack = 5;

// An engine that keeps the notes it was given, refuses note starts on
// request, and records every command and global expression.
struct RecordingEngine final : MpeEngine {
  struct Sent {
    bool global = false;
    std::uint8_t track = 0;
    MpeTrackCommand command;
    ChannelExpression expression;
  };
  struct Sounding {
    std::uint8_t track;
    std::uint64_t id;
  };

  // Both vectors get their room here, before a test starts to count allocations. The dispatch
  // functions are noexcept, so an allocation that failed there would end the process.
  RecordingEngine() {
    sent.reserve(4096);
    sounding.reserve(1024);
  }

  bool dispatch_track_command(std::uint8_t track, const MpeTrackCommand& command) noexcept override {
    // Records beyond the reserved room are dropped instead of growing the vector. Recording comes
    // before the refusal check, so a refused start appears in sent but not in sounding.
    if (sent.size() < sent.capacity()) sent.push_back({false, track, command, {}});
    switch (command.kind) {
      case MpeTrackCommand::kNoteOn:
        if (refuse_starts) return false;
        // The flag stays set once raised. It compares with the notes sounding now, so an id reused
        // after its voice ended does not raise it.
        for (const Sounding& s : sounding) duplicate_start = duplicate_start || s.id == command.note_id;
        sounding.push_back({track, command.note_id});
        return true;
      case MpeTrackCommand::kNoteOff:
        // A note-off finds its note by id alone, whatever the track, while all-sound-off below
        // clears by track. That is why an entry keeps both.
        std::erase_if(sounding, [&](const Sounding& s) { return s.id == command.note_id; });
        return true;
      case MpeTrackCommand::kAllSoundOff:
        std::erase_if(sounding, [&](const Sounding& s) { return s.track == track; });
        return true;
      default:
        return true;
    }
  }
  bool apply_global_expression(std::uint8_t track, const ChannelExpression& expression) noexcept override {
    if (sent.size() < sent.capacity()) sent.push_back({true, track, {}, expression});
    return true;
  }
  bool is_identified_note_active(std::uint8_t, std::uint64_t id) const noexcept override {
    for (const Sounding& s : sounding) {
      if (s.id == id) return true;
    }
    return false;
  }
  // The voice of the note ends by itself.
  void end_by_itself(std::uint64_t id) {
    // Nothing is recorded and the router is not called, so its note table goes on holding this id
    // until a later message makes it look.
    std::erase_if(sounding, [&](const Sounding& s) { return s.id == id; });
  }
  std::size_t count(std::uint8_t kind, std::uint8_t track) const {
    std::size_t n = 0;
    // A global entry carries a default command whose kind could match by chance, so it is left out
    // of the count.
    for (const Sent& s : sent) n += !s.global && s.command.kind == kind && s.track == track ? 1 : 0;
    return n;
  }
  std::size_t count(std::uint8_t kind) const { return count(kind, kLowerTrack) + count(kind, kUpperTrack); }

  std::vector<Sent> sent;
  std::vector<Sounding> sounding;
  bool refuse_starts = false;
  bool duplicate_start = false;
};

// Packs one byte per field from the lowest bits up: kind, channel, first and second data byte. For
// example note_on(4, 60) gives 0x643C0401, which reads back as velocity 100, key 60, channel 4,
// kind 1.
constexpr std::uint32_t message(std::uint8_t kind, std::uint8_t channel, std::uint8_t d1, std::uint8_t d2) {
  return std::uint32_t{kind} | std::uint32_t{channel} << 8 | std::uint32_t{d1} << 16 | std::uint32_t{d2} << 24;
}
constexpr std::uint32_t note_on(std::uint8_t ch, std::uint8_t key, std::uint8_t velocity = 100) {
  return message(1, ch, key, velocity);
}
constexpr std::uint32_t note_off(std::uint8_t ch, std::uint8_t key) { return message(0, ch, key, 0); }
constexpr std::uint32_t cc(std::uint8_t ch, std::uint8_t controller, std::uint8_t value) {
  return message(3, ch, controller, value);
}
// The bend value fills the upper 16 bits as one number instead of two data bytes. Valid values run
// from 0 to 16383 and rest at 8192; nothing is clamped here, so a test can also build one that is
// too large.
constexpr std::uint32_t bend(std::uint8_t ch, std::uint16_t value) {
  return 6u | std::uint32_t{ch} << 8 | std::uint32_t{value} << 16;
}

std::unique_ptr<MpeRouter> router(std::uint8_t lower, std::uint8_t upper, std::uint8_t tag = 0) {
  // Member counts, tag and track numbers share one word, a byte each. With 7 members in both zones
  // and tag 0 the word is 0x503000707. The casts to 64 bits matter for the upper track, whose byte
  // starts at bit 32.
  const std::uint64_t word = std::uint64_t{lower} | std::uint64_t{upper} << 8 | std::uint64_t{tag} << 16 |
                             std::uint64_t{kLowerTrack} << 24 | std::uint64_t{kUpperTrack} << 32;
  return MpeRouter::create(2048, word);
}

// Selects registered parameter (msb, lsb) on the channel and enters a value.
void rpn(MpeRouter& r, RecordingEngine& e, std::uint8_t ch, std::uint8_t lsb, std::uint8_t value,
         bool handled = true) {
  // Data entry acts on the parameter selected last on the same channel, so both selection messages
  // must come first. They are expected to succeed in any case; handled describes the data entry
  // alone, which is where a value out of range is refused.
  EXPECT_TRUE(MpeRouter::handle_message(r, cc(ch, 101, 0), e));
  EXPECT_TRUE(MpeRouter::handle_message(r, cc(ch, 100, lsb), e));
  EXPECT_EQ(MpeRouter::handle_message(r, cc(ch, 6, value), e), handled);
}

std::uint64_t last_start(const RecordingEngine& e) {
  // Searches backwards for the newest start, including one the engine refused. A result of 0 means
  // that no start was recorded.
  for (auto it = e.sent.rbegin(); it != e.sent.rend(); ++it) {
    if (!it->global && it->command.kind == MpeTrackCommand::kNoteOn) return it->command.note_id;
  }
  return 0;
}

TEST(MpeRouter, AConfigurationMessageOnTheUpperManagerSplitsAFullLowerZone) {
  auto r = router(15, 0);
  RecordingEngine e;
  ASSERT_TRUE(MpeRouter::handle_message(*r, note_on(4, 60), e));
  ASSERT_TRUE(MpeRouter::handle_message(*r, bend(5, 100), e));
  ASSERT_TRUE(MpeRouter::handle_message(*r, bend(13, 100), e));
  rpn(*r, e, 0, 0, 24);  // the lower manager's bend range
  e.sent.clear();

  // Channel 15 is still a member of the lower zone when this arrives. Three upper members take
  // channels 12 to 14 below their manager 15, which leaves channels 1 to 11, so 14 - 3 = 11
  // members, to the lower zone.
  rpn(*r, e, 15, 6, 3);
  EXPECT_EQ(r->lower, 11);
  EXPECT_EQ(r->upper, 3);
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(r->zone_of(ch), ch <= 11 ? std::optional<std::uint8_t>(0) : std::optional<std::uint8_t>(1)) << int{ch};
  }
  // Both zones were reset: silenced, their notes forgotten without note-offs.
  EXPECT_EQ(e.count(MpeTrackCommand::kAllSoundOff, kLowerTrack), 1u);
  EXPECT_EQ(e.count(MpeTrackCommand::kAllSoundOff, kUpperTrack), 1u);
  EXPECT_EQ(e.count(MpeTrackCommand::kNoteOff), 0u);
  EXPECT_EQ(r->notes.occupied(), 0);
  // The 24 entered before the split is gone, because the reset also brings back the default bend
  // ranges.
  EXPECT_EQ(r->bend_range[0], ZoneBendRange{});
  // A channel that stays a lower member keeps its bend; channels that moved
  // zone or role rest again.
  EXPECT_EQ(r->channel_controls[5].pitch_bend, 100);
  // Channel 13 moved from one zone to the other and channel 15 turned from member into manager.
  // The fourth control rests at 64 on a member and at 0 on a manager, so the role decides the
  // resting state.
  EXPECT_EQ(r->channel_controls[13], (ChannelControls{8192, 0, 0, 64, 0}));
  EXPECT_EQ(r->channel_controls[15], (ChannelControls{8192, 0, 0, 0, 0}));
  // Each reset zone's global expression is sent again.
  std::size_t globals = 0;
  for (const auto& s : e.sent) globals += s.global ? 1 : 0;
  EXPECT_EQ(globals, 2u);
  EXPECT_EQ(r->status().lower_members, 11);
}

TEST(MpeRouter, AConfigurationMessageOfZeroRemovesItsZoneAndSixteenIsRefused) {
  auto r = router(7, 7);
  RecordingEngine e;
  ASSERT_TRUE(MpeRouter::handle_message(*r, note_on(3, 60), e));
  // Fifteen members is the most a zone can hold, so 16 is unhandled and the count stays as it was.
  rpn(*r, e, 0, 6, 16, false);
  EXPECT_EQ(r->lower, 7);
  e.sent.clear();
  rpn(*r, e, 0, 6, 0);
  EXPECT_EQ(r->lower, 0);
  EXPECT_EQ(r->upper, 7);
  EXPECT_EQ(e.count(MpeTrackCommand::kAllSoundOff, kLowerTrack), 1u);
  EXPECT_EQ(e.count(MpeTrackCommand::kAllSoundOff, kUpperTrack), 0u) << "the upper zone kept its count";
  EXPECT_TRUE(e.sounding.empty());
  for (std::uint8_t ch = 0; ch < 8; ++ch) EXPECT_FALSE(r->zone_of(ch).has_value());
  // Without a zone, channel 3 has nobody to serve it: even the note-off of a note that was held
  // before the removal is unhandled, and it is not swallowed as after a refused start.
  EXPECT_FALSE(MpeRouter::handle_message(*r, note_on(3, 60), e));
  EXPECT_FALSE(MpeRouter::handle_message(*r, note_off(3, 60), e));
}

TEST(MpeRouter, PitchBendSensitivity) {
  auto r = router(7, 7);
  RecordingEngine e;
  // Sent on one member channel, the range applies to the members of the whole zone. The largest
  // accepted value is 96, and a refused 97 leaves the earlier value in place.
  rpn(*r, e, 1, 0, 96);
  EXPECT_EQ(r->bend_range[0].member, 96);
  rpn(*r, e, 1, 0, 97, false);
  EXPECT_EQ(r->bend_range[0].member, 96);
  EXPECT_TRUE(MpeRouter::handle_message(*r, cc(1, 38, 5), e));
  // On a manager channel the same parameter sets the manager's own range, so the member range of
  // the upper zone keeps its default of 48.
  rpn(*r, e, 15, 0, 12);
  EXPECT_EQ(r->bend_range[1].manager, 12);
  EXPECT_EQ(r->bend_range[1].member, 48);
  EXPECT_EQ(r->bend_range[0], (ZoneBendRange{2, 96}));
  // A non-registered selection makes data entry a no-op.
  EXPECT_TRUE(MpeRouter::handle_message(*r, cc(1, 99, 0), e));
  EXPECT_TRUE(MpeRouter::handle_message(*r, cc(1, 6, 3), e));
  EXPECT_EQ(r->bend_range[0].member, 96);
}

TEST(MpeRouter, MemberBendMovesItsNotesOverTheMemberRange) {
  auto r = router(7, 7);
  RecordingEngine e;
  ASSERT_TRUE(MpeRouter::handle_message(*r, note_on(2, 60), e));
  const std::uint64_t id = last_start(e);
  const struct {
    std::uint16_t value;
    float pitch;
  } cases[] = {{0, -48.0f}, {16383, 48.0f}, {8192, 0.0f}};
  for (const auto& c : cases) {
    e.sent.clear();
    ASSERT_TRUE(MpeRouter::handle_message(*r, bend(2, c.value), e));
    ASSERT_EQ(e.sent.size(), 1u);
    EXPECT_EQ(e.sent[0].command.kind, MpeTrackCommand::kNoteExpression);
    EXPECT_EQ(e.sent[0].command.note_id, id);
    EXPECT_EQ(e.sent[0].command.expression.pitch, c.pitch);
  }
  // The next note on the channel starts with the channel's expression.
  ASSERT_TRUE(MpeRouter::handle_message(*r, bend(2, 0), e));
  ASSERT_TRUE(MpeRouter::handle_message(*r, message(5, 2, 127, 0), e));
  ASSERT_TRUE(MpeRouter::handle_message(*r, note_on(2, 64, 127), e));
  const MpeTrackCommand& start = e.sent.back().command;
  // Bend 0 gives -48, pressure 127 gives 127 / 127 = 1, and the control that was not touched gives
  // its resting 64 / 127. The note gets them in its start command, without a separate expression
  // command.
  EXPECT_EQ(start.expression, (ChannelExpression{-48.0f, 1.0f, 0.0f, 64.0f / 127.0f}));
  EXPECT_EQ(start.value, 1.0f);
  EXPECT_EQ(start.key, 64);
  EXPECT_EQ(e.sent.back().track, kLowerTrack);
}

TEST(MpeRouter, ARefusedNoteOnSwallowsItsNoteOff) {
  auto r = router(7, 7);
  RecordingEngine e;
  e.refuse_starts = true;
  // The message counts as handled although the engine refused the start. The router remembers the
  // refused key, so the first note-off is dropped silently and just the second one counts as
  // unmatched.
  EXPECT_TRUE(MpeRouter::handle_message(*r, note_on(9, 40), e));
  e.refuse_starts = false;
  e.sent.clear();
  EXPECT_TRUE(MpeRouter::handle_message(*r, note_off(9, 40), e));
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(r->status().unmatched_offs, 0u);
  EXPECT_EQ(r->status().refused_notes, 1u);
  EXPECT_FALSE(r->status().identities_exhausted);
  EXPECT_TRUE(MpeRouter::handle_message(*r, note_off(9, 40), e));
  EXPECT_EQ(r->status().unmatched_offs, 1u);
}

TEST(MpeRouter, TwoNotesOnOneKeyEndNewestFirst) {
  auto r = router(7, 7);
  RecordingEngine e;
  MpeRouter::handle_message(*r, note_on(3, 60), e);
  const std::uint64_t first = last_start(e);
  MpeRouter::handle_message(*r, note_on(3, 60), e);
  const std::uint64_t second = last_start(e);
  MpeRouter::handle_message(*r, note_off(3, 60), e);
  EXPECT_EQ(e.sent.back().command, (MpeTrackCommand{MpeTrackCommand::kNoteOff, second}));
  MpeRouter::handle_message(*r, message(1, 3, 60, 0), e);  // velocity 0 ends a note too
  EXPECT_EQ(e.sent.back().command, (MpeTrackCommand{MpeTrackCommand::kNoteOff, first}));
}

// Two notes occupy the table after their voices ended. The note-off frees b, then the next note-on
// frees a and adds its own entry, which leaves one. The late note-off for a is swallowed without a
// command and without counting as unmatched.
TEST(MpeRouter, ANoteThatEndedByItselfIsReclaimedByTheNextAcceptedNoteOn) {
  auto r = router(7, 7);
  RecordingEngine e;
  MpeRouter::handle_message(*r, note_on(3, 60), e);
  const std::uint64_t a = last_start(e);
  MpeRouter::handle_message(*r, note_on(4, 61), e);
  const std::uint64_t b = last_start(e);
  e.end_by_itself(a);
  e.end_by_itself(b);
  EXPECT_EQ(r->notes.occupied(), 2);
  // Before the reclaim the note-off still ends the note.
  MpeRouter::handle_message(*r, note_off(4, 61), e);
  EXPECT_EQ(e.sent.back().command, (MpeTrackCommand{MpeTrackCommand::kNoteOff, b}));
  MpeRouter::handle_message(*r, note_on(5, 62), e);
  EXPECT_EQ(r->notes.occupied(), 1);
  e.sent.clear();
  MpeRouter::handle_message(*r, note_off(3, 60), e);
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(r->status().unmatched_offs, 0u);
}

TEST(MpeRouter, The129thNoteResetsTheRouter) {
  auto r = router(15, 0);
  RecordingEngine e;
  for (int i = 0; i < 128; ++i) {
    // The keys 0 to 127 are all different and no voice ends, so the table fills up with nothing to
    // reclaim. Channel 2 never gets key 127 here (that one goes to channel 8), so the extra note
    // below is a new one.
    ASSERT_TRUE(MpeRouter::handle_message(*r, note_on(1 + i % 15, i), e));
  }
  EXPECT_EQ(r->notes.occupied(), 128);
  ASSERT_TRUE(MpeRouter::handle_message(*r, bend(2, 0), e));
  e.sent.clear();
  ASSERT_TRUE(MpeRouter::handle_message(*r, note_on(2, 127), e));
  EXPECT_EQ(e.count(MpeTrackCommand::kAllSoundOff, kLowerTrack), 1u);
  EXPECT_EQ(e.count(MpeTrackCommand::kAllSoundOff, kUpperTrack), 1u);
  EXPECT_TRUE(e.sounding.empty());
  EXPECT_EQ(r->notes.occupied(), 0);
  EXPECT_EQ(r->status().refused_notes, 1u);
  EXPECT_EQ(r->channel_controls[2].pitch_bend, 8192);
  e.sent.clear();
  // The refused note is remembered across the reset it caused, so its note-off still finds its
  // match.
  ASSERT_TRUE(MpeRouter::handle_message(*r, note_off(2, 127), e));
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(r->status().unmatched_offs, 0u);
}

TEST(MpeRouter, NoteIdentitiesCarryTheInvertedTagAndRunOut) {
  // The tag fills the top byte of the identity with its highest bit flipped, and the serial starts
  // at 1. Tag 0 therefore gives 2^63 + 1, and tag 128 gives plain 1.
  for (const auto [tag, first] : {std::pair<std::uint8_t, std::uint64_t>{0, 9223372036854775809u}, {128, 1u}}) {
    auto r = router(7, 7, tag);
    RecordingEngine e;
    MpeRouter::handle_message(*r, note_on(1, 60), e);
    EXPECT_EQ(last_start(e), first) << int{tag};
  }
  auto r = router(7, 7, 128);
  RecordingEngine e;
  // With tag 128 the top byte is 0, so the identity equals the serial. One identity is left; the
  // start after it is refused by the router itself and does not reach the engine.
  r->next_note_serial = MpeRouter::kIdentityLimit - 1;
  MpeRouter::handle_message(*r, note_on(1, 60), e);
  EXPECT_EQ(last_start(e), MpeRouter::kIdentityLimit - 1);
  e.sent.clear();
  MpeRouter::handle_message(*r, note_on(1, 61), e);
  EXPECT_TRUE(e.sent.empty());
  EXPECT_TRUE(r->status().identities_exhausted);
  MpeRouter::reset(*r, e);
  MpeRouter::handle_message(*r, note_on(1, 62), e);
  EXPECT_EQ(r->status().refused_notes, 1u) << "no reset brings identities back";
}

TEST(MpeRouter, ZoneControllersBelongToTheManager) {
  auto r = router(7, 7);
  RecordingEngine e;
  for (const std::uint8_t controller : {64, 1, 121}) {
    EXPECT_FALSE(MpeRouter::handle_message(*r, cc(3, controller, 127), e)) << int{controller};
  }
  EXPECT_TRUE(e.sent.empty());
  // Hold is a switch: 64 is the lowest value that turns it on, and it is sent as 1.
  EXPECT_TRUE(MpeRouter::handle_message(*r, cc(15, 64, 64), e));
  EXPECT_EQ(e.sent.back().track, kUpperTrack);
  EXPECT_EQ(e.sent.back().command.kind, MpeTrackCommand::kHold);
  EXPECT_EQ(e.sent.back().command.value, 1.0f);
  EXPECT_TRUE(MpeRouter::handle_message(*r, cc(0, 1, 127), e));
  EXPECT_TRUE(e.sent.back().global);
  EXPECT_EQ(e.sent.back().expression.modulation, 1.0f);
}

TEST(MpeRouter, AllNotesOffOnAManagerEndsTheZoneOnAMemberTheChannel) {
  auto r = router(7, 7);
  RecordingEngine e;
  MpeRouter::handle_message(*r, note_on(1, 60), e);
  MpeRouter::handle_message(*r, note_on(2, 60), e);
  MpeRouter::handle_message(*r, note_on(9, 60), e);
  // Of three notes this ends the one on channel 2. The manager message then ends the one on
  // channel 1, and the note on channel 9 belongs to the upper zone and stays.
  EXPECT_TRUE(MpeRouter::handle_message(*r, cc(2, 123, 0), e));
  EXPECT_EQ(r->notes.occupied(), 2);
  EXPECT_TRUE(MpeRouter::handle_message(*r, cc(0, 123, 0), e));
  EXPECT_EQ(r->notes.occupied(), 1);
  EXPECT_EQ(e.sounding.size(), 1u);
}

TEST(MpeRouter, MessagesItDoesNotHandle) {
  // Members are channels 1 to 3 and 12 to 14, so channel 7 has no zone. The words on channel 1
  // reach a valid member and are refused for their content.
  auto r = router(3, 3);
  RecordingEngine e;
  const std::uint32_t refused[] = {
      message(7, 1, 60, 100),   // no such kind
      message(1, 16, 60, 100),  // channel 16
      message(1, 1, 128, 100),  // data above 127
      bend(1, 16384),
      note_on(7, 60),           // between the zones
      message(2, 1, 60, 10),    // polyphonic pressure
      message(4, 1, 3, 0),      // program change
      cc(1, 7, 100),            // volume
  };
  for (const std::uint32_t m : refused) EXPECT_FALSE(MpeRouter::handle_message(*r, m, e)) << std::hex << m;
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(r->status(), (MpeStatus{0, 0, 3, 3, {48, 48}, {2, 2}, 0, false}));
}

TEST(MpeRouter, AResetSilencesBothTracksAndReturnsToTheBuiltState) {
  auto r = router(7, 7);
  RecordingEngine e;
  MpeRouter::handle_message(*r, note_on(1, 60), e);
  MpeRouter::handle_message(*r, note_on(9, 60), e);
  // This note-off matches nothing and raises the unmatched count, so the reset has a counter to
  // clear. The reconfiguration below likewise gives it a member count to restore.
  MpeRouter::handle_message(*r, note_off(2, 1), e);
  MpeRouter::handle_message(*r, bend(9, 0), e);
  rpn(*r, e, 15, 6, 2);
  e.sent.clear();
  MpeRouter::reset(*r, e);
  ASSERT_EQ(e.sent.size(), 4u);
  EXPECT_EQ(e.sent[0].command.kind, MpeTrackCommand::kAllSoundOff);
  EXPECT_TRUE(e.sent[1].global);
  EXPECT_EQ(e.sent[1].expression, ChannelExpression{});
  EXPECT_EQ(e.sent[2].track, kUpperTrack);
  EXPECT_TRUE(e.sounding.empty());
  EXPECT_EQ(r->status(), (MpeStatus{0, 0, 7, 7, {48, 48}, {2, 2}, 0, false}));
  EXPECT_EQ(r->channel_controls[9], (ChannelControls{8192, 0, 0, 64, 0}));
  EXPECT_EQ(r->rpn_selection[15], RpnSelection{});
  MpeRouter::handle_message(*r, note_on(1, 60), e);
  // The first two starts took serials 1 and 2. Going on with 3 after the reset keeps an identity
  // from being used twice; the mask cuts off the tag in the top byte.
  EXPECT_EQ(last_start(e) & 0xffff, 3u) << "the note counter keeps growing";
}

TEST(MpeRouter, HandlingMessagesAllocatesNothing) {
  auto r = router(7, 7);
  RecordingEngine e;
  const std::uint32_t script[] = {note_on(1, 60), bend(1, 0),       cc(1, 74, 3), message(5, 1, 9, 0),
                                  cc(0, 1, 20),   cc(0, 64, 127),    note_off(1, 60), cc(0, 101, 0),
                                  cc(0, 100, 6),  cc(0, 6, 4),       note_on(2, 60), cc(0, 121, 0),
                                  cc(0, 123, 0)};
  // Counting begins after the router and the engine have reserved their memory. Three rounds with
  // a reset between them also cover the path back to the built state.
  test_support::AllocationCounter counter;
  for (int round = 0; round < 3; ++round) {
    for (const std::uint32_t m : script) (void)MpeRouter::handle_message(*r, m, e);
    MpeRouter::reset(*r, e);
  }
  EXPECT_EQ(counter.count(), 0u);
}

// Random MIDI words, voices that end by themselves and refused note starts:
// the router never sounds more than 128 notes, never starts an identity
// twice, and a reset leaves nothing it started sounding.
TEST(MpeRouter, RandomMessagesKeepTheNotesBounded) {
  std::mt19937 random(90);
  auto r = router(6, 5);
  RecordingEngine e;
  const std::uint8_t kinds[] = {0, 1, 1, 1, 3, 5, 6, 2, 4, 7};
  for (int i = 0; i < 1000000; ++i) {
    const std::uint32_t word = random();
    const std::uint8_t kind = kinds[word % 10];
    // Mostly valid messages on few keys, so notes meet on the same keys.
    const std::uint8_t d1 = (word >> 8) % 8 == 0 ? static_cast<std::uint8_t>(word >> 16) : (word >> 16) % 24;
    const std::uint8_t controllers[] = {1, 6, 38, 64, 74, 98, 100, 101, 121, 123};
    const std::uint8_t controller = controllers[(word >> 20) % 10];
    // The remainder of 17 lets channel 16 through now and then, which the router must refuse. With
    // kind 6 the two data bytes form the bend, so a second byte of 64 or more makes it too large.
    std::uint32_t m = message(kind, (word >> 4) % 17, kind == 3 ? controller : d1, (word >> 24) & 0x7f);
    e.refuse_starts = (word & 0x3f) == 1;
    (void)MpeRouter::handle_message(*r, m, e);
    if ((word & 0xff) == 7 && !e.sounding.empty()) e.end_by_itself(e.sounding[(word >> 8) % e.sounding.size()].id);
    if (i % 100000 == 99999) {
      MpeRouter::reset(*r, e);
      ASSERT_TRUE(e.sounding.empty()) << i;
    }
    ASSERT_LE(e.sounding.size(), 128u) << i;
    ASSERT_LE(r->notes.occupied(), 128u);
    e.sent.clear();
  }
  EXPECT_FALSE(e.duplicate_start);
}

}  // namespace
}  // namespace synth
