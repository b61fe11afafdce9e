/*
 * Checks the chord palette: its Roman numeral labels, the full candidate list for a key, how each
 * candidate relates to the key and to the next chord, and the tones it shares with its neighbours.
 * The helpers parse symbols, find a candidate by symbol and join note names, so that expectations
 * read as plain text. Candidate symbols use sharps while labels may use flats, which is why A# is
 * expected to carry the label bVII in C major.
 */
#include "harmony/catalog/palette.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace harmony {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// HarmonyRelation.
void PrintTo(const HarmonyRelation& relation, std::ostream* os) { *os << relation.debug_text(); }
} // namespace harmony

namespace {

using harmony::Chord;
using harmony::HarmonyRelation;
using harmony::KeyMode;
using harmony::PaletteCandidate;
using harmony::PitchClass;
using harmony::TonalKey;
namespace palette = harmony::palette;

// ADD_FAILURE does not end the test, so a symbol that fails to parse still needs a return value: C
// with the first catalogue row.
Chord chord(std::string_view symbol) {
  auto parsed = Chord::parse(symbol);
  if (!parsed) ADD_FAILURE() << symbol << ": " << parsed.error().display_text();
  return parsed.value_or(Chord(PitchClass::C, harmony::chord_catalogue()[0]));
}

std::string names(const std::vector<PitchClass>& pcs) {
  std::string out;
  for (const auto pc : pcs) out += (out.empty() ? "" : " ") + std::string(pc.name());
  return out;
}

// Needs a non-empty list, since a missing symbol falls back to the first entry, and the list must
// outlive the returned reference. The symbol has to be the canonical spelling, "A#" and not "Bb".
const PaletteCandidate& find(const std::vector<PaletteCandidate>& list, std::string_view symbol) {
  for (const auto& c : list) {
    if (c.chord.symbol() == symbol) return c;
  }
  ADD_FAILURE() << "no candidate " << symbol;
  return list.front();
}

TEST(RomanNumeralLabel, InTheKeysOfTheFourModes) {
  struct Case { TonalKey key; std::string_view symbol, label; };
  const TonalKey c_major{};
  const TonalKey a_minor{PitchClass::A, KeyMode::NaturalMinor};
  // Accidentals are relative to the key's own scale: C is already III in A minor, so C# is #III
  // there, and F# in G Mixolydian is #VII. Chords with a minor third get lower case and lose the m
  // of their suffix, so Dm7 is ii7 and Bm7b5 is vii7b5, while dim stays. A slash bass leaves no
  // trace: C/E is I.
  const Case cases[] = {
      {c_major, "Dm7", "ii7"},       {c_major, "G7", "V7"},           {c_major, "Bdim", "viidim"},
      {c_major, "Bm7b5", "vii7b5"},  {c_major, "Cmaj7", "Imaj7"},     {c_major, "Ebmaj7", "bIIImaj7"},
      {c_major, "Fm", "iv"},         {c_major, "Am6/9", "vi6/9"},     {c_major, "Cm(maj7)", "iMaj7"},
      {c_major, "Dsus4", "IIsus4"},  {c_major, "F#m7b5", "#iv7b5"},   {c_major, "Bb", "bVII"},
      {c_major, "Db", "bII"},        {c_major, "Ab7", "bVI7"},        {c_major, "Ebm", "biii"},
      {c_major, "Cmadd9", "iadd9"},  {c_major, "C7#9", "I7#9"},       {c_major, "Cm#5", "i#5"},
      {c_major, "C/E", "I"},
      {a_minor, "C#", "#III"},       {a_minor, "F#m", "#vi"},         {a_minor, "G#dim", "#viidim"},
      {a_minor, "E7", "V7"},         {a_minor, "Bb", "bII"},
      {{PitchClass::D, KeyMode::Dorian}, "B", "VI"},
      {{PitchClass::D, KeyMode::Dorian}, "Bb", "bVI"},
      {{PitchClass::G, KeyMode::Mixolydian}, "F#", "#VII"},
  };
  for (const auto& c : cases) EXPECT_EQ(palette::roman_numeral_label(c.key, chord(c.symbol)), c.label) << c.symbol;
}

TEST(PaletteCandidates, CoverEveryRootAndRowInOrder) {
  for (const TonalKey key : {TonalKey{}, TonalKey{PitchClass::Fs, KeyMode::Dorian}}) {
    const auto list = palette::candidates(key, nullptr, nullptr);
    // 12 roots times 81 catalogue rows.
    ASSERT_EQ(list.size(), 972u);
    const auto rows = harmony::chord_catalogue();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& c = list[i];
      // The list runs through all rows of one root before moving up a semitone: index 82 has root
      // tonic + 1 and row 1.
      ASSERT_EQ(c.chord.root(), key.tonic.transposed(static_cast<int>(i / 81))) << i;
      // Addresses are compared, so the candidate must refer to the catalogue's own row and not to
      // an equal copy.
      ASSERT_EQ(&c.chord.quality(), &rows[i % 81]) << i;
      ASSERT_EQ(c.chord.bass(), std::nullopt) << i;
      ASSERT_EQ(c.label, palette::roman_numeral_label(key, c.chord)) << i;
      ASSERT_TRUE(c.shared_with_previous.empty() && c.shared_with_next.empty()) << i;
      // Without a next chord, a candidate is diatonic exactly when none of its tones lies outside
      // the key.
      ASSERT_EQ(c.relation.kind == HarmonyRelation::Diatonic, c.outside_key.empty()) << i;
    }
    // Row 0 has an empty suffix, so its symbol is the bare root name.
    EXPECT_EQ(list[0].chord.symbol(), std::string(key.tonic.name()));
    EXPECT_EQ(list[81].chord.symbol(), std::string(key.tonic.transposed(1).name()));
  }
}

