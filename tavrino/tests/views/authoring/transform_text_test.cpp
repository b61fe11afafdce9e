/*
 * Pins down the wording that tells the user what a transform would change. Each change goes
 * through describe_transform_change with the harness context, which also carries the window
 * language, and is compared as whole text, so spacing and separators count. The last test covers
 * the note and pitch-class helpers, which need no context.
 */
#include "app/views/authoring/transform_text.hpp"

#include <gtest/gtest.h>

#include "app/i18n/tr.hpp"
#include "harness.hpp"

namespace {

namespace change = engine::domain::change;
using engine::domain::TransformChange;
using engine::domain::TransformTarget;
using fret::StringFret;
using harmony::PitchClass;

// Only the two lowest strings get a finger, so the other four print as "?". The barres are
// identical because the text gives just their number.
fret::AuthoredFingering hand(fret::Finger low, std::size_t barres) {
  fret::AuthoredFingering h;
  h.fingers[0] = low;
  h.fingers[1] = fret::Finger::Index;
  for (std::size_t i = 0; i < barres; ++i) h.barres.push_back({3, 5, 1, fret::Finger::Index});
  return h;
}

TEST(TransformChangeText, EveryKindReadsItsTemplate) {
  kit::test::Harness h;
  // The current shape is named in words, while steps are stored from 0 and shown from 1:
  // at_step(1) reads "Step 2".
  const TransformTarget current = TransformTarget::current();
  // String indexes run from the low string, so index 0 reads "string 6" and index 5 "string 1". An
  // empty optional reads "free" for a pin, bass or melody target, but "Unnamed shape" for a chord.
  // Omitted tones show only counts, with "cleared" for an empty new list, while empty material
  // leaves nothing after the arrow. Equal hands on both sides, or none on either, give the
  // sentence about fingers following their strings; only differing hands are spelled out, with T
  // for the thumb and 1 to 4 for the fingers.
  const struct {
    TransformChange change;
    const char* expected;
  } cases[] = {
      {change::PinChanged{TransformTarget::at_step(1), 0, StringFret::open(), StringFret::at(3)},
       "Step 2 · held string 6: open → fret 3"},
      {change::PinChanged{current, 5, StringFret::mute(), std::nullopt}, "Current shape · held string 1: muted → free"},
      {change::OmittedChanged{current, {0, 7}, {7}}, "Current shape · 2 omitted-tone targets → 1 targets"},
      {change::OmittedChanged{TransformTarget::at_step(0), {7}, {}}, "Step 1 · 1 omitted-tone targets → cleared"},
      {change::ChordChanged{current, std::string("C"), std::nullopt}, "Current shape: C → Unnamed shape"},
      {change::ChordChanged{TransformTarget::at_step(2), std::string("C"), std::string("D")}, "Step 3: C → D"},
      {change::KeyChanged{{PitchClass::C, harmony::KeyMode::Major}, {PitchClass::A, harmony::KeyMode::NaturalMinor}},
       "Key: C Major → A Natural minor"},
      {change::BassTargetChanged{current, PitchClass::E, std::nullopt}, "Current shape · bass target: E → free"},
      {change::TopTargetChanged{current, std::nullopt, PitchClass::Fs}, "Current shape · melody target: free → F#"},
      {change::TopPitchChanged{current, std::uint8_t{64}, std::uint8_t{66}}, "Current shape · exact melody: E4 → F#4"},
      {change::TopPitchChanged{current, std::uint8_t{60}, std::nullopt}, "Current shape · exact melody: C4 → free"},
      {change::MaterialChanged{current, {PitchClass::C, PitchClass::E}, {}},
       "Current shape · pitch material: C · E → "},
      {change::AuthorFingeringChanged{current, false, true}, "Current shape: keep the result as an authored fingering"},
      {change::AuthorFingeringChanged{current, true, false},
       "Current shape: use the harmonic target for future voicings"},
      {change::HandChanged{current, std::nullopt, std::nullopt},
       "Current shape · authored fingers follow their strings; newly fretted strings remain Unknown."},
      {change::HandChanged{current, hand(fret::Finger::Ring, 1), hand(fret::Finger::Ring, 1)},
       "Current shape · authored fingers follow their strings; newly fretted strings remain Unknown."},
      {change::HandChanged{current, hand(fret::Finger::Ring, 1), std::nullopt},
       "Current shape · authored hand: Authored hand S6–S1: 3 1 ? ? ? ? · 1 barres → Automatic finger suggestions"},
      {change::HandChanged{current, hand(fret::Finger::Thumb, 0), hand(fret::Finger::Little, 2)},
       "Current shape · authored hand: Authored hand S6–S1: T 1 ? ? ? ? · 0 barres → Authored hand S6–S1: 4 1 ? ? ? ? "
       "· 2 barres"},
  };
  h.frame([&] {
    // EXPECT rather than ASSERT, so one wrong sentence does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(app::i18n::describe_transform_change(h.ctx(), c.change), c.expected);
  });
}

TEST(TransformChangeText, FollowsTheWindowLanguage) {
  kit::test::Harness h;
  // Stored on the context before the frame, where the description picks it up without a language
  // argument.
  app::i18n::store_language(h.ctx(), kit::KitLanguage::ZhCn);
  h.frame([&] {
    // Same change as the first English case, so only the language differs.
    const TransformChange pin = change::PinChanged{TransformTarget::at_step(1), 0, StringFret::open(), StringFret::at(3)};
    EXPECT_EQ(app::i18n::describe_transform_change(h.ctx(), pin), "第 2 步 · 保持弦 6：空弦 → 3 品");
  });
}

TEST(TransformChangeText, NoteNamesAndMaterial) {
  // MIDI numbers, where the octave is the number divided by 12, less one: 48 gives C3 and 60 gives
  // C4. Pitch 0 is a real note, C-1, and must not be confused with the empty entry, which prints
  // "×".
  const fret::Pitches pitches{std::nullopt, std::uint8_t{48}, std::uint8_t{52}, std::uint8_t{55}, std::uint8_t{60},
                              std::uint8_t{0}};
  const std::array<std::string, 6> expected{"×", "C3", "E3", "G3", "C4", "C-1"};
  EXPECT_EQ(app::i18n::note_names(pitches), expected);
  // The top of the MIDI range: 127 is 10 * 12 + 7, so G in octave 9.
  EXPECT_EQ(app::i18n::note_name(127), "G9");
  // The order given is kept; sorting by pitch would put F before A#.
  const PitchClass material[] = {PitchClass::D, PitchClass::As, PitchClass::F};
  EXPECT_EQ(app::i18n::pitch_material_text(material), "D · A# · F");
  EXPECT_EQ(app::i18n::pitch_material_text({}), "");
}

} // namespace
