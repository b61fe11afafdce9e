/*
 * Checks what happens to frets, chord symbols and intent when the tuning, the capo or a voicing
 * target changes. Some tests call the Document directly and get a new document or an error; the
 * others go through a Model, which also shows the undo entries. The common rule is that plain
 * frets may be dropped when they no longer fit, while kept or authored ones stay, and the edit is
 * refused if they cannot.
 */
#include <gtest/gtest.h>

#include "edits_fixture.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using harmony::PitchClass;

const fret::OpenPitches kStandardPitches{40, 45, 50, 55, 59, 64};

// The name is trimmed before it is looked up, so the error shows it without spaces. Pitch 23 lies
// one semitone below C1, which is 24 when E2 is 40, and capo 13 is one past the limit.
TEST(Retune, InputChecksComeFirst) {
  const Document d = progression(2);
  EXPECT_EQ(error_text(d.retune("  Nashville  ", std::nullopt, 0)), "unsupported tuning: Nashville");
  EXPECT_EQ(error_text(d.retune("E Standard", fret::OpenPitches{23, 45, 50, 55, 59, 64}, 0)),
            "Open-string pitches must be between C1 and C7");
  EXPECT_EQ(error_text(d.retune("E Standard", std::nullopt, 13)), "Capo must be 0\u201312");
}

TEST(Retune, SameSettingsMakeNoEntry) {
  Model m = model_of(progression(2));
  ASSERT_TRUE(m.set_tuning("E Standard", std::nullopt, 0));
  EXPECT_TRUE(m.undo_stack().empty());
}

// The custom pitches equal those of E Standard, so no fret sounds different and the steps stay.
// The setting itself is new, which still makes one undo entry.
TEST(Retune, SameOpenPitchesTouchNoShape) {
  const Document d = progression(3);
  Model m = model_of(d);
  ASSERT_TRUE(m.set_custom_tuning(kStandardPitches, 0));
  EXPECT_EQ(m.document().custom_tuning, kStandardPitches);
  EXPECT_EQ(m.document().tuning, "E Standard");
  EXPECT_EQ(m.document().steps, d.steps);
  EXPECT_EQ(m.undo_stack().size(), 1u);
}

// Frets count from the capo, so at capo 5 the same frets sound five semitones higher. Steps 0 and
// 2 keep their symbols and lose their frets. Step 1 keeps its frets and hand, so its symbol and
// material must follow the sound.
TEST(Retune, CapoDropsFretsThatAreNeitherKeptNorAuthored) {
  Document d = progression(3);
  d.steps[1].intent.author_fingering = true;
  d.steps[1].shape.chord = "C";
  d.steps[1].shape.frets = kC;
  d.steps[1].shape.authored_fingering = c_hand();
  d.select_step(1);
  Model m = model_of(d);
  ASSERT_TRUE(m.set_tuning("E Standard", std::nullopt, 5));
  const Document& now = m.document();
  EXPECT_EQ(now.capo, 5);
  EXPECT_FALSE(now.steps[0].shape.frets.has_value());
  EXPECT_FALSE(now.steps[2].shape.frets.has_value());
  EXPECT_EQ(now.steps[0].shape.chord, "C");
  // The hand-placed C shape now sounds F, A and C and is named after them.
  const Step& placed = now.steps[1];
  EXPECT_EQ(placed.shape.frets, kC);
  EXPECT_EQ(placed.shape.authored_fingering, c_hand());
  EXPECT_EQ(placed.shape.chord, "F");
  EXPECT_EQ(placed.intent.material, (std::vector<PitchClass>{PitchClass::F, PitchClass::A, PitchClass::C}));
  EXPECT_TRUE(placed.intent.omitted_intervals.empty());
  EXPECT_EQ(now.draft, placed.shape);
  m.undo();
  EXPECT_EQ(m.document(), d);
}

