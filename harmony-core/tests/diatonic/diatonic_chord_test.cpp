/*
 * Checks DiatonicChord and the small set of basic qualities behind it, from parsing to chords
 * stacked on scale degrees and their Roman numerals. Plain symbols are read directly, with looser
 * rules on letter case than Chord::parse. Other symbols go through the larger catalogue, which
 * also supplies the error when nothing matches. On both paths the result has a canonical symbol, a
 * root, a bass with 12 for none, a basic quality and the full intervals.
 */
#include "harmony/diatonic/diatonic_chord.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harmony/chord/chord.hpp"

namespace {

using harmony::ChordQuality;
using harmony::DiatonicChord;
using harmony::KeyMode;
using harmony::PitchClass;
using harmony::TonalKey;
using Q = ChordQuality;

TEST(ChordQuality, MatchesTheCatalogueRowOfItsSuffix) {
  // Casting each number below kCount to a Value needs the enum to run from 0 without gaps.
  for (std::uint8_t v = 0; v < ChordQuality::kCount; ++v) {
    const ChordQuality q(static_cast<Q::Value>(v));
    const auto* row = harmony::find_chord_quality(q.suffix());
    ASSERT_NE(row, nullptr) << q.suffix();
    // Given both end iterators, std::equal also compares the lengths, so a missing or extra
    // interval fails.
    EXPECT_TRUE(std::equal(q.intervals().begin(), q.intervals().end(), row->intervals.begin(), row->intervals.end()))
        << q.suffix();
  }
  EXPECT_EQ(ChordQuality(Q::HalfDiminished7).suffix(), "m7b5");
  EXPECT_EQ(ChordQuality(Q::Dominant13).suffix(), "13");
}

TEST(DiatonicChordParse, ReadsPlainSymbolsDirectly) {
  struct Case { std::string_view text; std::string_view symbol; int root; int bass; Q::Value quality; };
  // Words match in any case here: "CMaj7" and "CHalf-Dim" parse, though Chord::parse rejects
  // "CMaj7" and "Chalf-dim". A lone M or m still differs, so "CM" is major and "Cm" minor. Spaces
  // around the slash are ignored, and "Gsus7" is reordered to G7sus4.
  const Case cases[] = {
      {"Bbm7", "A#m7", 10, 12, Q::Minor7},
      {"CMaj7", "Cmaj7", 0, 12, Q::Major7},
      {"CM7", "Cmaj7", 0, 12, Q::Major7},
      {"CM", "C", 0, 12, Q::MajorTriad},
      {"Cm", "Cm", 0, 12, Q::MinorTriad},
      {"CMIN7", "Cm7", 0, 12, Q::Minor7},
      {"C m7 ", "Cm7", 0, 12, Q::Minor7},
      {"Cm\u0394" "7", "CmMaj7", 0, 12, Q::MinorMajor7},
      {"C\u00F8", "Cm7b5", 0, 12, Q::HalfDiminished7},
      {"CHalf-Dim", "Cm7b5", 0, 12, Q::HalfDiminished7},
      {"EbMinMajor7", "D#mMaj7", 3, 12, Q::MinorMajor7},
      {"Gsus7", "G7sus4", 7, 12, Q::Dominant7Sus4},
      {"Gsus4/D", "Gsus4/D", 7, 2, Q::Sus4},
      {"Am7 / G", "Am7/G", 9, 7, Q::Minor7},
      {"F\u266F\u00B0" "7", "F#dim7", 6, 12, Q::Diminished7},
  };
  for (const auto& c : cases) {
    const auto chord = DiatonicChord::parse(c.text);
    ASSERT_TRUE(chord.has_value()) << c.text << ": " << chord.error().display_text();
    EXPECT_EQ(chord->symbol, c.symbol) << c.text;
    EXPECT_EQ(chord->root.value(), c.root) << c.text;
    EXPECT_EQ(chord->bass, c.bass) << c.text;
    EXPECT_EQ(chord->quality, c.quality) << c.text;
    // A directly read symbol has no tones beyond its basic quality, so the expected intervals come
    // from the quality itself.
    const auto iv = ChordQuality(c.quality).intervals();
    EXPECT_EQ(chord->intervals, std::vector<std::uint8_t>(iv.begin(), iv.end())) << c.text;
  }
}

TEST(DiatonicChordParse, FallsBackToTheCatalogue) {
  struct Case { std::string_view text; std::string_view symbol; int bass; Q::Value quality; std::vector<std::uint8_t> intervals; };
  // The quality is a basic chord contained in the full one, while intervals keeps every tone: C7b9
  // is Dominant7 with 13 on top, and Cm9b5 is HalfDiminished7 because it starts 0, 3, 6, 10.
  // C7susadd3 has the third, 4, and so counts as Dominant7, whereas C9sus4 lacks it and becomes
  // Dominant7Sus4. C6/9 has no seventh and falls back to the major triad.
  const Case cases[] = {
      {"C7b9", "C7b9", 12, Q::Dominant7, {0, 4, 7, 10, 13}},
      {"Cm11", "Cm11", 12, Q::Minor7, {0, 3, 7, 10, 14, 17}},
      {"Cm7b9", "Cm7b9", 12, Q::Minor7, {0, 3, 7, 10, 13}},
      {"Cm9b5", "Cm9b5", 12, Q::HalfDiminished7, {0, 3, 6, 10, 14}},
      {"CmMaj9", "CmMaj9", 12, Q::MinorMajor7, {0, 3, 7, 11, 14}},
      {"Cmb6", "Cmb6", 12, Q::MinorTriad, {0, 3, 7, 8}},
      {"Cmaj7#11", "Cmaj7#11", 12, Q::Major7, {0, 4, 7, 11, 18}},
      {"C9sus4", "C9sus4", 12, Q::Dominant7Sus4, {0, 5, 7, 10, 14}},
      {"C7susadd3", "C7susadd3", 12, Q::Dominant7, {0, 4, 5, 7, 10}},
      {"C6/9", "C6/9", 12, Q::MajorTriad, {0, 4, 7, 9, 14}},
      {"C6/9/E", "C6/9/E", 4, Q::MajorTriad, {0, 4, 7, 9, 14}},
      {"Bb7(b9)", "A#7b9", 12, Q::Dominant7, {0, 4, 7, 10, 13}},
      // Rows whose intervals equal a basic quality take it.
      {"C-7", "Cm7", 12, Q::Minor7, {0, 3, 7, 10}},
      {"Cadd9", "Cadd9", 12, Q::Add9, {0, 4, 7, 14}},
  };
  for (const auto& c : cases) {
    const auto chord = DiatonicChord::parse(c.text);
    ASSERT_TRUE(chord.has_value()) << c.text << ": " << chord.error().display_text();
    EXPECT_EQ(chord->symbol, c.symbol) << c.text;
    EXPECT_EQ(chord->bass, c.bass) << c.text;
    EXPECT_EQ(chord->quality, c.quality) << c.text;
    EXPECT_EQ(chord->intervals, c.intervals) << c.text;
  }
}

TEST(DiatonicChordParse, ReturnsTheCatalogueParsersErrors) {
  struct Case { std::string_view text; std::string_view display; };
  // The trailing blank of "C/ " does not reach the message, so it reads the same as for "C/".
  const Case cases[] = {
      {"C/", "unsupported chord quality: /"},
      {"C/ ", "unsupported chord quality: /"},
      {"Xm", "invalid root: Xm"},
      {"  ", "invalid chord name: "},
      {"Cfoo", "unsupported chord quality: foo"},
  };
  for (const auto& c : cases) {
    const auto chord = DiatonicChord::parse(c.text);
    ASSERT_FALSE(chord.has_value()) << c.text;
    EXPECT_EQ(chord.error().display_text(), c.display) << c.text;
  }
}

TEST(DiatonicChord, PitchClassesLeaveOutTheBass) {
  const auto chord = DiatonicChord::parse("G7/F#");
  ASSERT_TRUE(chord.has_value());
  // The F is the seventh of G7; the bass F# does not appear.
  const std::vector<PitchClass> expected = {PitchClass::G, PitchClass::B, PitchClass::D, PitchClass::F};
  EXPECT_EQ(chord->pitch_classes(), expected);
}

// Joining the items lets one comparison catch a missing, extra or misplaced chord.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(DiatonicChords, OfTheFourModesWithNumerals) {
  struct Case { TonalKey key; std::uint8_t sevenths; std::string_view symbols, numerals; };
  // A sevenths value of 0 asks for triads and 1 for seventh chords. Each list starts on the tonic
  // and follows the degrees, so the same chords move round with the mode: Dm is ii in C major but
  // i in D Dorian. Roots are named by pitch class, not by scale letter, which is why the third
  // degree of D# major prints as Gm.
  const Case cases[] = {
      {{PitchClass::C, KeyMode::Major}, 1, "Cmaj7 Dm7 Em7 Fmaj7 G7 Am7 Bm7b5", "Imaj7 ii7 iii7 IVmaj7 V7 vi7 viim7b5"},
      {{PitchClass::C, KeyMode::Major}, 0, "C Dm Em F G Am Bdim", "I ii iii IV V vi viidim"},
      {{PitchClass::D, KeyMode::Dorian}, 0, "Dm Em F G Am Bdim C", "i ii III IV v vidim VII"},
      {{PitchClass::A, KeyMode::NaturalMinor}, 1, "Am7 Bm7b5 Cmaj7 Dm7 Em7 Fmaj7 G7",
       "i7 iim7b5 IIImaj7 iv7 v7 VImaj7 VII7"},
      {{PitchClass::G, KeyMode::Mixolydian}, 1, "G7 Am7 Bm7b5 Cmaj7 Dm7 Em7 Fmaj7",
       "I7 ii7 iiim7b5 IVmaj7 v7 vi7 VIImaj7"},
      {{PitchClass::Ds, KeyMode::Major}, 0, "D# Fm Gm G# A# Cm Ddim", "I ii iii IV V vi viidim"},
  };
  for (const auto& c : cases) {
    const auto chords = c.key.diatonic_chords(c.sevenths);
    std::vector<std::string> symbols, numerals;
    for (const auto& chord : chords) {
      symbols.push_back(chord.symbol);
      const auto numeral = c.key.roman_numeral(chord);
      // Stops before the optional is read; a chord built on a degree of this key must have a
      // numeral.
      ASSERT_TRUE(numeral.has_value()) << chord.symbol;
      numerals.push_back(*numeral);
    }
    EXPECT_EQ(joined(symbols), c.symbols);
    EXPECT_EQ(joined(numerals), c.numerals) << c.symbols;
  }
}

