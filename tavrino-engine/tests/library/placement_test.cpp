/*
 * Checks how a recommended chord shape is placed into a project: inserted, put over an existing
 * step, used to start a progression, or taken as the new draft. Most tests build a document, open
 * it in a Model, run placements through a helper that turns the result into text, and compare that
 * text and the resulting document. Refused placements are expected to leave the document and the
 * undo stack as they were. The last test asks the document directly, without a Model, whether a
 * placement would keep the ties between neighbouring steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/fixture.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/domain/placement/placement.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using P = harmony::PitchClass;
using Mode = PlacementMode;

// Tests depend on these exact frets: from the lowest string up they sound F, C, F, A, C, F, so
// nothing lies outside the named chord, and string index 1 holds fret 3, which the tie test
// matches against.
const Shape kF = make_shape("F", frets("1 3 3 2 1 1"));

// The second step's 2 beats differ from the 4 that a newly placed step gets, so a replacement that
// reset them would show.
Document placement_steps() {
  Document d;
  d.draft = make_shape("C", frets("x 3 2 0 1 0"));
  d.steps = {step("C", "x 3 2 0 1 0"), step("G", "3 2 0 0 0 3")};
  d.steps[1].beats = 2;
  return d;
}

// Uses ADD_FAILURE because gtest's ASSERT macros need a function returning void; after a failed
// open the test still goes on with the returned model.
Model model_of(const Document& d) {
  Model m;
  const auto opened = m.open_document(d);
  if (!opened) ADD_FAILURE() << opened.error().text;
  return m;
}

// Returns an empty string on success and the error text on refusal, so one comparison covers both
// outcomes. The base is copied from the model right before the call, so the check for a changed
// project cannot trip here; testing that check takes a direct call with a different base.
std::string place(Model& m, Mode mode, std::size_t position, const Shape& shape = kF,
                  const VoicingIntent& intent = {}) {
  const Document base = m.document();
  const auto placed = m.apply_harmony_recommendation(base, mode, position, shape, intent);
  return placed ? std::string() : placed.error().text;
}

TEST(PlacementApply, InsertReplaceAndTheirPositions) {
  Model m = model_of(placement_steps());
  // With two steps, insertion accepts position 2, which appends, and refuses 3, while replacement
  // already refuses 2.
  EXPECT_EQ(place(m, Mode::Insert, 3), "The insertion position no longer exists");
  EXPECT_EQ(place(m, Mode::Replace, 2), "The selected step no longer exists");
  EXPECT_EQ(place(m, Mode::Replace, 2), std::string(errors::selected_step_missing()));
  EXPECT_TRUE(m.undo_stack().empty());

  ASSERT_EQ(place(m, Mode::Insert, 2), "");
  const Document& appended = m.document();
  ASSERT_EQ(appended.steps.size(), 3u);
  EXPECT_EQ(appended.steps[2], (Step{kF, 4, {}, {}}));
  EXPECT_EQ(appended.cursor, 2u);
  EXPECT_EQ(appended.draft, kF);
  EXPECT_EQ(m.undo_stack().size(), 1u);

  ASSERT_EQ(place(m, Mode::Insert, 0), "");
  EXPECT_EQ(m.document().steps.size(), 4u);
  EXPECT_EQ(m.document().steps[0].shape, kF);
  EXPECT_EQ(m.document().cursor, 0u);

  // Replace keeps the step's beats and performance.
  Model r = model_of(placement_steps());
  ASSERT_EQ(place(r, Mode::Replace, 1), "");
  EXPECT_EQ(r.document().steps[1], (Step{kF, 2, {}, {}}));
  EXPECT_EQ(r.document().cursor, 1u);
  EXPECT_EQ(r.document().draft, kF);
  // The replacement changed the step, the cursor and the draft; a single undo has to bring back
  // all three.
  r.undo();
  EXPECT_EQ(r.document(), placement_steps());
}

TEST(PlacementApply, InsertIntoAFullProgression) {
  Document d;
  for (int i = 0; i < 64; ++i) d.steps.push_back(step("C", "x 3 2 0 1 0"));
  Model m = model_of(d);
  // Position 10 exists, so this refusal comes from the 64-step limit alone. Replacing step 63
  // keeps the count at 64 and stays allowed.
  EXPECT_EQ(place(m, Mode::Insert, 10), "The progression has reached 64 steps");
  EXPECT_EQ(place(m, Mode::Replace, 63), "");
  EXPECT_EQ(m.document().steps[63].shape, kF);
}

TEST(PlacementApply, StartProgressionAndNewDraft) {
  Model started = model_of(Document{});
  EXPECT_EQ(place(started, Mode::StartProgression, 0),
            "Choose a concrete starting sketch before beginning the progression");

  Document sketch;
  sketch.draft = make_shape("C", frets("x 3 2 0 1 0"));
  sketch.draft_intent.keep_shape = true;
  sketch.draft_performance = {R, K, R, R, R, R};
  started = model_of(sketch);
  VoicingIntent released; // keep_shape of the sketch is not carried into the recommendation
  // Position 7 lies outside the empty progression and is ignored in this mode. The sketch becomes
  // step 0 with its own intent and performance, and the placed shape becomes step 1 with empty
  // ones.
  ASSERT_EQ(place(started, Mode::StartProgression, 7, kF, released), "");
  const Document& now = started.document();
  ASSERT_EQ(now.steps.size(), 2u);
  EXPECT_EQ(now.steps[0], (Step{sketch.draft, 4, sketch.draft_intent, sketch.draft_performance}));
  EXPECT_EQ(now.steps[1], (Step{kF, 4, {}, {}}));
  EXPECT_EQ(now.cursor, 1u);
  EXPECT_EQ(now.draft, kF);
  EXPECT_EQ(now.draft_performance, (Performance{}));
  EXPECT_EQ(place(started, Mode::StartProgression, 0), "The progression is no longer empty");

  Document selected = placement_steps();
  selected.steps[1].performance = {K, R, R, R, R, R};
  selected.select_step(1);
  Model fresh = model_of(selected);
  // Position 5 does not matter for a new draft. The steps stay, the selection is dropped, and the
  // selected step's performance must not leak into the new draft.
  ASSERT_EQ(place(fresh, Mode::NewDraft, 5), "");
  EXPECT_EQ(fresh.document().steps, selected.steps);
  EXPECT_EQ(fresh.document().cursor, std::nullopt);
  EXPECT_EQ(fresh.document().draft, kF);
  EXPECT_EQ(fresh.document().draft_performance, (Performance{}));
}

TEST(PlacementApply, GuardsInOrder) {
  const std::string constraint = "The recommendation changed a held string, voice target or authored search constraint";
  Model m = model_of(placement_steps());

  Document stale = m.document();
  // Changing just the selection on the copy is enough for the base to count as outdated.
  stale.cursor = 0;
  stale.select_step(0);
  EXPECT_EQ(m.apply_harmony_recommendation(stale, Mode::Insert, 0, kF, {}).error().text,
            "The project changed; compare a fresh harmony recommendation");

  EXPECT_EQ(place(m, Mode::Insert, 0, make_shape("F", std::nullopt)),
            "Choose a named harmony with a concrete fingering");
  EXPECT_EQ(place(m, Mode::Insert, 0, make_shape(std::nullopt, frets("1 3 3 2 1 1"))),
            "Choose a named harmony with a concrete fingering");

  // This document expects an empty intent, so an extra string count, pin or material list is
  // refused even though kF satisfies it: it sounds six strings, has fret 1 on the lowest, and
  // consists of F, A and C.
  VoicingIntent fewer;
  fewer.min_strings = 4;
  EXPECT_EQ(place(m, Mode::Insert, 0, kF, fewer), constraint);
  VoicingIntent pinned;
  pinned.fixed[0] = fret::StringFret::at(1);
  EXPECT_EQ(place(m, Mode::Insert, 0, kF, pinned), constraint);
  VoicingIntent material;
  material.material = {P::F, P::A, P::C};
  EXPECT_EQ(place(m, Mode::Insert, 0, kF, material), constraint);

  Shape with_hand = kF;
  with_hand.authored_fingering = fret::AuthoredFingering{};
  EXPECT_EQ(place(m, Mode::Insert, 0, with_hand),
            "The recommendation changed an authored hand without the reviewed realization policy");

  // These frets sound C, E, G, C, E, and neither E nor G belongs to the named F chord.
  EXPECT_EQ(place(m, Mode::Insert, 0, make_shape("F", frets("x 3 2 0 1 0"))),
            "The saved shape adds an unrequested note");
  EXPECT_TRUE(m.undo_stack().empty());
  EXPECT_EQ(m.document(), placement_steps());
}

TEST(PlacementApply, TargetConstraintsAreExpected) {
  // The draft "C/E" without a bass target expects the bass E.
  Document d;
  d.draft = make_shape("C/E", frets("0 3 2 0 1 0"));
  d.draft_intent.material = {P::E}; // material and the flag are never carried over
  d.draft_intent.author_fingering = true;
  Model m = model_of(d);
  const Shape e_bass = make_shape("Em", frets("0 2 2 0 0 0"));
  // The shape itself does have E as its lowest note; the refusal is about the passed intent, which
  // lacks the bass target.
  EXPECT_EQ(place(m, Mode::NewDraft, 0, e_bass, {}),
            "The recommendation changed a held string, voice target or authored search constraint");
  VoicingIntent bass_e;
  bass_e.bass = P::E;
  ASSERT_EQ(place(m, Mode::NewDraft, 0, e_bass, bass_e), "");
  EXPECT_EQ(m.document().draft_intent, bass_e);
}

TEST(PlacementApply, KeptStepKeepsItsFrets) {
  Document d = placement_steps();
  d.steps[1].intent.keep_shape = true;
  d.steps[1].performance = {R, R, R, R, R, K};
  Model m = model_of(d);
  VoicingIntent kept;
  kept.keep_shape = true;
  // The kept step has frets 3 2 0 0 0 3, so placing kF would move them.
  EXPECT_EQ(place(m, Mode::Replace, 1, kF, kept),
            "The selected shape is kept; release it before changing fret positions");

  // Same frets with a new name: the step's hand rides along, beats and performance stay.
  Document with_hand = d;
  with_hand.steps[1].shape.authored_fingering = fret::AuthoredFingering{};
  m = model_of(with_hand);
  Shape renamed = with_hand.steps[1].shape;
  renamed.chord = "G";
  renamed.authored_fingering.reset();
  // Equal frets are not enough: leaving out the step's authored hand counts as changing it.
  EXPECT_EQ(place(m, Mode::Replace, 1, renamed, kept),
            "The recommendation changed an authored hand without the reviewed realization policy");
  renamed.authored_fingering = fret::AuthoredFingering{};
  ASSERT_EQ(place(m, Mode::Replace, 1, renamed, kept), "");
  EXPECT_EQ(m.document().steps[1].beats, 2);
  EXPECT_EQ(m.document().steps[1].performance, d.steps[1].performance);
  EXPECT_EQ(m.document().draft_performance, d.steps[1].performance);
}

TEST(PlacementKeepsPiece, TiesDecide) {
  Document d = placement_steps();
  // The second step has fret 3 on string index 1. In the cases below its tie survives when the
  // step before it also has fret 3 there, and breaks on another fret or a muted string.
  d.steps[1] = step("C", "x 3 2 0 1 0", {R, T, R, R, R, R});
  const Shape rest = make_shape("F", frets("x x x x x x"));
  EXPECT_FALSE(d.placement_keeps_piece(Mode::Insert, 3, kF));
  EXPECT_TRUE(d.placement_keeps_piece(Mode::Insert, 2, kF));
  // Step 2 ties into string index 1 of whatever lands on step 1.
  EXPECT_FALSE(d.placement_keeps_piece(Mode::Replace, 0, rest));
  EXPECT_TRUE(d.placement_keeps_piece(Mode::Replace, 0, make_shape("C", frets("x 3 5 5 5 3"))));
  EXPECT_FALSE(d.placement_keeps_piece(Mode::Replace, 2, kF));
  // Inserting before the tied step breaks its source.
  EXPECT_FALSE(d.placement_keeps_piece(Mode::Insert, 1, make_shape("G", frets("3 2 0 0 0 3"))));
  EXPECT_TRUE(d.placement_keeps_piece(Mode::Insert, 1, kF)); // the same fret 3 on that string
  EXPECT_FALSE(d.placement_keeps_piece(Mode::StartProgression, 0, kF));
  EXPECT_TRUE(d.placement_keeps_piece(Mode::NewDraft, 0, rest));
  Document empty;
  // This holds although applying the same mode to an empty document is refused for want of a
  // sketch: the query does not look at the draft.
  EXPECT_TRUE(empty.placement_keeps_piece(Mode::StartProgression, 0, kF));
}

} // namespace
} // namespace engine::domain