// The neck ends at fret 24 and the capo adds to the fret number: 20 + 5 = 25 is refused, while 20
// + 4 = 24 still fits.
TEST(Retune, AuthoredFretBeyondTheNewNeckIsRefused) {
  Document d = progression(1);
  Step high;
  high.shape = make_shape(std::nullopt, frets("x x x x x 20"));
  high.intent.author_fingering = true;
  high.intent.material = {PitchClass::C};
  d.steps.push_back(high);
  Model m = model_of(d);
  EXPECT_EQ(error_text(m.set_tuning("E Standard", std::nullopt, 5)),
            "This capo would place an authored fret beyond the neck");
  EXPECT_EQ(m.document(), d);
  ASSERT_TRUE(m.set_tuning("E Standard", std::nullopt, 4));
}

TEST(Retune, TargetsKeepTheDescription) {
  Document d;
  // Hand-placed with a melody target: symbol and intent stay as they are.
  Step targeted;
  targeted.shape = make_shape("C", kC);
  targeted.intent.author_fingering = true;
  targeted.intent.top = PitchClass::E;
  d.steps.push_back(targeted);
  auto retuned = d.retune("Drop D", std::nullopt, 0);
  ASSERT_TRUE(retuned) << error_text(retuned);
  EXPECT_EQ(retuned->steps[0], targeted);

  // Notes without a symbol take their new pitch classes as the material.
  Document notes;
  // Fret 3 on the lowest string is G in E Standard (40 + 3 = 43) but F in Drop D (38 + 3 = 41). As
  // the only note it is both bass and highest note, so a G target on either side conflicts.
  notes.draft = make_shape(std::nullopt, frets("3 x x x x x"));
  notes.draft_intent.material = {PitchClass::G};
  notes.draft_intent.bass = PitchClass::G;
  auto dropped = notes.retune("Drop D", std::nullopt, 0);
  EXPECT_EQ(error_text(dropped),
            "This tuning conflicts with a kept fingering or voice target: The realized bass does not match the "
            "authored bass. Release that constraint or use a different tuning.");
  notes.draft_intent.bass.reset();
  notes.draft_intent.top = PitchClass::G;
  auto renamed = notes.retune("Drop D", std::nullopt, 0);
  EXPECT_EQ(error_text(renamed),
            "This tuning conflicts with a kept fingering or voice target: The realized highest note does not match "
            "the melody target. Release that constraint or use a different tuning.");
}

TEST(Retune, NotesWithoutTargetsAreNamedAnew) {
  Document notes;
  notes.draft = make_shape(std::nullopt, kC);
  notes.draft_intent.material = {PitchClass::C, PitchClass::E, PitchClass::G};
  auto retuned = notes.retune("E Standard", std::nullopt, 2);
  ASSERT_TRUE(retuned) << error_text(retuned);
  EXPECT_EQ(retuned->draft.chord, "D");
  EXPECT_EQ(retuned->draft_intent.material, (std::vector<PitchClass>{PitchClass::D, PitchClass::Fs, PitchClass::A}));
}

