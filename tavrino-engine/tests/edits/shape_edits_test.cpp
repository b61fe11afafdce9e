/*
 * Tests the edits that change a shape directly: clicking a string state, choosing or filling in
 * frets, and replacing the hand. Most run through a Model, so they check the resulting document
 * together with its undo entries, and a refused edit must leave both as they were. When a step is
 * selected, draft and step have to stay equal after the edit. The last test calls
 * shape::follow_string_movement itself to see how a hand moves along with its frets.
 */
#include <gtest/gtest.h>

#include "edits_fixture.hpp"
#include "engine/domain/model/pitch.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using fret::StringFret;
using fret::StringState;

// A C shape with a barre at fret 3 from string 5 to string 1.
fret::AuthoredFingering barre_hand() {
  fret::AuthoredFingering hand;
  hand.fingers = {fret::Finger::Unknown, fret::Finger::Index, fret::Finger::Ring,
                  fret::Finger::Ring,    fret::Finger::Ring,  fret::Finger::Index};
  // The barre names its ends by string number, 5 and 1, while the fingers above go by array index.
  // Those strings are indexes 1 and 5, the two that carry the index finger.
  hand.barres.push_back(fret::AuthoredBarre{3, 5, 1, fret::Finger::Index});
  return hand;
}

TEST(FretboardClick, RepeatingAStateMutesTheString) {
  struct Case {
    std::size_t string;
    StringState state;
    std::uint8_t fret;
    StringFret expected;
  };
  // Each row starts again from x 3 2 0 1 0. Row one repeats fret 3 and row three repeats an open
  // string, so both end muted; other states simply replace what was there.
  const Case cases[] = {
      {1, StringState::Fret, 3, StringFret::mute()},
      {1, StringState::Fret, 5, StringFret::at(5)},
      {3, StringState::Open, 0, StringFret::mute()},
      {0, StringState::Open, 0, StringFret::open()},
      {0, StringState::Mute, 0, StringFret::mute()},
  };
  for (const Case& c : cases) {
    Model m = model_of(sketch("C", kC));
    ASSERT_TRUE(m.set_string_state(c.string, c.state, c.fret)) << c.string;
    fret::Frets expected = kC;
    expected[c.string] = c.expected;
    EXPECT_EQ(m.document().draft.frets, expected) << c.string;
    // This holds for the last row too, where a muted string is muted again and the frets stay
    // equal. A click also marks the shape as authored, so the document still changes.
    EXPECT_EQ(m.undo_stack().size(), 1u);
  }
}

TEST(FretboardClick, SketchWithoutFretsStartsMuted) {
  Model m = model_of(sketch("C", std::nullopt));
  // Fret 2 on index 2 sounds 50 + 2 = 52, an E, which is the note expected as material below.
  ASSERT_TRUE(m.set_string_state(2, StringState::Fret, 2));
  EXPECT_EQ(m.document().draft.frets, frets("x x 2 x x x"));
  // One note names no chord; the note itself is the harmonic target.
  EXPECT_FALSE(m.document().draft.chord.has_value());
  EXPECT_EQ(m.document().draft_intent.material, std::vector<harmony::PitchClass>{harmony::PitchClass::E});
}

TEST(FretboardClick, Refusals) {
  Document capo5 = sketch("C", std::nullopt);
  capo5.capo = 5;
  Model m = model_of(capo5);
  // Capo 5 leaves 24 - 5 = 19 playable frets, so 20 is refused here and 19 is accepted at the end
  // of the test.
  EXPECT_EQ(error_text(m.set_string_state(0, StringState::Fret, 20)),
            "The fret lies beyond this instrument's playable range");
  // An open string has to be requested with StringState::Open. Fret 0 is not another way to say
  // it.
  EXPECT_EQ(error_text(m.set_string_state(0, StringState::Fret, 0)),
            "The fret lies beyond this instrument's playable range");
  EXPECT_EQ(error_text(m.set_string_state(6, StringState::Open, 0)), "Invalid string");
  EXPECT_EQ(m.document(), capo5);
  EXPECT_TRUE(m.set_string_state(0, StringState::Fret, 19));
  EXPECT_EQ(m.document().draft.frets, frets("19 x x x x x"));
}

