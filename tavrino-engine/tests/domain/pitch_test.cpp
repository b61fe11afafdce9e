/*
 * Exercises how frets become pitches, chord names, labels and interval sets. Open pitches plus
 * capo and fret give the sounding notes; their lowest pitch is the bass, and naming starts from
 * there unless a given symbol fits the notes. Loose fits let some tones be missing, which is also
 * what the omission tests measure.
 */
#include <gtest/gtest.h>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/pitch.hpp"
#include "fixture.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using harmony::PitchClass;

// MIDI note numbers of the open strings, lowest string first.
const fret::OpenPitches kStandard{40, 45, 50, 55, 59, 64};

// `hint` is the symbol tried before others; an empty `expected` means that the notes get no name.
struct NameCase {
  const char* frets;
  std::optional<std::string_view> hint;
  std::optional<std::string> expected;
};

TEST(ChordNaming, NameChord) {
  // "x x 2 0 1 0" sounds E, G, C, E. The hint "C" fits these notes, but "C/G" asks for G in the
  // bass and is passed over. A single pitch class gives no name even in two octaves: "x 3 x x x 8"
  // is C at 48 and at 72.
  const NameCase cases[] = {
      {"x 3 2 0 1 0", std::nullopt, "C"},
      {"3 3 2 0 1 0", std::nullopt, "C/G"},
      {"3 x 2 0 1 0", std::nullopt, "Em#5/G"},
      {"0 2 x x x x", std::nullopt, "E5"},
      // C, E, G with E lowest: the bass is tried as the root first.
      {"x x 2 0 1 0", std::nullopt, "Em#5"},
      {"x x 2 0 1 0", "C", "C"},
      {"x x 2 0 1 0", "C/G", "Em#5"},
      {"x x 2 0 1 0", "not a chord", "Em#5"},
      // C, E, A# with C lowest: no exact row, the loose C7 without its fifth.
      {"x 3 2 3 x x", std::nullopt, "C7"},
      // The hint is kept loosely when it fits (Cadd9 lacks its fifth here).
      {"x 3 2 0 3 x", "Cadd9", "Cadd9"},
      {"x x x 5 x x", std::nullopt, std::nullopt},
      {"x 3 x x x 8", std::nullopt, std::nullopt},
      {"x x x x x x", "C", std::nullopt},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(pitch::name_chord(kStandard, c.hint, frets(c.frets)), c.expected)
        << c.frets << " hint " << c.hint.value_or("-");
  }
}

TEST(ChordNaming, CapoCountsFretsFromTheCapo) {
  Document d;
  d.capo = 2;
  // Removes the default symbol "C", so the name comes from the notes alone. An E major shape with
  // the capo at 2 has its bass at 40 + 2 = 42, which is F#.
  d.draft.chord.reset();
  EXPECT_EQ(d.chord_names_for(frets("0 2 2 1 0 0")), "F#");
  EXPECT_EQ(d.bass_pitch_class(frets("0 2 2 1 0 0")), PitchClass::Fs);
}

TEST(ChordNaming, DraftSymbolIsTheHint) {
  Document d;
  EXPECT_EQ(d.chord_names_for(frets("x x 2 0 1 0")), "C");
  // "Am" does not fit E, G and C, so the same frets are now named from their bass.
  d.draft.chord = "Am";
  EXPECT_EQ(d.chord_names_for(frets("x x 2 0 1 0")), "Em#5");
}

TEST(ChordNaming, FitsLoosely) {
  const auto c7 = *harmony::Chord::parse("C7");
  using P = PitchClass;
  const std::vector<PitchClass> c_e_bb{P::C, P::E, P::As};
  // C7 is C, E, G and A#. The missing G is tolerated, while the checks below show that a missing
  // seventh or an extra D is not.
  EXPECT_TRUE(pitch::fits_loosely(c_e_bb, P::C, c7));
  EXPECT_FALSE(pitch::fits_loosely(std::vector<PitchClass>{P::C, P::E}, P::C, c7)) << "the seventh is essential";
  EXPECT_FALSE(pitch::fits_loosely(std::vector<PitchClass>{P::C, P::E, P::As, P::D}, P::C, c7)) << "D is no tone of C7";
  // A lone C does not pass for C5: there the fifth cannot be left out.
  EXPECT_FALSE(pitch::fits_loosely(std::vector<PitchClass>{P::C}, P::C, *harmony::Chord::parse("C5")));
  const auto c7_over_e = *harmony::Chord::parse("C7/E");
  // A slash symbol also fixes the bass, so the same notes fit over E and fail over C.
  EXPECT_TRUE(pitch::fits_loosely(c_e_bb, P::E, c7_over_e));
  EXPECT_FALSE(pitch::fits_loosely(c_e_bb, P::C, c7_over_e));
}

