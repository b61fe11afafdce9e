/*
 * Checks how a Model edits the steps of a progression and their string actions. The tests build a
 * Document, hand it to a Model, call an edit and compare the result with the expected document.
 * They also watch the undo stack: a change of content adds one entry, while a no-op, a refusal, a
 * silent fill or a move of the cursor to the sketch adds none. While the cursor names a step, the
 * draft mirrors it; without a cursor the draft is a free sketch.
 */
#include <gtest/gtest.h>

#include <limits>

#include "edits_fixture.hpp"

namespace engine::domain {
namespace {

using namespace testing;

// The fixture's three steps run C, G, Am. Deleting Am at index 2 leaves nothing there, so the
// cursor falls back to 1 and G. Deleting index 0 or 1 keeps the cursor's number, and the step that
// slid down into it is selected.
TEST(StepEdits, DeleteSelectsTheFollowingOrNewLastStep) {
  struct Case {
    std::size_t selected;
    std::size_t expected_cursor;
    std::string expected_chord;
  };
  for (const Case& c : {Case{2, 1, "G"}, Case{0, 0, "G"}, Case{1, 1, "Am"}}) {
    Model m = model_of(selected(progression(3), c.selected));
    ASSERT_TRUE(m.delete_selected_step());
    const Document& d = m.document();
    ASSERT_EQ(d.steps.size(), 2u);
    EXPECT_EQ(d.cursor, c.expected_cursor);
    EXPECT_EQ(d.draft.chord, c.expected_chord);
    EXPECT_EQ(d.draft, d.steps[c.expected_cursor].shape);
    EXPECT_EQ(m.undo_stack().size(), 1u);
  }
}

TEST(StepEdits, DeletingTheOnlyStepLeavesItAsTheSketch) {
  Document d = progression(1);
  d.steps[0].intent.min_strings = 4;
  d.steps[0].performance[5] = K;
  // Selection comes after the edits, because select_step loads the step into the draft.
  d.select_step(0);
  Model m = model_of(d);
  ASSERT_TRUE(m.delete_selected_step());
  EXPECT_TRUE(m.document().steps.empty());
  EXPECT_FALSE(m.document().cursor.has_value());
  EXPECT_EQ(m.document().draft, d.steps[0].shape);
  EXPECT_EQ(m.document().draft_intent, d.steps[0].intent);
  EXPECT_EQ(m.document().draft_performance, d.steps[0].performance);
}

// A tie is valid while the single step loops back into itself, but a sketch has no step before it.
// The deletion is therefore refused as a whole. The empty first field of the PieceError marks the
// sketch; a step would give its index.
TEST(StepEdits, DeletingTheOnlyTiedStepIsRefused) {
  Document d = progression(1);
  d.wrap_ties[5] = true;
  d.steps[0].performance[5] = T;
  d.select_step(0);
  Model m = model_of(d);
  EXPECT_EQ(error_text(m.delete_selected_step()),
            display_text(PieceError{std::nullopt, 5, PieceReason::SketchTie}));
  EXPECT_EQ(m.document(), d);
  EXPECT_TRUE(m.undo_stack().empty());
}

// progression() leaves the cursor empty, so these edits have no step to act on. They report
// success and change nothing.
TEST(StepEdits, EditsOfTheSelectedStepDoNothingOnTheSketch) {
  const Document d = progression(3);
  Model m = model_of(d);
  EXPECT_TRUE(m.delete_selected_step());
  EXPECT_TRUE(m.move_selected_step(1));
  EXPECT_TRUE(m.duplicate_selected_step());
  EXPECT_TRUE(m.set_selected_step_beats(8));
  EXPECT_EQ(m.document(), d);
  EXPECT_TRUE(m.undo_stack().empty());
}

TEST(StepEdits, MoveExchangesWithTheNeighbour) {
  Model m = model_of(selected(progression(3), 1));
  ASSERT_TRUE(m.move_selected_step(1));
  EXPECT_EQ(m.document().cursor, 2u);
  EXPECT_EQ(m.document().steps[2].shape.chord, "G");
  EXPECT_EQ(m.document().steps[1].shape.chord, "Am");
  EXPECT_EQ(m.document().draft.chord, "G");
  ASSERT_TRUE(m.move_selected_step(-1));
  EXPECT_EQ(m.document().cursor, 1u);
  EXPECT_EQ(m.document().steps, progression(3).steps);
}

// A target outside the progression counts as success without a change. The extreme offsets guard
// the arithmetic: 1 plus the largest ptrdiff_t overflows when signed, and so does negating the
// smallest.
TEST(StepEdits, MovesPastTheEndsChangeNothing) {
  for (auto [index, offset] : {std::pair<std::size_t, std::ptrdiff_t>{0, -1},
                               {2, 1},
                               {1, std::numeric_limits<std::ptrdiff_t>::min()},
                               {1, std::numeric_limits<std::ptrdiff_t>::max()}}) {
    const Document d = selected(progression(3), index);
    Model m = model_of(d);
    ASSERT_TRUE(m.move_selected_step(offset));
    EXPECT_EQ(m.document(), d);
    EXPECT_TRUE(m.undo_stack().empty());
  }
}

// A full progression is refused, while 63 steps may grow by one. The copy goes right behind its
// source and takes the cursor: step 3 is copied to 4, and the former step 4 moves to 5.
TEST(StepEdits, DuplicateUpTo64Steps) {
  Model full = model_of(selected(progression(64), 3));
  EXPECT_EQ(error_text(full.duplicate_selected_step()), "The progression has reached 64 steps");

  Document d = progression(63);
  d.steps[3].beats = 7;
  d.steps[3].shape.authored_fingering = c_hand();
  d.select_step(3);
  Model m = model_of(d);
  ASSERT_TRUE(m.duplicate_selected_step());
  ASSERT_EQ(m.document().steps.size(), 64u);
  EXPECT_EQ(m.document().cursor, 4u);
  EXPECT_EQ(m.document().steps[4], d.steps[3]);
  EXPECT_EQ(m.document().steps[5], d.steps[4]);
}

// The new step goes behind the selected one, at index 2, with the draft's shape and intent. Then
// the cursor and the sketch's keep_shape are cleared. It all forms one entry, so a single undo
// also restores the cursor and the draft.
TEST(StepEdits, AddChordStepContinuesOnTheSketchAndUndoesInOne) {
  Document d = selected(progression(5), 1);
  d.draft_intent.keep_shape = true;
  d.sync_selected_step();
  Model m = model_of(d);
  ASSERT_TRUE(m.add_chord_step());
  const Document& now = m.document();
  ASSERT_EQ(now.steps.size(), 6u);
  EXPECT_EQ(now.steps[2].shape, d.draft);
  EXPECT_EQ(now.steps[2].beats, 4);
  EXPECT_TRUE(now.steps[2].intent.keep_shape);
  EXPECT_FALSE(now.cursor.has_value());
  EXPECT_FALSE(now.draft_intent.keep_shape);
  EXPECT_EQ(m.undo_stack().size(), 1u);
  m.undo();
  EXPECT_EQ(m.document(), d);

  Model fretless = model_of(sketch("C", std::nullopt));
  EXPECT_EQ(error_text(fretless.add_chord_step()), "Choose a playable shape first");
  EXPECT_TRUE(fretless.undo_stack().empty());
}

TEST(StepEdits, StepLength) {
  Model m = model_of(selected(progression(2), 1));
  ASSERT_TRUE(m.set_selected_step_beats(16));
  EXPECT_EQ(m.document().steps[1].beats, 16);
  EXPECT_EQ(error_text(m.set_selected_step_beats(17)), "Step length must be 1\u201316 beats");
  EXPECT_EQ(m.document().steps[1].beats, 16);
  EXPECT_EQ(m.undo_stack().size(), 1u);
}

// Going to the sketch from a plain step only clears the cursor, which needs no undo entry. After a
// step with keep_shape the draft also loses that flag, and this change of content costs one entry.
TEST(StepEdits, SelectCurrentCostsAnEntryOnlyWhenMoreThanTheCursorChanges) {
  Model plain = model_of(selected(progression(2), 1));
  ASSERT_TRUE(plain.select_current());
  EXPECT_FALSE(plain.document().cursor.has_value());
  EXPECT_TRUE(plain.undo_stack().empty());

  Document kept = selected(progression(2), 1);
  kept.draft_intent.keep_shape = true;
  kept.sync_selected_step();
  Model m = model_of(kept);
  ASSERT_TRUE(m.select_current());
  EXPECT_FALSE(m.document().draft_intent.keep_shape);
  EXPECT_EQ(m.undo_stack().size(), 1u);
}

class FillStepRealization : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = progression(2);
    base_.steps[1].shape = make_shape("C", std::nullopt);
  }
  Document base_;
};

