/*
 * Checks how sequencer notes are cleaned, ordered and measured, and how a note and an MPE input
 * are laid out as bytes. sanitize takes raw notes and returns them clamped and sorted together
 * with an overall end, while the two writers append fixed layouts to a SceneBuffer.
 */
#include "synth/scene_records/notes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

namespace {

using synth::SequencerNote;

TEST(SequencerNotes, SanitizeClampsEachField) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SequencerNote in;
    SequencerNote out;
  };
  // Finite detune is held to -1200..1200, but an infinite one becomes 0 rather than the nearest
  // bound. NaN velocity becomes 0, a key above 127 becomes 127, and a zero second field is raised
  // to 1.
  const Case cases[] = {
      {{10, 5, 0.0f, 0.5f, 200}, {10, 5, 0.0f, 0.5f, 127}},
      {{10, 5, 0.0f, nan, 60}, {10, 5, 0.0f, 0.0f, 60}},
      {{10, 5, 5000.0f, 2.0f, 60}, {10, 5, 1200.0f, 1.0f, 60}},
      {{10, 5, -5000.0f, -1.0f, 60}, {10, 5, -1200.0f, 0.0f, 60}},
      {{10, 5, std::numeric_limits<float>::infinity(), 0.25f, 60}, {10, 5, 0.0f, 0.25f, 60}},
      {{10, 0, 3.0f, 0.25f, 60}, {10, 1, 3.0f, 0.25f, 60}},
  };
  for (const Case& c : cases) {
    const synth::SequencerNotes notes = synth::sequencer_notes::sanitize({c.in});
    ASSERT_EQ(notes.notes.size(), 1u);
    EXPECT_EQ(notes.notes[0], c.out);
  }
}

TEST(SequencerNotes, StableSortAndSaturatingEnd) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const synth::SequencerNotes notes = synth::sequencer_notes::sanitize({
      {300, 10, 0.0f, 0.1f, 1},
      {100, 50, 0.0f, 0.2f, 2},
      {300, 10, 0.0f, 0.3f, 3},
      {100, 5, 0.0f, 0.4f, 4},
      {0, 1000, 0.0f, 0.5f, 5},
  });
  std::vector<std::uint8_t> keys;
  for (const SequencerNote& n : notes.notes) keys.push_back(n.key);
  // Order follows the first field alone and ties keep their input order: key 2 stays ahead of key
  // 4 although its second field is larger.
  EXPECT_EQ(keys, (std::vector<std::uint8_t>{5, 2, 4, 1, 3}));
  // The end is the largest sum of the first two fields, here 0 + 1000 from the note that sorts
  // first, not the last note's 310.
  EXPECT_EQ(notes.end, 1000u);

  EXPECT_EQ(synth::sequencer_notes::sanitize({}).end, 0u);
  // max + 5 would wrap round to 4, so the sum stops at max.
  EXPECT_EQ(synth::sequencer_notes::sanitize({{max, 5, 0.0f, 1.0f, 60}, {7, 1, 0.0f, 1.0f, 60}}).end, max);
  EXPECT_EQ(synth::sequencer_notes::sanitize({{max - 5, 5, 0.0f, 1.0f, 60}}).end, max);
}

TEST(SceneRecords, NoteTakes25Bytes) {
  synth::SceneBuffer buffer;
  const SequencerNote note{0x0102030405060708ull, 0x11, -12.5f, 0.75f, 64};
  ASSERT_TRUE(synth::scene_notes::write_note(note, buffer));
  ASSERT_EQ(buffer.size(), 25u);
  // The key is written at offset 16, ahead of the two floats, although it is the last member: 8 +
  // 8 + 1 + 4 + 4 = 25.
  const synth::SceneBuffer head = {8, 7, 6, 5, 4, 3, 2, 1, 0x11, 0, 0, 0, 0, 0, 0, 0, 64};
  EXPECT_EQ(synth::SceneBuffer(buffer.begin(), buffer.begin() + 17), head);
  std::uint32_t detune = 0;
  std::uint32_t velocity = 0;
  std::memcpy(&detune, buffer.data() + 17, 4);
  std::memcpy(&velocity, buffer.data() + 21, 4);
  EXPECT_EQ(detune, std::bit_cast<std::uint32_t>(-12.5f));
  EXPECT_EQ(velocity, std::bit_cast<std::uint32_t>(0.75f));
}

TEST(SceneRecords, MpeInputInEncodingOrder) {
  synth::SceneBuffer buffer;
  const synth::MpeInputRecord record{7, 0, 2, 1, 3};
  ASSERT_TRUE(synth::scene_mpe::write_input(record, buffer));
  // The record's last three members are written first, then its first two.
  EXPECT_EQ(buffer, (synth::SceneBuffer{2, 1, 3, 7, 0}));
}

}  // namespace
