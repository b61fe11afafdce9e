/*
 * Checks how chord symbols are read, printed, turned into tones and tested against a key. Many
 * spellings lead to one canonical symbol, made of a root with sharps, a catalogue suffix and an
 * optional slash bass. The failure table fixes both the error kind and the part of the input that
 * the message quotes.
 */
#include <gtest/gtest.h>

#include <string>

#include "harmony/chord/chord.hpp"

namespace {

using harmony::Chord;
using harmony::HarmonyErrorKind;
using harmony::KeyMode;
using harmony::PitchClass;
using harmony::TonalKey;

// One spelling with its expected reading: symbol is the canonical form, and root and bass count
// semitones from C.
struct ParseCase {
  std::string_view text;
  std::string_view symbol;
  std::string_view suffix;
  int root;
  // The marker lies just past the pitch classes 0 to 11, so it cannot clash with a real bass.
  int bass;  // 12 = none
};

// In "Bb7(b9)" the root Bb is 10 and prints as A#, the brackets go, and the suffix 7b9 remains.
// Spaces and commas between parts are dropped too, as in "C7(b9, #11)".
TEST(ChordParse, ReadsSymbolsIntoCanonicalChords) {
  // A slash starts a bass only when a note name follows: "C6/9" has none, while "C6/9/E" has bass
  // 4. An accidental right after the letter belongs to the root, so "B#5" is C with suffix 5 and
  // not B with a raised fifth.
  const ParseCase cases[] = {
      {"C", "C", "", 0, 12},
      {"c", "C", "", 0, 12},
      {"  Am7\t", "Am7", "m7", 9, 12},
      {"Cm", "Cm", "m", 0, 12},
      {"Bbm7", "A#m7", "m7", 10, 12},
      {"Bb7(b9)", "A#7b9", "7b9", 10, 12},
      {"C7(b9, #11)", "C7b9#11", "7b9#11", 0, 12},
      {"B\u266D7(\u266F11)", "A#7#11", "7#11", 10, 12},
      {"E\u266Dmaj7", "D#maj7", "maj7", 3, 12},
      {"C/E", "C/E", "", 0, 4},
      {"Dm7/C", "Dm7/C", "m7", 2, 0},
      {"C6/9", "C6/9", "6/9", 0, 12},
      {"C6/9/E", "C6/9/E", "6/9", 0, 4},
      {"C/bb", "C/A#", "", 0, 10},
      {"G/F\u266F", "G/F#", "", 7, 6},
      {"C\u0394" "7", "Cmaj7", "maj7", 0, 12},
      {"C\u25B3" "7", "Cmaj7", "maj7", 0, 12},
      {"C^7", "Cmaj7", "maj7", 0, 12},
      {"CM7", "Cmaj7", "maj7", 0, 12},
      {"Cmaj7", "Cmaj7", "maj7", 0, 12},
      {"C maj7", "Cmaj7", "maj7", 0, 12},
      {"Cmaj", "C", "", 0, 12},
      {"CM", "C", "", 0, 12},
      {"Cmin", "Cm", "m", 0, 12},
      {"C-", "Cm", "m", 0, 12},
      {"C-7b5", "Cm7b5", "m7b5", 0, 12},
      {"C\u00F8", "Cm7b5", "m7b5", 0, 12},
      {"Ch7", "Cm7b5", "m7b5", 0, 12},
      {"Ch9", "Cm9b5", "m9b5", 0, 12},
      {"C\u00B0" "7", "Cdim7", "dim7", 0, 12},
      {"Co", "Cdim", "dim", 0, 12},
      {"C+", "Caug", "aug", 0, 12},
      {"C2", "Csus2", "sus2", 0, 12},
      {"Csus", "Csus4", "sus4", 0, 12},
      {"G7sus/D", "G7sus4/D", "7sus4", 7, 2},
      {"C69", "C6/9", "6/9", 0, 12},
      {"C-69", "Cm6/9", "m6/9", 0, 12},
      {"Cm(maj7)", "CmMaj7", "mMaj7", 0, 12},
      {"Cmin^13", "CmMaj13", "mMaj13", 0, 12},
      {"Cmajadd4", "Cadd11", "add11", 0, 12},
      {"Cminadd4", "Cmadd11", "madd11", 0, 12},
      {"Fb", "E", "", 4, 12},
      {"B#5", "C5", "5", 0, 12},
  };
  for (const auto& c : cases) {
    const auto chord = Chord::parse(c.text);
    // The message calls error() only when the assertion fails, which is the only time there is an
    // error to read.
    ASSERT_TRUE(chord.has_value()) << c.text << ": " << chord.error().display_text();
    EXPECT_EQ(chord->symbol(), c.symbol) << c.text;
    EXPECT_EQ(chord->quality().suffix, c.suffix) << c.text;
    EXPECT_EQ(chord->root().value(), c.root) << c.text;
    EXPECT_EQ(chord->bass_byte(), c.bass) << c.text;
    // The canonical symbol reads back to the same chord.
    const auto again = Chord::parse(chord->symbol());
    ASSERT_TRUE(again.has_value()) << chord->symbol();
    EXPECT_EQ(*again, *chord) << chord->symbol();
  }
}

TEST(ChordParse, Failures) {
  struct Case { std::string_view text; HarmonyErrorKind kind; std::string_view display; };
  // The quality quoted is what remains after the root, so "Bbb" is root Bb with quality b. A slash
  // without a valid note after it stays in the quality, as in "7/X". Brackets go before the root
  // is judged: "( )" counts as blank and "(H7)" reports H7. An inner tab is kept, unlike the space
  // in "C maj7". Case matters, so "CMaj7" fails where "CM7" and "Cmaj7" pass.
  const Case cases[] = {
      {"CMaj7", HarmonyErrorKind::UnsupportedChordQuality, "unsupported chord quality: Maj7"},
      {"Chalf-dim", HarmonyErrorKind::UnsupportedChordQuality, "unsupported chord quality: half-dim"},
      {"C7/X", HarmonyErrorKind::UnsupportedChordQuality, "unsupported chord quality: 7/X"},
      {"C/", HarmonyErrorKind::UnsupportedChordQuality, "unsupported chord quality: /"},
      {"Cmaj7/", HarmonyErrorKind::UnsupportedChordQuality, "unsupported chord quality: maj7/"},
      {"C\tm", HarmonyErrorKind::UnsupportedChordQuality, "unsupported chord quality: \tm"},
      {"Bbb", HarmonyErrorKind::UnsupportedChordQuality, "unsupported chord quality: b"},
      {"( )", HarmonyErrorKind::InvalidChordName, "invalid chord name: "},
      {"", HarmonyErrorKind::InvalidChordName, "invalid chord name: "},
      {" \t ", HarmonyErrorKind::InvalidChordName, "invalid chord name: "},
      {"Xm", HarmonyErrorKind::InvalidRoot, "invalid root: Xm"},
      {"(H7)", HarmonyErrorKind::InvalidRoot, "invalid root: H7"},
      {"7", HarmonyErrorKind::InvalidRoot, "invalid root: 7"},
  };
  for (const auto& c : cases) {
    const auto chord = Chord::parse(c.text);
    ASSERT_FALSE(chord.has_value()) << c.text;
    EXPECT_EQ(chord.error().kind, c.kind) << c.text;
    EXPECT_EQ(chord.error().display_text(), c.display) << c.text;
  }
}

TEST(Chord, NewBuildsTheCanonicalSymbolWithSharps) {
  const auto& m7 = *harmony::find_chord_quality("m7");
  EXPECT_EQ(Chord(PitchClass::As, m7).symbol(), "A#m7");
  // The bass need not be a chord tone: Dm7 is D F A C.
  const Chord slash(PitchClass::D, m7, PitchClass::Cs);
  EXPECT_EQ(slash.symbol(), "Dm7/C#");
  EXPECT_EQ(slash.bass(), PitchClass(PitchClass::Cs));
  EXPECT_EQ(slash.bass_byte(), 1);
  EXPECT_EQ(Chord(PitchClass::D, m7).bass(), std::nullopt);
  EXPECT_EQ(Chord(PitchClass::D, m7).bass_byte(), 12);
}

TEST(Chord, TonesFollowTheRowAndLeaveOutTheBass) {
  const auto chord = Chord::parse("G13/F");
  ASSERT_TRUE(chord.has_value());
  std::string names;
  for (const auto pc : chord->tones()) names += std::string(pc.name()) + " ";
  // F is here as the seventh of G13, not because of the slash. Tones come in row order, so the
  // ninth, eleventh and thirteenth (A C E) follow the seventh.
  EXPECT_EQ(names, "G B D F A C E ");
  const auto slash = Chord::parse("C/F#");
  ASSERT_TRUE(slash.has_value());
  // C E G only; the bass F# would have made it four.
  EXPECT_EQ(slash->tones().size(), 3u);
}

TEST(Chord, IsDiatonicIn) {
  struct Case { std::string_view symbol; TonalKey key; bool diatonic; };
  const TonalKey c_major{PitchClass::C, KeyMode::Major};
  // The bass counts here, although tones() leaves it out: C E G fits C major, but C/F# does not.
  // The key's mode matters as well as its tonic: C7 fits C Mixolydian because that scale has A#,
  // and Cmaj7 fails there because of its B.
  const Case cases[] = {
      {"Bdim", c_major, true},
      {"Bb", c_major, false},
      {"C/F#", c_major, false},
      {"C/E", c_major, true},
      {"G13", c_major, true},
      {"Bb", {PitchClass::C, KeyMode::NaturalMinor}, true},
      {"C7", {PitchClass::C, KeyMode::Mixolydian}, true},
      {"F#m7b5", {PitchClass::A, KeyMode::Dorian}, true},
      {"Cmaj7", {PitchClass::C, KeyMode::Mixolydian}, false},
  };
  for (const auto& c : cases) {
    const auto chord = Chord::parse(c.symbol);
    ASSERT_TRUE(chord.has_value()) << c.symbol;
    EXPECT_EQ(chord->is_diatonic_in(c.key), c.diatonic) << c.symbol;
  }
}

} // namespace
