/*
 * Tests what happens to the frets, intent, performance and selection when a chord name is typed,
 * and how a draft becomes a step. with_entered_chord and append_chord_step are called on a const
 * or temporary Document and return the changed document or an error, while the Model calls apply
 * the change in place and record undo entries. The bool passed to with_entered_chord asks for a
 * fresh entry, which discards the old intent and performance and leaves the selected step.
 */
#include <gtest/gtest.h>

#include "edits_fixture.hpp"

namespace engine::domain {
namespace {

using namespace testing;

TEST(ChordEntry, UnknownRootIsRefusedAndChangesNothing) {
  const Document d = sketch("C", kC);
  Model m = model_of(d);
  EXPECT_EQ(error_text(m.enter_chord("H7")), "invalid root: H7");
  EXPECT_EQ(error_text(m.set_step_chord("H7")), "invalid root: H7");
  // A refused name must leave no trace, neither in the document nor as an undo entry.
  EXPECT_EQ(m.document(), d);
  EXPECT_TRUE(m.undo_stack().empty());
}

TEST(ChordEntry, RetypingTheSameChordChangesNothing) {
  Model m = model_of(sketch("C", kC));
  ASSERT_TRUE(m.set_step_chord("C"));
  EXPECT_TRUE(m.undo_stack().empty());
}

TEST(ChordEntry, FreshSameChordOnAStepOnlyLeavesTheStep) {
  const Document d = selected(progression(2), 0);
  auto entered = d.with_entered_chord("C", true);
  ASSERT_TRUE(entered) << error_text(entered);
  // Typing the same chord afresh on a step amounts to deselecting it: the shape stays and the
  // cursor is cleared.
  EXPECT_EQ(*entered, d.select_draft());

  Model m = model_of(d);
  ASSERT_TRUE(m.enter_chord("C"));
  EXPECT_FALSE(m.document().cursor.has_value());
  // The document did change, as the cursor is gone, but a mere change of selection is not recorded
  // for undo.
  EXPECT_TRUE(m.undo_stack().empty());
}

TEST(ChordEntry, ChordWhoseRootIsNotInTheBassDropsTheFrets) {
  Document d = sketch("C", kC);
  d.draft.authored_fingering = c_hand();
  // The old frets can't serve Am: their lowest note is C (45 + 3 = 48), not A, and the open G
  // string is foreign to the chord.
  auto entered = d.with_entered_chord("Am", false);
  ASSERT_TRUE(entered) << error_text(entered);
  EXPECT_EQ(entered->draft.chord, "Am");
  EXPECT_FALSE(entered->draft.frets.has_value());
  // The hand has to go together with the frets, because a hand without string positions fails
  // validation.
  EXPECT_FALSE(entered->draft.authored_fingering.has_value());
}

TEST(ChordEntry, SlashChordSetsTheBassTargetAndDropsFretsThatAddNotes) {
  // The bass C would suit Am/C, but the open G string is not in A C E, so the frets are dropped
  // all the same.
  auto entered = sketch("C", kC).with_entered_chord("Am/C", false);
  ASSERT_TRUE(entered) << error_text(entered);
  EXPECT_EQ(entered->draft.chord, "Am/C");
  EXPECT_EQ(entered->draft_intent.bass, harmony::PitchClass::C);
  EXPECT_FALSE(entered->draft.frets.has_value());
}

TEST(ChordEntry, ChordSymbolsAreRespelled) {
  auto entered = sketch("C", std::nullopt).with_entered_chord("Dbmaj7", false);
  ASSERT_TRUE(entered) << error_text(entered);
  EXPECT_EQ(entered->draft.chord, "C#maj7");
}

TEST(ChordEntry, BassTargetOnTheNewRootSurvivesAChordChange) {
  Document d = sketch("C", kC);
  d.draft_intent.bass = harmony::PitchClass::C;
  auto same_root = d.with_entered_chord("C6", false);
  ASSERT_TRUE(same_root) << error_text(same_root);
  // The target C equals the new root, so it survives and is written into the symbol as a slash
  // bass. For Am the root is A, so the target is dropped and the symbol stays plain.
  EXPECT_EQ(same_root->draft.chord, "C6/C");
  EXPECT_EQ(same_root->draft_intent.bass, harmony::PitchClass::C);

  auto other_root = d.with_entered_chord("Am", false);
  ASSERT_TRUE(other_root) << error_text(other_root);
  EXPECT_EQ(other_root->draft.chord, "Am");
  EXPECT_FALSE(other_root->draft_intent.bass.has_value());

  // A fresh entry never carries the bass target over.
  auto fresh = d.with_entered_chord("C6", true);
  ASSERT_TRUE(fresh) << error_text(fresh);
  EXPECT_EQ(fresh->draft.chord, "C6");
}

TEST(ChordEntry, SameChordOverFretsWithAnotherBassDropsThem) {
  // E is the lowest note under the symbol C.
  const Document d = sketch("C", frets("0 3 2 0 1 0"));
  auto entered = d.with_entered_chord("C", false);
  ASSERT_TRUE(entered) << error_text(entered);
  EXPECT_EQ(entered->draft.chord, "C");
  EXPECT_FALSE(entered->draft.frets.has_value());

  // With an intent of its own the shape is the user's and stays.
  Document own = d;
  // Any departure from the default intent is enough here. Six strings sound, so a minimum of four
  // is met.
  own.draft_intent.min_strings = 4;
  auto kept = own.with_entered_chord("C", false);
  ASSERT_TRUE(kept) << error_text(kept);
  EXPECT_EQ(*kept, own);
}

TEST(ChordEntry, FreshEntryResetsIntentAndPerformance) {
  Document d = sketch("C", kC);
  // The pin agrees with fret 3 of the shape. A pin that disagreed would make the starting document
  // invalid.
  d.draft_intent.fixed[1] = fret::StringFret::at(3);
  d.draft_intent.allow_inner_mutes = true;
  d.draft_performance[5] = K;
  auto entered = d.with_entered_chord("C", true);
  ASSERT_TRUE(entered) << error_text(entered);
  EXPECT_TRUE(entered->draft_intent.is_default());
  EXPECT_EQ(entered->draft_performance, Performance{});
  // A fresh entry doesn't discard frets that still fit: these sound C with C in the bass.
  EXPECT_EQ(entered->draft.frets, kC);
}

TEST(ChordEntry, KeptShapeRefusesAChordItDoesNotFit) {
  Document d = selected(progression(1), 0);
  d.draft_intent.keep_shape = true;
  // Copies the edited intent back to step 0. Without it, draft and step would disagree and the
  // model could not open the document.
  d.sync_selected_step();
  Model m = model_of(d);
  // Without keep_shape the same symbol is accepted and the frets are dropped. Here they must stay,
  // so the foreign G becomes an error.
  EXPECT_EQ(error_text(m.set_step_chord("Am/C")), "The saved shape adds an unrequested note");
  EXPECT_EQ(m.document(), d);
}

TEST(ChordEntry, ChangeOnASelectedStepReachesTheStep) {
  Model m = model_of(selected(progression(2), 1));
  ASSERT_TRUE(m.set_step_chord("G7"));
  EXPECT_EQ(m.document().cursor, 1u);
  EXPECT_EQ(m.document().steps[1].shape.chord, "G7");
  EXPECT_EQ(m.document().steps[1].shape, m.document().draft);
  EXPECT_EQ(m.undo_stack().size(), 1u);
}

TEST(AppendChordStep, Refusals) {
  Document full = progression(64);
  // The draft has no frets either, so the message shows that the step limit is checked first.
  full.draft = make_shape("C", std::nullopt);
  EXPECT_EQ(error_text(full.append_chord_step()), "The progression has reached 64 steps");
  EXPECT_EQ(error_text(sketch("C", std::nullopt).append_chord_step()), "Choose a playable shape first");

  // One step below the limit, so this append is the last that can succeed.
  Document almost = progression(63);
  almost.draft = make_shape("C", kC);
  auto last = almost.append_chord_step();
  ASSERT_TRUE(last) << error_text(last);
  EXPECT_EQ(last->steps.size(), 64u);
}

TEST(AppendChordStep, InsertsAfterTheSelectedStep) {
  const Document d = selected(progression(5), 1);
  auto appended = d.append_chord_step();
  ASSERT_TRUE(appended) << error_text(appended);
  ASSERT_EQ(appended->steps.size(), 6u);
  // The new step goes to index 1 + 1 = 2 and becomes the selected one. The step that was at index
  // 2 moves to 3.
  EXPECT_EQ(appended->cursor, 2u);
  const Step& added = appended->steps[2];
  EXPECT_EQ(added.beats, 4);
  EXPECT_EQ(added.shape, d.draft);
  EXPECT_EQ(added.intent, d.draft_intent);
  EXPECT_EQ(appended->steps[3], d.steps[2]);

  Document unselected = progression(3);
  // progression fills only the steps, so the draft needs a shape of its own. With no step
  // selected, it is added at the end, at index 3.
  unselected.draft = make_shape("F", frets("1 3 3 2 1 1"));
  auto at_end = unselected.append_chord_step();
  ASSERT_TRUE(at_end) << error_text(at_end);
  EXPECT_EQ(at_end->cursor, 3u);
  EXPECT_EQ(at_end->steps[3].shape.chord, "F");
}

} // namespace
} // namespace engine::domain