TEST(DiatonicChords, StacksOfFiveNotesYieldNothing) {
  // 0 stacks three notes and 1 stacks four, so 2 means five, and the answer is an empty list, not
  // an error.
  EXPECT_TRUE((TonalKey{PitchClass::C, KeyMode::Major}).diatonic_chords(2).empty());
  const auto scale = TonalKey{}.scale_pitch_classes();
  // The second argument is the number of notes and the third the degree counted from 0. Degrees
  // end at 6, so 7 yields nothing, and neither does a stack of no notes.
  EXPECT_FALSE(harmony::diatonic::degree_chord(scale, 3, 7).has_value());
  EXPECT_FALSE(harmony::diatonic::degree_chord(scale, 0, 0).has_value());
  // A harmonic-minor scale: its third degree stacks an augmented triad, and A C E G# is no stacked quality.
  const std::array<PitchClass, 7> harmonic_minor = {PitchClass::A, PitchClass::B, PitchClass::C, PitchClass::D,
                                                    PitchClass::E, PitchClass::F, PitchClass::Gs};
  // Degree 2 is C, and every other note from there gives C E G#, or 0, 4, 8.
  const auto aug = harmony::diatonic::degree_chord(harmonic_minor, 3, 2);
  ASSERT_TRUE(aug.has_value());
  EXPECT_EQ(aug->symbol, "Caug");
  // A C E G# is 0, 3, 7, 11. Parsing knows that shape as MinorMajor7, but stacking does not
  // produce it.
  EXPECT_FALSE(harmony::diatonic::degree_chord(harmonic_minor, 4, 0).has_value());
}

TEST(RomanNumeral, QualitiesAndRootsOutsideTheKey) {
  const TonalKey c_major{};
  struct Case { std::string_view symbol; std::optional<std::string> numeral; };
  // A root outside the scale has no numeral here, so Db gives nullopt where the palette label
  // gives bII. The two also differ in letter case: Am(maj7) is VImMaj7, with a capital numeral and
  // its whole suffix, while Dm6 becomes ii6.
  const Case cases[] = {
      {"Dm6", "ii6"},    {"Dm9", "ii9"},     {"Bdim7", "viidim7"}, {"Am(maj7)", "VImMaj7"},
      {"Gsus4", "Vsus4"}, {"Caug", "Iaug"},  {"C13", "I13"},       {"Db", std::nullopt},
      {"F#m7b5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chord = DiatonicChord::parse(c.symbol);
    ASSERT_TRUE(chord.has_value()) << c.symbol;
    // Comparing optionals covers both outcomes, since nullopt equals only nullopt.
    EXPECT_EQ(c_major.roman_numeral(*chord), c.numeral) << c.symbol;
  }
}

} // namespace