// The caller passes back the shape and intent that the frets belong to, so that they can be
// compared with the step as it is now. Step 1 is selected here, so the draft must receive the
// frets too.
TEST_F(FillStepRealization, FillsSilently) {
  Model m = model_of(selected(base_, 1));
  ASSERT_TRUE(m.fill_step_realization(1, base_.steps[1].shape, base_.steps[1].intent, kC));
  EXPECT_EQ(m.document().steps[1].shape.frets, kC);
  EXPECT_EQ(m.document().draft, m.document().steps[1].shape);
  EXPECT_TRUE(m.undo_stack().empty());
  EXPECT_FALSE(m.is_dirty());
}

TEST_F(FillStepRealization, DirtyStaysDirty) {
  Model m = model_of(base_);
  // The beat edit finds no selected step and changes nothing; the entered chord is what makes the
  // model dirty.
  ASSERT_TRUE(m.set_selected_step_beats(2) && m.enter_chord("Am"));
  ASSERT_TRUE(m.is_dirty());
  const std::size_t entries = m.undo_stack().size();
  ASSERT_TRUE(m.fill_step_realization(1, base_.steps[1].shape, base_.steps[1].intent, kC));
  EXPECT_EQ(m.document().steps[1].shape.frets, kC);
  EXPECT_TRUE(m.is_dirty());
  EXPECT_EQ(m.undo_stack().size(), entries);
}