TEST(PaletteCandidates, RelationsInCMajor) {
  const TonalKey c_major{};
  const auto plain = palette::candidates(c_major, nullptr, nullptr);

  const auto& tonic = find(plain, "C");
  EXPECT_EQ(tonic.relation, HarmonyRelation{HarmonyRelation::Diatonic});
  EXPECT_EQ(tonic.label, "I");
  EXPECT_TRUE(tonic.outside_key.empty());

  // A# D F has one tone outside C major. Natural minor, Dorian and Mixolydian on C all contain the
  // chord, so this also fixes natural minor as the first choice.
  const auto& flat_seven = find(plain, "A#");
  EXPECT_EQ(names(flat_seven.outside_key), "A#");
  EXPECT_EQ(flat_seven.relation, HarmonyRelation::borrowed(KeyMode::NaturalMinor));
  EXPECT_EQ(flat_seven.relation.debug_text(), "Borrowed(NaturalMinor)");
  EXPECT_EQ(flat_seven.label, "bVII");

  // C# belongs to none of the four modes on C, which leaves nothing to borrow from.
  const auto& flat_two = find(plain, "C#");
  EXPECT_EQ(names(flat_two.outside_key), "C# G#");
  EXPECT_EQ(flat_two.relation, HarmonyRelation{HarmonyRelation::Chromatic});
  EXPECT_EQ(flat_two.relation.debug_text(), "Chromatic");
  EXPECT_EQ(flat_two.label, "bII");

  // Of the modes on C, only Mixolydian has both the E and the A# of this chord.
  EXPECT_EQ(find(plain, "C7").relation, HarmonyRelation::borrowed(KeyMode::Mixolydian));
  EXPECT_EQ(find(plain, "Dmaj7").relation, HarmonyRelation{HarmonyRelation::Chromatic});
  EXPECT_EQ(find(plain, "D7").relation, HarmonyRelation{HarmonyRelation::Chromatic});
  EXPECT_EQ(find(plain, "G7").relation, HarmonyRelation{HarmonyRelation::Diatonic});

  // The next chord changes the answer: C7 was borrowed above, but its root lies a fifth above F,
  // so before F it counts as a secondary dominant.
  const Chord f = chord("F");
  const auto before_f = palette::candidates(c_major, nullptr, &f);
  const auto& secondary = find(before_f, "C7");
  EXPECT_EQ(secondary.relation, HarmonyRelation{HarmonyRelation::SecondaryDominant});
  EXPECT_EQ(secondary.relation.debug_text(), "SecondaryDominant");
  EXPECT_EQ(names(secondary.shared_with_next), "C");
  // A diatonic dominant stays diatonic, and one without the tritone is not secondary.
  const Chord c = chord("C");
  const auto before_c = palette::candidates(c_major, nullptr, &c);
  EXPECT_EQ(find(before_c, "G7").relation, HarmonyRelation{HarmonyRelation::Diatonic});
  // Cm7 has D# and C7sus4 has F where C7 has E, so neither contains the tritone E to A#.
  EXPECT_EQ(find(before_f, "Cm7").relation, HarmonyRelation::borrowed(KeyMode::NaturalMinor));
  EXPECT_EQ(find(before_f, "C7sus4").relation, HarmonyRelation::borrowed(KeyMode::NaturalMinor));
}

TEST(PaletteCandidates, SharedTonesKeepChordToneOrder) {
  const TonalKey c_major{};
  const Chord c = chord("C/G");
  const Chord g7 = chord("G7");
  // The bass of C/G is also a chord tone, so the previous chord offers just C E G; the next offers
  // G B D F.
  const auto list = palette::candidates(c_major, &c, &g7);
  const auto& am = find(list, "Am");
  EXPECT_EQ(names(am.shared_with_previous), "C E");
  EXPECT_EQ(names(am.shared_with_next), "");
  const auto& dm7 = find(list, "Dm7");
  EXPECT_EQ(names(dm7.shared_with_previous), "C");
  EXPECT_EQ(names(dm7.shared_with_next), "D F");
  const auto& e7 = find(list, "E7");
  EXPECT_EQ(names(e7.outside_key), "G#");
  EXPECT_EQ(names(e7.shared_with_previous), "E");
  EXPECT_EQ(names(e7.shared_with_next), "B D");
}

TEST(HarmonyRelation, DebugTexts) {
  EXPECT_EQ(HarmonyRelation{HarmonyRelation::Diatonic}.debug_text(), "Diatonic");
  EXPECT_EQ(HarmonyRelation::borrowed(KeyMode::Dorian).debug_text(), "Borrowed(Dorian)");
  // The source mode takes part in equality, so two borrowed relations can differ.
  EXPECT_NE(HarmonyRelation::borrowed(KeyMode::Dorian), HarmonyRelation::borrowed(KeyMode::Major));
}

} // namespace
