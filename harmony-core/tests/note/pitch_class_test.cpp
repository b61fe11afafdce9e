/*
 * Checks how pitch classes are named, parsed and stored as a byte, how a chord name is split into
 * root and remainder, and how intervals fold into a list of distinct pitch classes. Expected
 * values count semitones up from C as 0 to B as 11. The parsing and splitting tests walk tables of
 * cases and stream the input into the failure message, so a failing row names itself.
 */
#include "harmony/note/pitch_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using harmony::HarmonyError;
using harmony::HarmonyErrorKind;
using harmony::PitchClass;

TEST(PitchClassName, UsesSharpsOnly) {
  const char* expected[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  for (int v = 0; v < 12; ++v) EXPECT_EQ(PitchClass::from_semitones(v).name(), expected[v]);
  EXPECT_EQ(PitchClass(PitchClass::Ds).name(), "D#");
}

// A sharp adds one and a flat takes one away, wrapping at twelve: "B#" is 11 + 1, so 0, and "Cb"
// is 0 - 1, so 11. Letter case does not matter, hence "  bb " is the letter B with a flat, 10.
TEST(PitchClassParse, ReadsNoteNames) {
  struct Case { std::string_view text; int value; };
  const Case cases[] = {
      {"C", 0},   {"c", 0},     {"B#", 0},  {"C#", 1},         {"Db", 1},  {"db", 1},
      {"dB", 1},  {"D\u266D", 1}, {"C\u266F", 1}, {"Eb", 3},   {"Fb", 4},  {"E#", 5},
      {"F#", 6},  {"Gb", 6},    {"Ab", 8},  {"A#", 10},        {"  bb ", 10}, {"Bb", 10},
      {"B", 11},  {"Cb", 11},   {"\u3000G\u00A0", 7},
  };
  for (const auto& c : cases) {
    const auto pc = PitchClass::parse(c.text);
    // Leaves the test on failure, because the next line reads a value that a failed parse does not
    // have.
    ASSERT_TRUE(pc.has_value()) << c.text;
    EXPECT_EQ(pc->value(), c.value) << c.text;
  }
}

// Outer white space is ignored when parsing but kept in the error, so " x " shows two spaces after
// the colon.
TEST(PitchClassParse, RefusesWithTheTextAsGiven) {
  const std::string_view cases[] = {
      "H", "", "   ", "C##", "Cbb", "Dx", "\u266DD", "#C", "C b", "Cis", "1", "\xFF",
  };
  for (const auto text : cases) {
    const auto pc = PitchClass::parse(text);
    ASSERT_FALSE(pc.has_value()) << text;
    EXPECT_EQ(pc.error(), (HarmonyError{HarmonyErrorKind::InvalidRoot, std::string(text)})) << text;
  }
  EXPECT_EQ(PitchClass::parse("H").error().display_text(), "invalid root: H");
  EXPECT_EQ(PitchClass::parse("").error().display_text(), "invalid root: ");
  EXPECT_EQ(PitchClass::parse(" x ").error().display_text(), "invalid root:  x ");
}

TEST(PitchClassByte, TwelveAndAboveMeanNone) {
  EXPECT_EQ(harmony::pitch_class_byte(std::nullopt), 12);
  EXPECT_EQ(harmony::pitch_class_byte(PitchClass::B), 11);
  EXPECT_EQ(harmony::pitch_class_from_byte(12), std::nullopt);
  EXPECT_EQ(harmony::pitch_class_from_byte(200), std::nullopt);
  EXPECT_EQ(harmony::pitch_class_from_byte(0), PitchClass(PitchClass::C));
}

// Both parts come back as written, not normalised: "CBm" keeps the root "CB". Outer white space is
// dropped, but a space right after the root stays in the rest.
TEST(SplitRoot, SplitsRootAndRest) {
  struct Case { std::string_view text, root, rest; };
  const Case cases[] = {
      {"Bbm7", "Bb", "m7"},
      {"F\u266Fm", "F\u266F", "m"},
      {"E\u266D7", "E\u266D", "7"},
      {" c#m7b5\t", "c#", "m7b5"},
      {"CBm", "CB", "m"},
      {"C", "C", ""},
      {"C m 7", "C", " m 7"},
      {"Gsus4/D", "G", "sus4/D"},
  };
  for (const auto& c : cases) {
    const auto split = harmony::pitch::split_root(c.text);
    ASSERT_TRUE(split.has_value()) << c.text;
    EXPECT_EQ(split->first, c.root) << c.text;
    EXPECT_EQ(split->second, c.rest) << c.text;
  }
}

// Blank text is a bad chord name and is carried as given; text without a leading root is a bad
// root and is carried trimmed.
TEST(SplitRoot, Failures) {
  struct Case { std::string_view text; HarmonyErrorKind kind; std::string_view carried; };
  const Case cases[] = {
      {"   ", HarmonyErrorKind::InvalidChordName, "   "},
      {"", HarmonyErrorKind::InvalidChordName, ""},
      {"7", HarmonyErrorKind::InvalidRoot, "7"},
      {"  Xm ", HarmonyErrorKind::InvalidRoot, "Xm"},
      {"\u266DE", HarmonyErrorKind::InvalidRoot, "\u266DE"},
  };
  for (const auto& c : cases) {
    const auto split = harmony::pitch::split_root(c.text);
    ASSERT_FALSE(split.has_value()) << c.text;
    EXPECT_EQ(split.error().kind, c.kind) << c.text;
    EXPECT_EQ(split.error().text, c.carried) << c.text;
  }
}

std::vector<std::string_view> name_list(const std::vector<PitchClass>& pcs) {
  std::vector<std::string_view> out;
  for (const auto pc : pcs) out.push_back(pc.name());
  return out;
}

TEST(DistinctPitchClasses, FoldsAndKeepsFirstSeenOrder) {
  using V = std::vector<std::string_view>;
  const std::int8_t ninth[] = {0, 4, 7, 10, 14};
  EXPECT_EQ(name_list(harmony::pitch::distinct_pitch_classes(PitchClass::D, ninth)), (V{"D", "F#", "A", "C", "E"}));
  const std::int8_t octave[] = {0, 12};
  EXPECT_EQ(name_list(harmony::pitch::distinct_pitch_classes(PitchClass::D, octave)), (V{"D"}));
  // From C these fold to 11, 0, 11, 0, 11, so the two names appear once each, B first.
  const std::int8_t downwards[] = {-1, 0, -13, -12, 11};
  EXPECT_EQ(name_list(harmony::pitch::distinct_pitch_classes(PitchClass::C, downwards)), (V{"B", "C"}));
  const std::uint8_t thirteenth[] = {0, 4, 7, 10, 14, 17, 21};
  EXPECT_EQ(name_list(harmony::pitch::distinct_pitch_classes(PitchClass::G, thirteenth)),
            (V{"G", "B", "D", "F", "A", "C", "E"}));
  // Bytes above 127 read as signed: 244 is -12.
  const std::uint8_t wrapped[] = {244};
  // Read as unsigned, 244 would fold to 4 and give G# above E, so this row tells the two readings
  // apart.
  EXPECT_EQ(name_list(harmony::pitch::distinct_pitch_classes(PitchClass::E, wrapped)), (V{"E"}));
  // The root is not added by itself; it appears only through an interval that folds to 0.
  EXPECT_TRUE(harmony::pitch::distinct_pitch_classes(PitchClass::E, std::span<const std::int8_t>{}).empty());
}

} // namespace

TEST(NoteName, PitchClassAndOctave) {
  // The octave is the number divided by 12, less one: 42 is 3 * 12 + 6, hence F# in octave 2.
  const std::pair<std::uint8_t, const char*> cases[] = {{40, "E2"}, {42, "F#2"}, {60, "C4"}, {0, "C-1"}, {127, "G9"}};
  for (const auto& [midi, name] : cases) EXPECT_EQ(harmony::note_name(midi), name);
}
