/*
 * Checks how open pitches and a fret per string become a Voicing, and how a Voicing is checked
 * afterwards. sounding_pitches either fills both arrays of the result or reports one
 * InvalidVoicing text, which error_text extracts for the failure table. The check() tests build or
 * alter a Voicing by hand, so they reach states that do not depend on sounding_pitches, and
 * string_pitch is tested one string at a time.
 */
#include <gtest/gtest.h>

#include "fret/pitch/class/voicing.hpp"
#include "support/frets.hpp"

namespace fret {
namespace {

// MIDI note numbers from the lowest string at index 0 to the highest at index 5.
constexpr OpenPitches kStandard{40, 45, 50, 55, 59, 64};
using testing::X;
using testing::O;
using testing::F;

std::string_view error_text(const std::expected<Voicing, PhraseError>& result) {
  if (result) return "";
  const auto* invalid = result.error().get<PhraseError::InvalidVoicing>();
  return invalid ? invalid->text : "(other error)";
}

// The chain fixes the order mute, open, fret 1 and up, and a StringFret left at its default is
// muted, not open.
TEST(StringFret, OrdersMuteOpenThenFretsAscending) {
  EXPECT_LT(X, O);
  EXPECT_LT(O, F(1));
  EXPECT_LT(F(1), F(2));
  EXPECT_LT(F(23), F(24));
  EXPECT_EQ(StringFret{}, X);
  EXPECT_EQ(debug_text(F(7)), "Fret(7)");
}

// Worked by string: 45 + 3 = 48, 50 + 2 = 52, open 55, 59 + 1 = 60, open 64.
TEST(SoundingPitches, OpenCInStandardTuning) {
  const auto v = pitch::sounding_pitches(kStandard, {X, F(3), F(2), O, F(1), O});
  ASSERT_TRUE(v.has_value());
  const Pitches expected{std::nullopt, 48, 52, 55, 60, 64};
  EXPECT_EQ(v->pitches, expected);
  EXPECT_EQ(v->frets, (Frets{X, F(3), F(2), O, F(1), O}));
  EXPECT_TRUE(v->check().has_value());
}

TEST(SoundingPitches, DropDBarreAtFiveSoundsG) {
  // Drop-D power-chord family: 5 5 5 x x x over D A D G B E gives G D G.
  const auto v = pitch::sounding_pitches({38, 45, 50, 55, 59, 64}, {F(5), F(5), F(5), X, X, X});
  ASSERT_TRUE(v.has_value());
  // The stopped strings give 38 + 5 = 43, 45 + 5 = 50 and 50 + 5 = 55; a muted string holds no
  // pitch at all.
  const Pitches expected{43, 50, 55, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(v->pitches, expected);
}

struct FailureCase {
  const char* name;
  OpenPitches open;
  Frets frets;
  std::string_view text;
};

TEST(SoundingPitches, ReportsTheFirstFailureFromTheLowestString) {
  // The lowest failing string decides the text. An open pitch of 128 is refused even on a muted
  // string, so at index 2 it beats a fret zero at index 3 but loses to one at index 1. The pitch
  // limit is 127: 104 + 24 and 127 + 1 both make 128. No row puts two faults on one string.
  const std::array<FailureCase, 7> cases{{
      {"fret zero", kStandard, {O, O, F(0), O, O, O}, kFretZeroText},
      {"fret 25", kStandard, {O, O, O, O, O, F(25)}, kFretRangeText},
      {"fret 24 above 127", {40, 45, 50, 55, 59, 104}, {O, O, O, O, O, F(24)}, kFrettedPitchText},
      {"fretted on 127", {127, 127, 127, 127, 127, 127}, {X, X, F(1), X, X, X}, kFrettedPitchText},
      {"open 128 on a muted string", {40, 45, 128, 55, 59, 64}, {O, O, X, F(0), O, O},
       kOpenPitchText},
      {"lower fret zero wins", {40, 45, 128, 55, 59, 64}, {O, F(0), X, O, O, O}, kFretZeroText},
      {"open 128 before a higher fret zero", {40, 128, 50, 55, 59, 64}, {X, X, X, X, X, F(0)},
       kOpenPitchText},
  }};
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(pitch::sounding_pitches(c.open, c.frets)), c.text) << c.name;
  }
}

TEST(SoundingPitches, AllOpenOnMidi127Succeeds) {
  const auto v = pitch::sounding_pitches({127, 127, 127, 127, 127, 127}, {O, O, O, O, O, O});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->pitches[5], 127);
}

TEST(VoicingCheck, RefusesInconsistentEntries) {
  const Voicing good{{std::nullopt, 48, 52, 55, 60, 64}, {X, F(3), F(2), O, F(1), O}};
  EXPECT_TRUE(good.check().has_value());

  // Each copy breaks a single entry of the good voicing, so a refusal can have only one cause.
  Voicing muted_with_pitch = good;
  muted_with_pitch.pitches[0] = 40;
  Voicing open_without_pitch = good;
  open_without_pitch.pitches[3].reset();
  Voicing fret_zero = good;
  fret_zero.frets[1] = F(0);
  Voicing fret_25 = good;
  fret_25.frets[1] = F(25);
  Voicing pitch_128 = good;
  pitch_128.pitches[5] = 128;
  for (const Voicing& v : {muted_with_pitch, open_without_pitch, fret_zero, fret_25, pitch_128}) {
    const auto r = v.check();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "String frets and sounding pitches disagree or exceed their range");
  }
}

TEST(StringPitch, AddsTheFretToTheOpenPitch) {
  const Frets frets{X, F(3), O, O, O, O};
  // Only the sounds flag is checked for a muted string; its pitch value is left open.
  EXPECT_FALSE(pitch::string_pitch(kStandard, frets, 0).sounds);
  EXPECT_EQ(pitch::string_pitch(kStandard, frets, 1).pitch, 48);
  EXPECT_EQ(pitch::string_pitch(kStandard, frets, 2).pitch, 50);
}

} // namespace
} // namespace fret