TEST(FretboardClick, RenamesAndRewritesTheIntent) {
  Document d = sketch("C", kC);
  d.draft_intent.top = harmony::PitchClass::E;
  d.draft_intent.bass = harmony::PitchClass::C;
  Model m = model_of(d);
  // Index 4 at fret 3 sounds 59 + 3 = 62, a D, which turns C into Cadd9.
  ASSERT_TRUE(m.set_string_state(4, StringState::Fret, 3));
  const Document& now = m.document();
  EXPECT_EQ(now.draft.chord, pitch::name_chord(now.capo_pitches(), std::string_view("C"), *now.draft.frets));
  EXPECT_EQ(now.draft.chord, "Cadd9");
  using harmony::PitchClass;
  // The comparison depends on order, and E appears once although two strings sound it.
  EXPECT_EQ(now.draft_intent.material,
            (std::vector<PitchClass>{PitchClass::C, PitchClass::E, PitchClass::G, PitchClass::D}));
  EXPECT_TRUE(now.draft_intent.author_fingering);
  // Both targets would still be met, since the top note is still E and the bass still C. They are
  // cleared because the shape was edited by hand, not because they stopped fitting.
  EXPECT_FALSE(now.draft_intent.top.has_value());
  EXPECT_FALSE(now.draft_intent.bass.has_value());
  EXPECT_TRUE(now.draft_intent.omitted_intervals.empty());
}

TEST(FretboardClick, MutingClickAlsoMarksTheShapeAsAuthored) {
  Document d = sketch("C", kC);
  d.draft_intent.top_midi = 64;
  Model m = model_of(d);
  // String index 1 is already at fret 3, so this click mutes it. The rest still sounds E G C E,
  // and the name stays C.
  ASSERT_TRUE(m.set_string_state(1, StringState::Fret, 3));
  EXPECT_EQ(m.document().draft.chord, "C");
  EXPECT_TRUE(m.document().draft_intent.author_fingering);
  // The open top string still sounds 64, so the exact melody target is cleared although it is
  // still met.
  EXPECT_FALSE(m.document().draft_intent.top_midi.has_value());
}

TEST(FretboardClick, MissingFifthIsOmitted) {
  Model m = model_of(sketch("C", kC));
  // x 3 2 3 1 0 sounds C, E and A#: a C7 without its fifth.
  ASSERT_TRUE(m.set_string_state(3, StringState::Fret, 3));
  EXPECT_EQ(m.document().draft.chord, "C7");
  // 7 semitones above C is G. The clicked string was the only one sounding it, so the fifth is now
  // recorded as left out.
  EXPECT_EQ(m.document().draft_intent.omitted_intervals, std::vector<std::uint8_t>{7});
}

TEST(FretboardClick, OpeningAStringReleasesItsFingerAndBarre) {
  Document d = sketch("C", kCBarre);
  d.draft.authored_fingering = barre_hand();
  Model m = model_of(d);
  auto notice = m.set_string_state(5, StringState::Open, 0);
  ASSERT_TRUE(notice) << error_text(notice);
  // The notice uses string numbers, so index 5 is reported as string 1.
  EXPECT_EQ(notice->released_strings, std::vector<std::uint8_t>{1});
  // Opening one end removes the whole barre; it is not shortened to the strings that remain.
  EXPECT_EQ(notice->removed_barres, barre_hand().barres);
  const auto& hand = m.document().draft.authored_fingering;
  ASSERT_TRUE(hand.has_value());
  EXPECT_EQ(hand->fingers[5], fret::Finger::Unknown);
  // Fingers on strings that were not clicked stay as they were.
  EXPECT_EQ(hand->fingers[2], fret::Finger::Ring);
  EXPECT_TRUE(hand->barres.empty());
}

TEST(FretboardClick, PinFollowsAndTheSelectedStepIsUpdated) {
  Document d = selected(progression(2), 0);
  d.draft_intent.fixed[1] = StringFret::at(3);
  // The pin was set on the draft alone. The step needs it too, or the document is invalid and
  // can't be opened.
  d.sync_selected_step();
  Model m = model_of(d);
  ASSERT_TRUE(m.set_string_state(1, StringState::Fret, 5));
  // The pin moves with the click from 3 to 5. Left at 3, it would contradict the new frets and the
  // shape would be refused.
  EXPECT_EQ(m.document().draft_intent.fixed[1], StringFret::at(5));
  EXPECT_EQ(m.document().steps[0].shape, m.document().draft);
  EXPECT_EQ(m.document().steps[0].intent, m.document().draft_intent);
}

TEST(ChooseCandidate, SetsFretsAndKeepsTheHandOnlyOnTheSameFrets) {
  Document d = sketch("C", kC);
  d.draft.authored_fingering = c_hand();
  Model m = model_of(d);
  ASSERT_TRUE(m.choose_candidate(kC));
  // Choosing the frets already in place is accepted but changes nothing, so there is nothing to
  // undo.
  EXPECT_TRUE(m.undo_stack().empty());
  ASSERT_TRUE(m.choose_candidate(kCBarre));
  EXPECT_EQ(m.document().draft.frets, kCBarre);
  // The hand was written for x 3 2 0 1 0 and says nothing about the barre shape, so it is dropped.
  EXPECT_FALSE(m.document().draft.authored_fingering.has_value());
  EXPECT_EQ(m.undo_stack().size(), 1u);
}

