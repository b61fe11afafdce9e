/*
 * Checks the notes of a key, the bit masks of the scale catalogue and the semitone offsets of the
 * seven degrees. The three views describe the same scales, so a change to one mode has to show up
 * consistently in the mask, the offsets and the spelled-out notes.
 */
#include "harmony/tonal/key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using harmony::KeyMode;
using harmony::PitchClass;
using harmony::ScaleKind;
using harmony::TonalKey;

// Joins the names with single spaces in the order the key gives them, so a comparison covers the
// order and the starting note too.
std::string scale_text(TonalKey key) {
  std::string out;
  for (const auto pc : key.scale_pitch_classes()) {
    if (!out.empty()) out += ' ';
    out += pc.name();
  }
  return out;
}

TEST(TonalKey, DefaultsToCMajor) {
  EXPECT_EQ(TonalKey{}, (TonalKey{PitchClass::C, KeyMode::Major}));
}

// The first four rows hold the same seven notes from different tonics, which shows that each list
// starts at its own tonic. B major also wraps past 11.
TEST(TonalKey, ScalePitchClasses) {
  struct Case { TonalKey key; std::string_view scale; };
  const Case cases[] = {
      {{PitchClass::C, KeyMode::Major}, "C D E F G A B"},
      {{PitchClass::A, KeyMode::NaturalMinor}, "A B C D E F G"},
      {{PitchClass::D, KeyMode::Dorian}, "D E F G A B C"},
      {{PitchClass::G, KeyMode::Mixolydian}, "G A B C D E F"},
      {{PitchClass::B, KeyMode::Major}, "B C# D# E F# G# A#"},
      {{PitchClass::Fs, KeyMode::NaturalMinor}, "F# G# A B C# D E"},
  };
  for (const auto& c : cases) EXPECT_EQ(scale_text(c.key), c.scale) << c.scale;
}

TEST(ScaleMask, Catalogue) {
  using harmony::diatonic::scale_mask;
  EXPECT_EQ(scale_mask(ScaleKind::Chromatic), 0x0FFF);
  // Bit n stands for n semitones above the root, lowest bit first: this mask has bits 0, 2, 4, 5,
  // 7, 9 and 11.
  EXPECT_EQ(scale_mask(ScaleKind::Major), 0b1010'1011'0101);
  EXPECT_EQ(scale_mask(ScaleKind::NaturalMinor), 0b0101'1010'1101);
  EXPECT_EQ(scale_mask(ScaleKind::HarmonicMinor), 0b1001'1010'1101);
  EXPECT_EQ(scale_mask(ScaleKind::MelodicMinor), 0b1010'1010'1101);
  EXPECT_EQ(scale_mask(ScaleKind::Dorian), 0b0110'1010'1101);
  EXPECT_EQ(scale_mask(ScaleKind::Phrygian), 0b0101'1010'1011);
  EXPECT_EQ(scale_mask(ScaleKind::Lydian), 0b1010'1101'0101);
  EXPECT_EQ(scale_mask(ScaleKind::Mixolydian), 0b0110'1011'0101);
  EXPECT_EQ(scale_mask(ScaleKind::Locrian), 0b0101'0110'1011);
  EXPECT_EQ(scale_mask(ScaleKind::MajorPentatonic), 0b0010'1001'0101);
  EXPECT_EQ(scale_mask(ScaleKind::MinorPentatonic), 0b0100'1010'1001);
  EXPECT_EQ(scale_mask(ScaleKind::Blues), 0b0100'1110'1001);
  // A custom mask comes back whole, including bits 12 to 15, which lie above the octave.
  EXPECT_EQ(scale_mask(ScaleKind::custom(0xF00F)), 0xF00F);
  EXPECT_EQ(scale_mask(ScaleKind::Custom), 0);
}

TEST(DegreeOffsets, FollowTheModesScale) {
  using A = std::array<std::uint8_t, 7>;
  EXPECT_EQ(harmony::diatonic::degree_offsets(KeyMode::Major), (A{0, 2, 4, 5, 7, 9, 11}));
  EXPECT_EQ(harmony::diatonic::degree_offsets(KeyMode::NaturalMinor), (A{0, 2, 3, 5, 7, 8, 10}));
  EXPECT_EQ(harmony::diatonic::degree_offsets(KeyMode::Dorian), (A{0, 2, 3, 5, 7, 9, 10}));
  EXPECT_EQ(harmony::diatonic::degree_offsets(KeyMode::Mixolydian), (A{0, 2, 4, 5, 7, 9, 10}));
}

} // namespace
