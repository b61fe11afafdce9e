/*
 * Tests the receiver that holds the zone layout, channel controls and notes for one MPE input. It
 * is created from a packed configuration, which fixes the zones and each channel's resting values.
 * From then on controls are turned into expression by the zone's bend range and sent to an engine,
 * member values for each note and manager values for the whole track. A recording engine keeps
 * those calls in order, since the order of a reset's messages is part of what is checked.
 */
#include "synth/engine/mpe/receiver.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/invariant.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::ChannelControls;
using synth::ChannelExpression;
using synth::MpeReceiver;
using synth::MpeTrackCommand;

// When global is set the expression is filled and the command stays default; otherwise it is the
// other way round.
struct Event {
  bool global = false;
  std::uint8_t track = 0;
  MpeTrackCommand command;
  ChannelExpression expression;
};

class RecordingEngine final : public synth::MpeEngine {
 public:
  // Reserved in advance so that recording does not disturb the allocation count taken around a
  // reset.
  RecordingEngine() { events.reserve(256); }
  bool dispatch_track_command(std::uint8_t track, const MpeTrackCommand& command) noexcept override {
    events.push_back({false, track, command, {}});
    return true;
  }
  bool apply_global_expression(std::uint8_t track, const ChannelExpression& expression) noexcept override {
    events.push_back({true, track, {}, expression});
    return true;
  }
  // Each note reads as still sounding, so none looks ended to the receiver.
  bool is_identified_note_active(std::uint8_t, std::uint64_t) const noexcept override { return true; }
  std::vector<Event> events;
};

// Packs one byte per field from the low end up. With 7 and 7 and the defaults the result is
// 0x05032a0707. Each part is widened to 64 bits before shifting, as the upper track lands above
// bit 31.
constexpr std::uint64_t configuration(std::uint8_t lower, std::uint8_t upper, std::uint8_t tag = 0x2a,
                                      std::uint8_t lower_track = 3, std::uint8_t upper_track = 5) {
  return std::uint64_t{lower} | std::uint64_t{upper} << 8 | std::uint64_t{tag} << 16 |
         std::uint64_t{lower_track} << 24 | std::uint64_t{upper_track} << 32;
}

TEST(MpeReceiver, BuildsTheZonesFromTheConfiguration) {
  const auto r = MpeReceiver::create(2048, configuration(7, 7));
  EXPECT_EQ(r->lower, 7);
  EXPECT_EQ(r->upper, 7);
  EXPECT_EQ(r->configured_lower, 7);
  EXPECT_EQ(r->configured_upper, 7);
  EXPECT_EQ(r->identity_tag, 0x2a);
  EXPECT_EQ(r->zone_track[0], 3);
  EXPECT_EQ(r->zone_track[1], 5);
  EXPECT_EQ(r->next_note_serial, 1u);
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    // Seven lower members take channels 1 to 7 and seven upper ones 8 to 14, which leaves 0 and 15
    // as managers. Members start with timbre 64 and managers with 0; bend starts at its centre,
    // 8192.
    const bool member = ch >= 1 && ch <= 14;
    EXPECT_EQ(r->is_member_channel(ch), member) << int{ch};
    EXPECT_EQ(r->channel_controls[ch], (ChannelControls{8192, 0, 0, static_cast<std::uint8_t>(member ? 64 : 0), 0}));
    EXPECT_EQ(r->rpn_selection[ch], (synth::RpnSelection{1, 127, 127}));
  }
  for (const auto& slot : r->notes.slots) EXPECT_EQ(slot.state, synth::MpeNoteSlot::kFree);
  ASSERT_EQ(r->notes.history.size(), 2048u);
  for (const auto entry : r->notes.history) EXPECT_EQ(entry, 0u);
  EXPECT_EQ(r->bend_range[0].manager, 2);
  EXPECT_EQ(r->bend_range[1].member, 48);
}

TEST(MpeReceiver, MemberTimbresByConfiguration) {
  struct Case {
    std::uint8_t lower;
    std::uint8_t upper;
    std::uint16_t members;  // bit per channel
  };
  // Lower members count up from channel 1 and upper ones down from 14. For 3 and 2 that is 0x000e
  // for channels 1 to 3 plus 0x6000 for 13 and 14, giving 0x600e. Counts too large for the 16
  // channels are cut off at the zone's last possible member.
  const Case cases[] = {
      {15, 0, 0xfffe},       // every channel but 0
      {0, 15, 0x7fff},       // no lower zone: channel 0 is an upper member
      {0, 0, 0x0000},
      {3, 2, 0x600e},        // 1..3 and 13..14
      {10, 10, 0x7ffe},      // overlap: the lower rule first
      {255, 255, 0xfffe},    // counts past 15 (the configuration checks let them through)
      {0, 200, 0x7fff},
  };
  for (const Case& c : cases) {
    const auto r = MpeReceiver::create(2048, configuration(c.lower, c.upper));
    for (std::uint8_t ch = 0; ch < 16; ++ch) {
      const bool member = (c.members >> ch) & 1;
      EXPECT_EQ(r->channel_controls[ch].timbre, member ? 64 : 0) << int{c.lower} << "/" << int{c.upper} << " ch " << int{ch};
    }
  }
}

TEST(MpeReceiver, AnotherHistoryShapeIsABrokenInvariant) {
  try {
    (void)MpeReceiver::create(2047, configuration(7, 7));
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "MIDI channel/pitch history has a fixed shape");
  }
}

