/*
 * Checks the path from a tuning's name to its six pitch classes, and from those to open MIDI
 * pitches, string frequencies and the pitch classes a shape sounds. Most name cases are compared
 * after open_pitches, so a fault in either parse_named or open_pitches can fail them. The stacking
 * test calls open_pitches on hand-built tunings and helps to tell the two apart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fret/pitch/class/tuning.hpp"

namespace fret {
namespace {

using P = harmony::PitchClass;
const Tuning kDropD{P::D, P::A, P::D, P::G, P::B, P::E};
const Tuning kHalfStep{P::Ds, P::Gs, P::Cs, P::Fs, P::As, P::Ds};

TEST(Tuning, ParsesNamedTuningsInAnySpelling) {
  struct Case {
    const char* name;
    OpenPitches open;
  };
  const std::vector<Case> cases{
      {"E Standard", {40, 45, 50, 55, 59, 64}},
      {"", {40, 45, 50, 55, 59, 64}},
      {" -- ", {40, 45, 50, 55, 59, 64}},
      {"EADGBE", {40, 45, 50, 55, 59, 64}},
      {"Drop-D", {38, 45, 50, 55, 59, 64}},
      {"drop d", {38, 45, 50, 55, 59, 64}},
      {"DROP_D", {38, 45, 50, 55, 59, 64}},
      {"Open G", {38, 43, 50, 55, 59, 62}},
      {"Open D", {38, 45, 50, 54, 57, 62}},
      {"D A D F# A D", {38, 45, 50, 54, 57, 62}},
      {"D A D F\u266F A D", {38, 45, 50, 54, 57, 62}},
      {"dadfsad", {38, 45, 50, 54, 57, 62}},
      {"DADGAD", {38, 45, 50, 55, 57, 62}},
      {"Half step down", {39, 44, 49, 54, 58, 63}},
      {"E\u266D Standard", {39, 44, 49, 54, 58, 63}},
      {"D# standard", {39, 44, 49, 54, 58, 63}},
  };
  for (const auto& c : cases) {
    const auto t = tuning::parse_named(c.name);
    // Stops the test before the dereference below, which needs a parsed tuning.
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(tuning::open_pitches(*t), c.open) << c.name;
  }
  EXPECT_EQ(tuning::parse_named("Drop-D"), kDropD);
  EXPECT_EQ(tuning::parse_named("E\u266D Standard"), kHalfStep);
  EXPECT_EQ(tuning::parse_named("D# standard"), kHalfStep);
}

TEST(Tuning, UnknownNameFailsWithTheTrimmedName) {
  // The error keeps the case and inner space of the name and loses only the outer whitespace,
  // including the ideographic space U+3000. Reading error() requires a failed parse, so these
  // lines must change if "Open E" ever becomes a known name.
  EXPECT_EQ(tuning::parse_named("Open E").error(), "Open E");
  EXPECT_EQ(tuning::parse_named("\u3000 Open E \t").error(), "Open E");
  // "Eb" without "standard" and a stray letter are not tunings.
  EXPECT_FALSE(tuning::parse_named("Eb").has_value());
  EXPECT_FALSE(tuning::parse_named("Drop D2").has_value());
}

TEST(Tuning, OpenPitchesStackUpwards) {
  EXPECT_EQ(tuning::open_pitches(tuning::standard()), (OpenPitches{40, 45, 50, 55, 59, 64}));
  // Unison neighbours stack an octave apart.
  const Tuning all_c{P::C, P::C, P::C, P::C, P::C, P::C};
  EXPECT_EQ(tuning::open_pitches(all_c), (OpenPitches{36, 48, 60, 72, 84, 96}));
  // Each string takes the nearest pitch of its class strictly above the string before. Here each
  // class lies a semitone below the last, so each step rises 11: 47, 58, 69 and on to 102.
  const Tuning descending{P::B, P::As, P::A, P::Gs, P::G, P::Fs};
  EXPECT_EQ(tuning::open_pitches(descending), (OpenPitches{47, 58, 69, 80, 91, 102}));
}

TEST(Tuning, StringFrequencies) {
  const std::array<double, 6> expected{82.41, 110.0, 146.83, 196.0, 246.94, 329.63};
  for (std::size_t s = 0; s < 6; ++s) {
    const float hz = tuning::string_frequency_hz(tuning::standard(), s);
    // Rounding to two decimals lets the float result match the short table values; the A string is
    // compared exactly below.
    EXPECT_EQ(std::round(hz * 100.0) / 100.0, expected[s]) << s;
  }
  EXPECT_EQ(tuning::string_frequency_hz(tuning::standard(), 1), 110.0f);
}

TEST(Tuning, SoundingPitchClassesKeepFirstOccurrence) {
  const StringFret O = StringFret::open();
  const StringFret X = StringFret::mute();
  // Copies the returned list into a vector so that it can be compared with the expected one, order
  // included.
  auto list = [](const auto& small) { return std::vector<P>(small.begin(), small.end()); };
  EXPECT_EQ(list(tuning::sounding_pitch_classes(tuning::standard(), {O, O, O, O, O, O})),
            (std::vector<P>{P::E, P::A, P::D, P::G, P::B}));
  // Open C: C E G.
  const Frets c{X, StringFret::at(3), StringFret::at(2), O, StringFret::at(1), O};
  // The sounding strings give C E G C E, and the repeats are dropped; the muted low E adds
  // nothing, so C comes first.
  EXPECT_EQ(list(tuning::sounding_pitch_classes(tuning::standard(), c)),
            (std::vector<P>{P::C, P::E, P::G}));
  // Drop-D 0 0 0 x x x: D A.
  EXPECT_EQ(list(tuning::sounding_pitch_classes(kDropD, {O, O, O, X, X, X})),
            (std::vector<P>{P::D, P::A}));
  // Fret 14 on the low E folds to F#.
  EXPECT_EQ(list(tuning::sounding_pitch_classes(tuning::standard(),
                                                {StringFret::at(14), X, X, X, X, X})),
            (std::vector<P>{P::Fs}));
}

} // namespace
} // namespace fret