// All four calls report success and are dropped, each for its own reason: another shape, another
// intent, index 7 in a progression of two steps, and step 0, which already has frets that a fill
// does not replace.
TEST_F(FillStepRealization, StaleResultsAreDropped) {
  Model m = model_of(base_);
  const Shape retyped = make_shape("G", std::nullopt);
  VoicingIntent other;
  other.min_strings = 5;
  ASSERT_TRUE(m.fill_step_realization(1, retyped, base_.steps[1].intent, kG));
  ASSERT_TRUE(m.fill_step_realization(1, base_.steps[1].shape, other, kC));
  ASSERT_TRUE(m.fill_step_realization(7, base_.steps[1].shape, base_.steps[1].intent, kC));
  ASSERT_TRUE(m.fill_step_realization(0, base_.steps[0].shape, base_.steps[0].intent, kCBarre));
  EXPECT_EQ(m.document(), base_);
}

TEST_F(FillStepRealization, UnfittingFretsAreRefused) {
  Model m = model_of(base_);
  EXPECT_EQ(error_text(m.fill_step_realization(1, base_.steps[1].shape, base_.steps[1].intent, kG)),
            "The saved shape adds an unrequested note");
  EXPECT_EQ(m.document(), base_);
}

class ApplyArrangement : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = selected(progression(3), 0);
    proposed_ = base_;
    proposed_.steps[0].shape.frets = kCBarre;
  }
  Document base_;
  Document proposed_;
};

TEST_F(ApplyArrangement, AppliesFretsAndReloadsTheSelectedStep) {
  Model m = model_of(base_);
  ASSERT_TRUE(m.apply_arrangement(base_, proposed_));
  EXPECT_EQ(m.document().steps[0].shape.frets, kCBarre);
  EXPECT_EQ(m.document().draft.frets, kCBarre);
  EXPECT_EQ(m.undo_stack().size(), 1u);
}

// A new tempo leaves the steps equal, yet the proposal is refused: the base must match in more
// than its steps.
TEST_F(ApplyArrangement, RefusedAfterTheProgressionChanged) {
  Model m = model_of(base_);
  ASSERT_TRUE(m.commit_app_edit([](Document& d) { d.bpm = 120; }));
  EXPECT_EQ(error_text(m.apply_arrangement(base_, proposed_)),
            "The progression changed; compare a fresh voice-leading proposal");
  EXPECT_EQ(m.document().steps, base_.steps);
}