TEST(ChordNaming, BassIsTheLowestPitchNotTheLowestString) {
  Document d;
  d.custom_tuning = fret::OpenPitches{64, 45, 50, 55, 59, 64}; // the lowest string tuned above the others
  // String 0 sounds 64 and string 1 sounds 45 + 3 = 48, so the bass is C from the higher-numbered
  // string.
  EXPECT_EQ(d.bass_pitch_class(frets("0 3 x x x x")), PitchClass::C);
  EXPECT_EQ(d.bass_pitch_class(frets("x x x x x x")), harmony::kNoPitchClass);
  EXPECT_EQ(d.shape_pitches(frets("0 3 x x x x")), (fret::Pitches{64, 48, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

struct LabelCase {
  std::string_view symbol;
  const char* frets;
  std::string expected;
};

TEST(ChordNaming, ShapeChordLabel) {
  const Document d;
  // A symbol that parses keeps its chord, but the bass follows the frets: "C/G" over a low E reads
  // "C/E". Over six muted strings such a symbol is returned exactly as written, while an empty or
  // unparsable one reads "Rest". With sounding strings, an empty or unparsable symbol gives way to
  // a name found from the notes.
  const LabelCase cases[] = {
      {"C/G", "0 3 2 0 1 0", "C/E"},
      {"C/G", "x 3 2 0 1 0", "C"},
      {"Cmaj7", "x x x x x x", "Cmaj7"},
      {"c maj7", "x x x x x x", "c maj7"},
      {"", "x x x x x x", "Rest"},
      {"not a chord", "x x x x x x", "Rest"},
      {"", "x 3 2 0 1 0", "C"},
      {"", "3 3 2 0 1 0", "C/G"},
      {"Hm", "x x x 5 x x", "C"},
      {"bb", "x x x 5 x x", "A#/C"},
      {"", "x x x 5 x 8", "C"},
      // C, D, C#: no chord fits, so the notes are listed in string order.
      {"not a chord", "x 3 0 x 2 x", "C \u00B7 D \u00B7 C#"},
      // C, F#, A# with C lowest fits F#add#11 loosely (its fifth C# may be missing).
      {"not a chord", "x 3 4 3 x x", "F#add#11/C"},
      {"Bbmaj7", "x 1 3 2 3 1", "A#maj7"},
  };
  for (const LabelCase& c : cases) {
    EXPECT_EQ(d.shape_chord_label(c.symbol, frets(c.frets)), c.expected) << c.symbol << " over " << c.frets;
  }
}

TEST(ChordNaming, ImpliedOmissions) {
  const auto no_fifth = frets("x 3 2 3 x x"); // C E A#
  const auto with_fifth = frets("x 3 5 3 5 x"); // C G A# E
  // The result lists semitones above the root: C7 without its G gives 7. Notes that do not fit the
  // symbol, as with Cdim, and a missing or unparsable symbol give an empty list.
  EXPECT_EQ(pitch::implied_omissions(kStandard, "C7", no_fifth), (std::vector<std::uint8_t>{7}));
  EXPECT_TRUE(pitch::implied_omissions(kStandard, "C7", with_fifth).empty());
  EXPECT_TRUE(pitch::implied_omissions(kStandard, "Cdim", no_fifth).empty());
  EXPECT_TRUE(pitch::implied_omissions(kStandard, std::nullopt, no_fifth).empty());
  EXPECT_TRUE(pitch::implied_omissions(kStandard, "Hm", no_fifth).empty());
}

TEST(ChordNaming, RequiredPitchClassesLeaveOutOmittedTones) {
  using P = PitchClass;
  VoicingIntent intent;
  const auto c9 = *harmony::Chord::parse("C9");
  const auto all = pitch::required_pitch_classes(intent, c9);
  EXPECT_EQ(all.allowed, (std::vector<PitchClass>{P::C, P::E, P::G, P::As, P::D}));
  // Leaves out 7 and 4 semitones above C, that is G and E. Both must vanish from the allowed and
  // the required classes, while the root still comes first.
  intent.omitted_intervals = {7, 4};
  const auto less = pitch::required_pitch_classes(intent, c9);
  EXPECT_EQ(less.allowed, (std::vector<PitchClass>{P::C, P::As, P::D}));
  for (PitchClass pc : less.required) {
    EXPECT_NE(pc, P::E);
    EXPECT_NE(pc, P::G);
  }
  EXPECT_EQ(less.required.front(), P::C);
}

} // namespace
} // namespace engine::domain
