/*
 * Exercises the editing `Model`, which wraps the current document with a saved baseline, undo and
 * redo stacks and a forced-dirty flag. A commit that changes something pushes the replaced
 * document onto the undo stack and empties redo, while selecting a step changes the current
 * document without an entry. Opening, restoring and saving set the baseline or the flag, and
 * `is_dirty` answers from both. The tests read stack sizes to tell an edit that made an entry from
 * one that did not.
 */
#include <gtest/gtest.h>

#include "engine/domain/model/history.hpp"
#include "fixture.hpp"

namespace engine::domain {
namespace {

using namespace testing;

// The tempo serves as a tag: it shows which snapshot ended up where on the stacks.
Document with_bpm(std::uint16_t bpm) {
  Document d;
  d.bpm = bpm;
  return d;
}

Document two_steps() {
  Document d;
  d.steps = {step("C", "x 3 2 0 1 0"), step("G", "3 2 0 0 0 3")};
  return d;
}

TEST(EditingModel, NewModel) {
  const Model m;
  EXPECT_EQ(m.document(), Document{});
  EXPECT_EQ(m.baseline(), Document{});
  EXPECT_TRUE(m.undo_stack().empty());
  EXPECT_TRUE(m.redo_stack().empty());
  EXPECT_FALSE(m.forced_dirty());
  EXPECT_FALSE(m.is_dirty());
}

TEST(EditingModel, UndoKeepsTheLast128Snapshots) {
  Model m;
  // Each commit stores the document it replaces, so the 130 commits push 96, then 100 to 228, and
  // leave 229 as the current document. With a limit of 128, the oldest two fall out.
  for (std::uint16_t i = 0; i < 130; ++i) m.commit(with_bpm(100 + i));
  ASSERT_EQ(m.undo_stack().size(), 128u);
  // The snapshots of the first two commits (bpm 96 and 100) are gone.
  EXPECT_EQ(m.undo_stack().front().bpm, 101);
  EXPECT_EQ(m.undo_stack().back().bpm, 228);
  for (int i = 0; i < 128; ++i) m.undo();
  EXPECT_EQ(m.document().bpm, 101);
  EXPECT_EQ(m.redo_stack().size(), 128u);
  // Undo on an empty stack does nothing, and so does the extra redo further down.
  m.undo();
  EXPECT_EQ(m.document().bpm, 101);
  for (int i = 0; i < 128; ++i) m.redo();
  EXPECT_EQ(m.document().bpm, 229);
  EXPECT_EQ(m.undo_stack().size(), 128u);
  m.redo();
  EXPECT_EQ(m.document().bpm, 229);
}

TEST(EditingModel, EqualCommitMakesNoEntryAndKeepsRedo) {
  Model m;
  m.commit(with_bpm(120));
  m.undo();
  ASSERT_EQ(m.redo_stack().size(), 1u);
  // After the undo the document is the default one again, so this commit changes nothing. It must
  // not discard the redo entry, which the following redo still uses.
  m.commit(Document{});
  EXPECT_TRUE(m.undo_stack().empty());
  EXPECT_EQ(m.redo_stack().size(), 1u);
  m.redo();
  EXPECT_EQ(m.document().bpm, 120);
}

TEST(EditingModel, ChangingCommitAfterUndoEmptiesRedo) {
  Model m;
  m.commit(with_bpm(120));
  m.commit(with_bpm(130));
  m.undo();
  // The undo stack holds the default document and then the one with 120, and the undone 130 can no
  // longer be reached.
  m.commit(with_bpm(140));
  EXPECT_TRUE(m.redo_stack().empty());
  EXPECT_EQ(m.undo_stack().size(), 2u);
  m.redo();
  EXPECT_EQ(m.document().bpm, 140);
}

TEST(EditingModel, UndoRestoresTheSelection) {
  Model m;
  m.commit(two_steps());
  m.select_step(1);
  EXPECT_EQ(m.undo_stack().size(), 1u) << "selecting a step makes no entry";
  // Works on a copy in which the order matters: the draft is changed, the sync writes it into step
  // 1, and only then does selecting step 0 overwrite the draft.
  Document edited = m.document();
  edited.draft.chord = "G/B";
  edited.draft.frets = frets("x 2 0 0 0 3");
  edited.sync_selected_step();
  edited.select_step(0);
  m.commit(edited);
  // The snapshot was taken with step 1 selected, because the selection lives in the document. Undo
  // therefore brings back the cursor and the original G draft, although the commit had moved to
  // step 0.
  m.undo();
  EXPECT_EQ(m.document().cursor, 1u);
  EXPECT_EQ(m.document().draft, two_steps().steps[1].shape);
}

TEST(EditingModel, CommitKeepingSelection) {
  Model m;
  m.commit(two_steps());
  m.select_step(1);
  const std::size_t entries = m.undo_stack().size();

  // Step 1 has no ties and no kept shape, so `select_draft` releases nothing and the result
  // differs by the cursor alone.
  m.commit_keeping_selection(m.document().select_draft());
  EXPECT_FALSE(m.document().cursor);
  EXPECT_EQ(m.undo_stack().size(), entries) << "only the cursor moved";

  m.select_step(1);
  Document kept = m.document();
  // The flag goes into the step and the draft together, so the selected step and its draft still
  // agree.
  kept.steps[1].intent.keep_shape = true;
  kept.draft_intent.keep_shape = true;
  m.commit(kept);
  // Now `select_draft` also clears `keep_shape` in the draft, which is more than a move of the
  // cursor. That makes one entry on top of the one from the commit before it.
  m.commit_keeping_selection(m.document().select_draft());
  EXPECT_EQ(m.undo_stack().size(), entries + 2) << "leaving released keep_shape";
  m.undo();
  EXPECT_EQ(m.document().cursor, 1u);
}

TEST(EditingModel, AppEdits) {
  Model m;
  ASSERT_TRUE(m.commit_app_edit([](Document& d) { d.key = {harmony::PitchClass::A, harmony::KeyMode::NaturalMinor}; }));
  EXPECT_EQ(m.document().key.tonic, harmony::PitchClass::A);
  EXPECT_EQ(m.undo_stack().size(), 1u);

  // Builds an edit that does nothing while no step is selected, so the same call can be tried with
  // and without a cursor.
  const auto set_selected_beats = [](std::uint8_t beats) {
    return [beats](Document& d) {
      if (d.cursor) d.steps[*d.cursor].beats = beats;
    };
  };
  m.commit(two_steps());
  // An edit that changes nothing still succeeds; it just leaves no entry.
  ASSERT_TRUE(m.commit_app_edit(set_selected_beats(8)));
  EXPECT_EQ(m.undo_stack().size(), 2u) << "the draft is selected: nothing changes";
  m.select_step(1);
  ASSERT_TRUE(m.commit_app_edit(set_selected_beats(8)));
  EXPECT_EQ(m.document().steps[1].beats, 8);
  EXPECT_EQ(m.undo_stack().size(), 3u);
}

TEST(EditingModel, AppEditThatWouldInvalidateTheDocumentIsRefused) {
  Model m;
  m.commit(with_bpm(240));
  // Leaves one redo entry in the model, which the end of the test uses to see that a refused edit
  // does not clear it.
  m.undo();
  const Model before = m;
  const auto tempo = m.commit_app_edit([](Document& d) { d.bpm = 241; });
  ASSERT_FALSE(tempo);
  EXPECT_EQ(tempo.error().text, "Invalid capo or tempo");
  m.commit(with_bpm(200));
  m.commit_app_edit([](Document& d) { d.steps = {step("C", "x 3 2 0 1 0")}; });
  m.select_step(0);
  // The edit runs and the outcome is then judged as a whole document: 17 beats exceed the limit of
  // 16, so the model keeps the step's 4 beats.
  const auto beats = m.commit_app_edit([](Document& d) { d.steps[0].beats = 17; });
  ASSERT_FALSE(beats);
  EXPECT_EQ(beats.error().text, "Step length must be 1\u201316 beats");
  EXPECT_EQ(m.document().steps[0].beats, 4);
  EXPECT_TRUE(m.document().validate());

  Model untouched = before;
  (void)untouched.commit_app_edit([](Document& d) { d.bpm = 241; });
  EXPECT_EQ(untouched.document(), before.document());
  EXPECT_EQ(untouched.redo_stack().size(), 1u) << "a refused edit keeps redo";
}

TEST(EditingModel, OpenRestoreAndSave) {
  Model m;
  m.commit(with_bpm(120));
  Document opened = two_steps();
  opened.bpm = 150;
  Document broken = opened;
  broken.capo = 13;
  // A document that fails validation is turned away before anything is replaced, so the open
  // document and its history survive.
  EXPECT_EQ(m.open_document(broken).error().text, "Invalid capo or tempo");
  EXPECT_EQ(m.document().bpm, 120);
  EXPECT_EQ(m.undo_stack().size(), 1u);

  // A successful open replaces the document and the baseline together and clears both stacks, so
  // undo cannot lead back into the previous project.
  ASSERT_TRUE(m.open_document(opened));
  EXPECT_EQ(m.document(), opened);
  EXPECT_EQ(m.baseline(), opened);
  EXPECT_TRUE(m.undo_stack().empty());
  EXPECT_TRUE(m.redo_stack().empty());
  EXPECT_FALSE(m.is_dirty());

  // Restoring a document equal to the baseline still counts as unsaved.
  ASSERT_TRUE(m.restore_document(opened));
  EXPECT_TRUE(m.is_dirty());
  EXPECT_TRUE(m.undo_stack().empty());

  Document recovered = opened;
  recovered.bpm = 90;
  EXPECT_FALSE(m.restore_document(broken));
  // Unlike opening, restoring a document that differs from the current one makes an entry, so the
  // user can undo back to `opened`.
  ASSERT_TRUE(m.restore_document(recovered));
  EXPECT_EQ(m.undo_stack().size(), 1u);
  m.undo();
  EXPECT_EQ(m.document(), opened);
  EXPECT_TRUE(m.is_dirty()) << "forced until saved or another project is opened";

  // Saving clears the forced flag and leaves the history alone, so the undone tempo of 90 can
  // still be redone.
  m.mark_saved(m.document());
  EXPECT_FALSE(m.is_dirty());
  EXPECT_EQ(m.redo_stack().size(), 1u);

  // A save requested before a further edit leaves the model dirty.
  const Document requested = m.document();
  m.commit(with_bpm(77));
  // The baseline becomes the document that was handed in, not the current one, so the tempo of 77
  // still counts as unsaved.
  m.mark_saved(requested);
  EXPECT_TRUE(m.is_dirty());
}

TEST(EditingModel, DirtyRules) {
  Model sketch;
  Document d = sketch.document();
  d.draft.chord = "D";
  sketch.commit(d);
  EXPECT_TRUE(sketch.is_dirty()) << "a sketch whose draft differs";

  // Saved with step 0 selected, now step 1 selected: the draft differs only by selection.
  Model selected;
  Document saved = two_steps();
  saved.select_step(0);
  ASSERT_TRUE(selected.open_document(saved));
  // With a step selected both in the saved document and now, the draft is a copy of a step, and
  // the steps themselves are unchanged.
  selected.select_step(1);
  EXPECT_FALSE(selected.is_dirty());

  // Saved as a sketch, now a step is selected: the saved sketch was replaced.
  Model replaced;
  ASSERT_TRUE(replaced.open_document(two_steps()));
  // Selecting overwrites the draft, and here the saved draft was a sketch of its own that no step
  // holds.
  replaced.select_step(0);
  EXPECT_TRUE(replaced.is_dirty());

  Model tempo;
  tempo.commit(with_bpm(100));
  EXPECT_TRUE(tempo.is_dirty());
  Model wrap;
  Document w = Document{};
  w.wrap_ties[0] = true;
  wrap.commit(w);
  EXPECT_TRUE(wrap.is_dirty());
}

TEST(EditingModel, SilentUpdatesKeepTheDirtyAnswer) {
  Model clean;
  ASSERT_TRUE(clean.open_document(two_steps()));
  Document filled = clean.document();
  filled.steps[0].shape.frets = frets("x 3 5 5 5 3");
  // Changes the document without an undo entry. A clean model stays clean although the new frets
  // differ from what was opened.
  clean.update_silently(filled);
  EXPECT_FALSE(clean.is_dirty());
  EXPECT_TRUE(clean.undo_stack().empty());
  EXPECT_EQ(clean.document(), filled);

  Model dirty;
  dirty.commit(with_bpm(100));
  Document changed = dirty.document();
  changed.draft.frets = frets("x 3 2 0 1 0");
  // Here the baseline has to stay at the default document; if it followed the update, the unsaved
  // tempo of 100 would look saved.
  dirty.update_silently(changed);
  EXPECT_TRUE(dirty.is_dirty());
  EXPECT_EQ(dirty.baseline(), Document{});
  EXPECT_EQ(dirty.undo_stack().size(), 1u);
}

} // namespace
} // namespace engine::domain