TEST(ChooseCandidate, Refusals) {
  Model m = model_of(sketch("C", kC));
  // These frets sound G, B and D, and neither B nor D belongs to C.
  EXPECT_EQ(error_text(m.choose_candidate(kG)), "The saved shape adds an unrequested note");

  Document tied = progression(1);
  tied.steps.push_back(tied.steps[0]);
  tied.steps[1].performance[1] = T;
  tied.select_step(1);
  Model t = model_of(tied);
  // The candidate sounds C G C E G C, so its notes are fine. It is refused because string index 1
  // would move from fret 3 to 10 and break the tie into step 1.
  EXPECT_EQ(error_text(t.choose_candidate(frets("8 10 10 9 8 8"))),
            display_text(PieceError{1, 1, PieceReason::MovedTie}));
  EXPECT_EQ(t.document(), tied);
}

TEST(HandEditor, AppliesOnlyToTheDocumentItWasOpenedOn) {
  const Document d = selected(progression(2), 0);
  Model m = model_of(d);
  // This copy keeps the state from before the first apply, which is what makes it out of date for
  // the second.
  const Document opened = m.document();
  ASSERT_TRUE(m.apply_hand_editor(opened, c_hand()));
  EXPECT_EQ(m.document().steps[0].shape.authored_fingering, c_hand());
  EXPECT_EQ(error_text(m.apply_hand_editor(opened, std::nullopt)),
            "The project changed; reopen or reload the hand editor");

  Model reselected = model_of(d);
  // Only the selection changes, yet that is enough for the editor's snapshot to be refused.
  reselected.select_step(1);
  EXPECT_EQ(error_text(reselected.apply_hand_editor(d, c_hand())),
            "The project changed; reopen or reload the hand editor");
}

TEST(HandEditor, InvalidHandIsRefused) {
  Model m = model_of(sketch("C", kC));
  fret::AuthoredFingering hand = c_hand();
  // Index 3 is the open G string, reported as string 3. The current document is passed as the
  // snapshot, so the hand itself is what gets refused.
  hand.fingers[3] = fret::Finger::Index;
  EXPECT_EQ(error_text(m.apply_hand_editor(m.document(), hand)),
            "The authored hand disagrees with its string positions: FingerOnOpenString { string: 3 }");
  EXPECT_TRUE(m.undo_stack().empty());
}

TEST(FillDraftRealization, FillsAFretlessSketchSilently) {
  Model m = model_of(sketch("C", std::nullopt));
  EXPECT_EQ(error_text(m.fill_draft_realization(kG)), "The saved shape adds an unrequested note");
  ASSERT_TRUE(m.fill_draft_realization(kC));
  EXPECT_EQ(m.document().draft.frets, kC);
  // Filling in frets doesn't count as a user edit: the model stays unmodified and gains no undo
  // entry.
  EXPECT_FALSE(m.is_dirty());
  EXPECT_TRUE(m.undo_stack().empty());
  // Once the draft has frets, a further fill succeeds without replacing them.
  ASSERT_TRUE(m.fill_draft_realization(kCBarre));
  EXPECT_EQ(m.document().draft.frets, kC);
}

TEST(ShapeFollow, MovesTheHandWithTheFrets) {
  Shape moved = make_shape("D", frets("x 5 7 7 7 5"));
  moved.authored_fingering = barre_hand();
  // The shape already has its new frets but still the old hand, so the old frets are passed
  // separately. Every fretted string rises by 2 (3 to 5, 5 to 7), and the barre goes from fret 3
  // to 5.
  ASSERT_TRUE(shape::follow_string_movement(moved, kCBarre, 2, 24));
  ASSERT_TRUE(moved.authored_fingering.has_value());
  EXPECT_EQ(moved.authored_fingering->barres[0].fret, 5);

  Shape skewed = make_shape("D", frets("x 5 7 7 7 6"));
  skewed.authored_fingering = barre_hand();
  // Index 5 goes from fret 3 to 6 while the others rise by 2, so no single shift fits the hand.
  // The error names it as string 1.
  auto refused = shape::follow_string_movement(skewed, kCBarre, 2, 24);
  EXPECT_EQ(error_text(refused),
            "The authored hand cannot follow this string movement: InconsistentShift { string: 1 }");
  // A refusal leaves the hand exactly as it was.
  EXPECT_EQ(skewed.authored_fingering, barre_hand());

  Shape bare = make_shape("D", frets("x 5 7 7 7 6"));
  // The same uneven movement is accepted when there is no hand to carry along.
  ASSERT_TRUE(shape::follow_string_movement(bare, kCBarre, 2, 24));
  EXPECT_FALSE(bare.authored_fingering.has_value());
}

} // namespace
} // namespace engine::domain