// Two semitones higher, the kept shape fits neither the symbol C nor the E on top. Only the start
// and end of the message are checked, so the reason between them may be either one.
TEST(Retune, KeptShapeThatNoLongerFitsConflicts) {
  Document d = sketch("C", kC);
  d.draft_intent.keep_shape = true;
  d.draft_intent.top = PitchClass::E;
  Model m = model_of(d);
  const std::string text = error_text(m.set_tuning("E Standard", std::nullopt, 2));
  EXPECT_EQ(text.rfind("This tuning conflicts with a kept fingering or voice target: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(". Release that constraint or use a different tuning.")) << text;
  EXPECT_EQ(m.document(), d);
}

TEST(DraftIntent, BassTargetRewritesTheSlash) {
  Model m = model_of(sketch("C", std::nullopt));
  ASSERT_TRUE(m.set_bass_target(PitchClass::E));
  EXPECT_EQ(m.document().draft.chord, "C/E");
  EXPECT_EQ(m.document().draft_intent.bass, PitchClass::E);
  ASSERT_TRUE(m.set_bass_target(std::nullopt));
  EXPECT_EQ(m.document().draft.chord, "C");
  EXPECT_EQ(m.undo_stack().size(), 2u);
}

// The C shape has C in the bass, so a target of E cannot be met with these frets. Without
// keep_shape they are dropped and the symbol becomes C/E; with it the edit is refused.
TEST(DraftIntent, UnmetBassDropsFretsUnlessKept) {
  Document d = sketch("C", kC);
  VoicingIntent e_bass;
  e_bass.bass = PitchClass::E;
  Model m = model_of(d);
  ASSERT_TRUE(m.set_draft_intent(e_bass));
  EXPECT_EQ(m.document().draft.chord, "C/E");
  EXPECT_FALSE(m.document().draft.frets.has_value());

  d.draft_intent.keep_shape = true;
  Model kept = model_of(d);
  e_bass.keep_shape = true;
  EXPECT_EQ(error_text(kept.set_draft_intent(e_bass)), "The realized bass does not match the authored bass");
  EXPECT_EQ(kept.document(), d);
}

// The edit moves to the sketch, which drops keep_shape as select_current does. That is why the
// frets can go here instead of causing a refusal, and why the steps stay as they were.
TEST(DraftIntent, BassTargetLandsOnTheSketch) {
  Document d = selected(progression(2), 0);
  d.draft_intent.keep_shape = true;
  d.sync_selected_step();
  Model m = model_of(d);
  ASSERT_TRUE(m.set_bass_target(PitchClass::E));
  const Document& now = m.document();
  EXPECT_FALSE(now.cursor.has_value());
  EXPECT_EQ(now.draft.chord, "C/E");
  EXPECT_FALSE(now.draft.frets.has_value());
  EXPECT_EQ(now.steps, d.steps);
}

TEST(DraftIntent, NotesTakeTheirSoundAsMaterial) {
  Document d = sketch(std::nullopt, kC);
  VoicingIntent intent;
  intent.min_strings = 4;
  auto next = d.with_draft_intent(intent);
  ASSERT_TRUE(next) << error_text(next);
  EXPECT_EQ(next->draft_intent.material, (std::vector<PitchClass>{PitchClass::C, PitchClass::E, PitchClass::G}));
  EXPECT_EQ(next->draft.frets, kC);
}

// With the capo at 4, a pin at fret 21 would need fret 25 of a neck that has 24.
TEST(DraftIntent, InvalidIntentIsRefused) {
  Document capo4 = sketch("C", std::nullopt);
  capo4.capo = 4;
  VoicingIntent pinned;
  pinned.fixed[0] = fret::StringFret::at(21);
  EXPECT_EQ(error_text(capo4.with_draft_intent(pinned)), "Invalid voicing intent");
}

// Pinning a string turns the bass written in the symbol into an explicit target, and the symbol
// stays. Strings count from 0 to 5, so 6 is refused even when the call would only clear a pin.
TEST(PinString, SlashBassBecomesTheBassTarget) {
  Model m = model_of(sketch("Cmaj7/E", std::nullopt));
  ASSERT_TRUE(m.pin_string(0, fret::StringFret::open()));
  EXPECT_EQ(m.document().draft_intent.bass, PitchClass::E);
  EXPECT_EQ(m.document().draft_intent.fixed[0], fret::StringFret::open());
  EXPECT_EQ(m.document().draft.chord, "Cmaj7/E");
  ASSERT_TRUE(m.pin_string(0, std::nullopt));
  EXPECT_FALSE(m.document().draft_intent.fixed[0].has_value());
  EXPECT_EQ(error_text(m.pin_string(6, std::nullopt)), "Invalid string");
}

} // namespace
} // namespace engine::domain