TEST(MpeReceiver, PitchBendMapsOntoTheZoneRange) {
  struct Case {
    std::uint16_t bend;
    bool manager;
    float pitch;
  };
  // The two halves scale separately around 8192, so both ends reach the full range exactly. For
  // the manager, 4096 gives (4096 - 8192) / 8192 * 2 = -1.
  const Case cases[] = {{0, false, -48.0f}, {16383, false, 48.0f}, {8192, false, 0.0f},
                        {0, true, -2.0f},   {16383, true, 2.0f},   {4096, true, -1.0f}};
  for (const Case& c : cases) {
    const auto r = MpeReceiver::create(2048, configuration(7, 7));
    r->channel_controls[0] = {c.bend, 127, 0, 127, 0};
    // The same channel is read in each row; the last argument alone chooses between the member
    // range of 48 and the manager range of 2.
    const ChannelExpression e = MpeReceiver::expression(*r, 0, 0, c.manager);
    EXPECT_EQ(e.pitch, c.pitch) << c.bend;
    EXPECT_EQ(e.pressure, 1.0f);
    EXPECT_EQ(e.timbre, 1.0f);
  }
}

TEST(MpeReceiver, ALowerResetWithoutALowerZoneOnlySendsHoldOff) {
  const auto r = MpeReceiver::create(2048, configuration(0, 7));
  // An off-rest value that must survive: with no lower members, channel 0 belongs to the upper
  // zone, and a lower reset may not touch it. The hold release still goes to the lower track.
  r->channel_controls[0].pitch_bend = 100;
  RecordingEngine engine;
  MpeReceiver::reset_zone_controls(*r, 0, engine);
  ASSERT_EQ(engine.events.size(), 1u);
  EXPECT_FALSE(engine.events[0].global);
  EXPECT_EQ(engine.events[0].track, 3);
  EXPECT_EQ(engine.events[0].command.kind, MpeTrackCommand::kHold);
  EXPECT_EQ(engine.events[0].command.value, 0.0f);
  EXPECT_EQ(r->channel_controls[0].pitch_bend, 100);
}

TEST(MpeReceiver, ZoneResetsRestoreAndSendEachChannel) {
  const auto r = MpeReceiver::create(2048, configuration(7, 7));
  // Every channel starts away from rest, so both a missed reset and one that spills into the other
  // zone show up.
  for (auto& c : r->channel_controls) c = {0, 90, 80, 10, 0};
  for (auto& s : r->rpn_selection) s = {0, 0, 6};
  // Two notes sounding on channel 9 of the upper zone, one on channel 2.
  r->notes.slots[4] = {0x1001, 5, 9, 0};
  // A high slot number checks that the reset looks through the table beyond its first entries.
  r->notes.slots[70] = {0x1002, 5, 9, 1};
  r->notes.slots[9] = {0x2001, 3, 2, 0};
  RecordingEngine engine;
  test_support::AllocationCounter counter;
  MpeReceiver::reset_zone_controls(*r, 1, engine);
  EXPECT_EQ(counter.count(), 0u);

  // Hold off comes first, then the channels in ascending order. The upper manager is channel 15,
  // so the two notes on channel 9 are sent before the global expression.
  ASSERT_EQ(engine.events.size(), 4u);
  EXPECT_EQ(engine.events[0].track, 5);
  EXPECT_EQ(engine.events[0].command.kind, MpeTrackCommand::kHold);
  // Members rest at a timbre of 64 / 127, while the manager's global expression rests at zero
  // throughout.
  const ChannelExpression member_rest{0.0f, 0.0f, 0.0f, 64.0f / 127.0f};
  for (int i : {1, 2}) {
    EXPECT_EQ(engine.events[i].command.kind, MpeTrackCommand::kNoteExpression);
    EXPECT_EQ(engine.events[i].command.expression, member_rest);
    EXPECT_EQ(engine.events[i].track, 5);
  }
  EXPECT_EQ(engine.events[1].command.note_id, 0x1001u);
  EXPECT_EQ(engine.events[2].command.note_id, 0x1002u);
  EXPECT_TRUE(engine.events[3].global);
  EXPECT_EQ(engine.events[3].track, 5);
  EXPECT_EQ(engine.events[3].expression, (ChannelExpression{}));
  // Channels 8 to 15 are back at rest and 0 to 7 keep their old values, parameter selection
  // included.
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    const bool upper = ch >= 8;
    const ChannelControls controls =
        upper ? ChannelControls{8192, 0, 0, static_cast<std::uint8_t>(ch == 15 ? 0 : 64), 0}
              : ChannelControls{0, 90, 80, 10, 0};
    const synth::RpnSelection rpn = upper ? synth::RpnSelection{} : synth::RpnSelection{0, 0, 6};
    EXPECT_EQ(r->channel_controls[ch], controls) << int{ch};
    EXPECT_EQ(r->rpn_selection[ch], rpn) << int{ch};
  }

  engine.events.clear();
  // In the lower zone the manager is channel 0, so the global expression now precedes the note on
  // channel 2.
  MpeReceiver::reset_zone_controls(*r, 0, engine);
  ASSERT_EQ(engine.events.size(), 3u);
  EXPECT_EQ(engine.events[0].track, 3);
  EXPECT_TRUE(engine.events[1].global);
  EXPECT_EQ(engine.events[1].track, 3);
  EXPECT_EQ(engine.events[2].command.note_id, 0x2001u);
  for (std::uint8_t ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(r->channel_controls[ch], (ChannelControls{8192, 0, 0, static_cast<std::uint8_t>(ch == 0 ? 0 : 64), 0}));
  }
}

TEST(MpeReceiverDeathTest, AChannelAbove15Stops) {
  const auto r = MpeReceiver::create(2048, configuration(7, 7));
  RecordingEngine engine;
  // The first channel past the end ends the process with a message containing this text, unlike
  // the wrong history size, which throws and can be caught.
  EXPECT_DEATH(MpeReceiver::apply_channel_controls(*r, 16, 0, false, engine), "below 16");
}

}  // namespace