// The cursor and the draft do not count when the base is compared. Applying the proposal also
// leaves the sketch alone, since no step is selected.
TEST_F(ApplyArrangement, AcceptedAfterOnlyTheDraftChanged) {
  Model m = model_of(base_);
  ASSERT_TRUE(m.select_current());
  ASSERT_TRUE(m.enter_chord("Am"));
  ASSERT_TRUE(m.apply_arrangement(base_, proposed_));
  EXPECT_EQ(m.document().steps[0].shape.frets, kCBarre);
  EXPECT_EQ(m.document().draft.chord, "Am");
}

// Each proposal breaks one rule: the same number of steps, wrap ties, beats and symbols, no new
// frets under keep_shape, an authored hand kept together with its frets, and frets that fit the
// chord. A refusal must leave both document and undo stack untouched.
TEST_F(ApplyArrangement, GuardsOfTheProposal) {
  Document fewer = proposed_;
  fewer.steps.pop_back();
  Document wrapped = proposed_;
  wrapped.wrap_ties[2] = true;
  Document retimed = proposed_;
  retimed.steps[1].beats = 3;
  Document renamed = proposed_;
  renamed.steps[1].shape.chord = "G7";

  Document kept_base = base_;
  kept_base.steps[0].intent.keep_shape = true;
  kept_base.select_step(0);
  Document kept_moved = kept_base;
  kept_moved.steps[0].shape.frets = kCBarre;

  Document hand_base = base_;
  hand_base.steps[0].shape.authored_fingering = c_hand();
  hand_base.select_step(0);
  Document hand_dropped = hand_base;
  hand_dropped.steps[0].shape.authored_fingering.reset();
  Document hand_kept_on_new_frets = hand_base;
  hand_kept_on_new_frets.steps[0].shape.frets = kCBarre;

  Document unfitting = proposed_;
  unfitting.steps[0].shape.frets = kG;

  struct Case {
    const Document* base;
    const Document* proposed;
    std::string text;
  };
  const Case cases[] = {
      {&base_, &fewer, "Arrangement changed the number of steps"},
      {&base_, &wrapped, "Arrangement changed the number of steps"},
      {&base_, &retimed, "Arrangement changed authored musical intent"},
      {&base_, &renamed, "Arrangement changed authored musical intent"},
      {&kept_base, &kept_moved, "Arrangement changed authored musical intent"},
      {&hand_base, &hand_dropped, "Arrangement changed an authored hand without the reviewed realization policy"},
      {&hand_base, &hand_kept_on_new_frets,
       "Arrangement changed an authored hand without the reviewed realization policy"},
      {&base_, &unfitting, "The saved shape adds an unrequested note"},
  };
  for (const Case& c : cases) {
    Model m = model_of(*c.base);
    EXPECT_EQ(error_text(m.apply_arrangement(*c.base, *c.proposed)), c.text);
    EXPECT_EQ(m.document(), *c.base);
    EXPECT_TRUE(m.undo_stack().empty());
  }
}

TEST(StringActions, CommitOrReturnThePieceError) {
  Model m = model_of(progression(2));
  auto sketch_tie = m.set_string_action(5, T);
  ASSERT_FALSE(sketch_tie);
  EXPECT_EQ(sketch_tie.error(), (PieceError{std::nullopt, 5, PieceReason::SketchTie}));
  EXPECT_TRUE(m.undo_stack().empty());

  ASSERT_TRUE(m.set_string_action(5, K));
  EXPECT_EQ(m.document().draft_performance[5], K);
  EXPECT_EQ(m.undo_stack().size(), 1u);

  // Both steps sound the G string open, so the first step may continue the last.
  ASSERT_TRUE(m.set_return_action(3, true));
  EXPECT_TRUE(m.document().wrap_ties[3]);
  // One call changes two places, the document's wrap tie and the first step's action on that
  // string, within one undo entry.
  EXPECT_EQ(m.document().steps[0].performance[3], T);
  ASSERT_TRUE(m.set_return_action(3, false));
  EXPECT_EQ(m.document().steps[0].performance[3], R);
  EXPECT_EQ(m.undo_stack().size(), 3u);

  // The last and first steps differ on string index 1, so no note can carry across the return. The
  // error points at step 0, where the tie would arrive.
  auto moved = m.set_return_action(1, true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), (PieceError{0, 1, PieceReason::MovedTie}));
  EXPECT_EQ(m.undo_stack().size(), 3u);
}

} // namespace
} // namespace engine::domain
