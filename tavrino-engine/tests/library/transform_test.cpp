/*
 * Checks moving chord shapes along the neck in two ways: a slide, which shifts the pressed notes
 * of the current shape, and a transposition, which shifts the key, the draft and the steps
 * together. Both first yield a preview holding the document before and after plus a list of
 * changes, or an error naming the string or step that cannot move. A Model then applies a preview
 * as one undoable edit, provided that its document still equals the preview's starting point and
 * the preview was not altered. The tests start with the move of a single string and end with that
 * apply step.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/fixture.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/domain/model/transform.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using P = harmony::PitchClass;

Document sketch(std::optional<std::string> chord, std::string_view f) {
  Document d;
  d.draft = make_shape(std::move(chord), frets(f));
  return d;
}

// The success marker is not empty, so a preview that unexpectedly succeeds cannot pass for an
// expected error.
std::string error_of(const std::expected<TransformPreview, DocumentError>& preview) {
  return preview ? std::string("(no error)") : preview.error().text;
}

TEST(TransformMove, OneString) {
  using F = fret::StringFret;
  struct Case {
    F state;
    // Kept as int so that failure messages print a number; a std::int8_t would normally be
    // streamed as a character. The cast happens at the call.
    int offset;
    std::uint8_t capo;
    bool move_open;
    std::optional<F> moved; // none: refused
  };
  // The highest allowed fret is 24 minus the capo: 22 + 2 = 24 passes and 22 + 3 = 25 is refused,
  // while with capo 5 the limit is 19, so 18 + 1 passes and 19 + 1 does not. A muted string stays
  // muted, an open one moves just when move_open is set, and a pressed note that reaches 0 becomes
  // open.
  const Case cases[] = {
      {F::mute(), 5, 0, true, F::mute()},       {F::open(), 3, 0, false, F::open()},
      {F::open(), 3, 0, true, F::at(3)},        {F::at(2), -2, 0, false, F::open()},
      {F::at(22), 2, 0, false, F::at(24)},      {F::at(22), 3, 0, false, std::nullopt},
      {F::at(19), 1, 5, false, std::nullopt},   {F::at(18), 1, 5, false, F::at(19)},
      {F::open(), -1, 0, true, std::nullopt},   {F::at(1), -2, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto moved = transform::move_string_state(c.state, static_cast<std::int8_t>(c.offset), c.capo, c.move_open);
    if (c.moved) {
      ASSERT_TRUE(moved.has_value()) << c.state << " by " << c.offset;
      EXPECT_EQ(*moved, *c.moved) << c.state << " by " << c.offset;
    } else {
      EXPECT_FALSE(moved.has_value()) << c.state << " by " << c.offset;
    }
  }
  EXPECT_EQ(transform::move_string_state(F::at(19), 1, 5, false).error().text,
            "Moving fret 19 by +1 would leave this string's playable range 0\u201319; no strings were rearranged");
  // An open string is reported as fret 0 once it has been asked to move.
  EXPECT_EQ(transform::move_string_state(F::open(), -3, 0, true).error().text,
            "Moving fret 0 by -3 would leave this string's playable range 0\u201324; no strings were rearranged");
}

TEST(TransformSlide, BarreFUpTwoIsG) {
  const Document d = sketch("F", "1 3 3 2 1 1");
  const auto preview = d.preview_slide(2);
  ASSERT_TRUE(preview.has_value()) << preview.error().text;
  const Document& after = preview->after;
  EXPECT_EQ(after.draft.frets, frets("3 5 5 4 3 3"));
  EXPECT_EQ(after.draft.chord, std::optional<std::string>("G"));
  // The material lists each sounding pitch class once, in order from the lowest string up: the new
  // frets sound G, D, G, B, D, G, which gives G, D, B.
  EXPECT_EQ(after.draft_intent.material, (std::vector<P>{P::G, P::D, P::B}));
  EXPECT_TRUE(after.draft_intent.author_fingering);
  EXPECT_EQ(preview->before, d);
  EXPECT_EQ(preview->kind, TransformKind::Slide);
  EXPECT_EQ(preview->amount, 2);
  const auto current = TransformTarget::current();
  // The moved frets have no entry of their own in this list; it covers the name, the material and
  // the flag that follow from them.
  const std::vector<TransformChange> expected = {
      change::ChordChanged{current, "F", "G"},
      change::MaterialChanged{current, {}, {P::G, P::D, P::B}},
      change::AuthorFingeringChanged{current, false, true},
  };
  EXPECT_EQ(preview->changes, expected);
}

TEST(TransformSlide, ResultsAndRefusals) {
  struct Case {
    const char* from;
    int offset;
    std::uint8_t capo;
    const char* to;    // empty when refused
    const char* chord; // null: not checked
    const char* error;
  };
  // String numbers in the errors run opposite to the index: index 0 is string 6 and index 5 is
  // string 1. In the second row the open strings stay at 0 while 3, 2 and 1 become 5, 4 and 3. In
  // the last row the capo of 5 lowers the limit from 24 to 19.
  const Case cases[] = {
      {"1 3 3 2 1 1", -1, 0, "0 2 2 1 0 0", "E", ""},
      {"x 3 2 0 1 0", 2, 0, "x 5 4 0 3 0", nullptr, ""},
      {"1 3 3 2 1 1", -2, 0, "", nullptr,
       "String 6: Moving fret 1 by -2 would leave this string's playable range 0\u201324; no strings were rearranged"},
      {"x x x x x 19", 1, 5, "", nullptr,
       "String 1: Moving fret 19 by +1 would leave this string's playable range 0\u201319; no strings were rearranged"},
  };
  for (const auto& c : cases) {
    // The sketch has no name, so a chord expected afterwards must have been worked out from the
    // moved frets.
    Document d = sketch(std::nullopt, c.from);
    d.capo = c.capo;
    const auto preview = d.preview_slide(static_cast<std::int8_t>(c.offset));
    if (*c.to == '\0') {
      EXPECT_EQ(error_of(preview), c.error) << c.from;
      continue;
    }
    ASSERT_TRUE(preview.has_value()) << c.from << ": " << preview.error().text;
    EXPECT_EQ(preview->after.draft.frets, frets(c.to)) << c.from;
    if (c.chord) {
      EXPECT_EQ(preview->after.draft.chord, std::optional<std::string>(c.chord)) << c.from;
    }
  }
}

TEST(TransformSlide, NothingToMoveGivesAnEmptyPreview) {
  // An offset of 0 and a shape with just open and muted strings both count as success with nothing
  // changed. Material and the fingering flag must stay untouched too, or before and after would
  // differ.
  for (const auto& [f, offset] : {std::pair{"x 3 2 0 1 0", 0}, std::pair{"0 x 0 0 x 0", 3}}) {
    const Document d = sketch(std::nullopt, f);
    const auto preview = d.preview_slide(static_cast<std::int8_t>(offset));
    ASSERT_TRUE(preview.has_value()) << f;
    EXPECT_EQ(preview->before, preview->after) << f;
    EXPECT_TRUE(preview->changes.empty()) << f;
  }
  Document fretless;
  EXPECT_EQ(error_of(fretless.preview_slide(1)), "Choose a concrete shape before sliding its pressed notes");
  Document invalid = sketch("C", "x 3 2 0 1 0");
  // The frets here could slide, so the error shows that the document itself is checked before a
  // preview is given.
  invalid.schema = 2;
  EXPECT_EQ(error_of(invalid.preview_slide(1)), "Unsupported project schema 2");
}

TEST(TransformSlide, PinsTargetsAndTheHandFollow) {
  // Sets up everything that is tied to the old position, to show what a slide carries along and
  // what it clears.
  Document d = sketch("F", "1 3 3 2 1 1");
  d.draft_intent.fixed[0] = fret::StringFret::at(1);
  d.draft_intent.bass = P::F;
  d.draft_intent.top = P::F;
  d.draft_intent.keep_shape = true;
  fret::AuthoredFingering hand;
  using fret::Finger;
  hand.fingers = {Finger::Index, Finger::Ring, Finger::Little, Finger::Middle, Finger::Index, Finger::Index};
  hand.barres = {fret::AuthoredBarre{1, 6, 1, Finger::Index}};
  d.draft.authored_fingering = hand;
  // The hand, barre, pin and targets must agree with the shape first; otherwise the slide could be
  // refused for a reason this test is not about.
  ASSERT_TRUE(d.validate().has_value()) << d.validate().error().text;

  const auto preview = d.preview_slide(2);
  ASSERT_TRUE(preview.has_value()) << preview.error().text;
  const Document& after = preview->after;
  EXPECT_EQ(after.draft_intent.fixed[0], fret::StringFret::at(3));
  // Bass and top targets are cleared by a slide, not shifted to G; a transposition shifts them
  // instead. The pin moves from fret 1 to 3 with its string.
  EXPECT_EQ(after.draft_intent.bass, std::nullopt);
  EXPECT_EQ(after.draft_intent.top, std::nullopt);
  EXPECT_TRUE(after.draft_intent.keep_shape);
  ASSERT_TRUE(after.draft.authored_fingering.has_value());
  ASSERT_EQ(after.draft.authored_fingering->barres.size(), 1u);
  // The barre moves with the notes, while the assignment of fingers to strings stays the same.
  EXPECT_EQ(after.draft.authored_fingering->barres[0].fret, 3);
  EXPECT_EQ(after.draft.authored_fingering->fingers, hand.fingers);

  // Fixed order: hand, chord, pins, bass, top, material, flag.
  const auto& changes = preview->changes;
  // The order matters to the index checks below, so a new kind of change placed before the last
  // entry would shift them.
  ASSERT_EQ(changes.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<change::HandChanged>(changes[0]));
  EXPECT_TRUE(std::holds_alternative<change::ChordChanged>(changes[1]));
  EXPECT_EQ(changes[2], TransformChange(change::PinChanged{TransformTarget::current(), 0, fret::StringFret::at(1),
                                                           fret::StringFret::at(3)}));
  EXPECT_EQ(changes[3], TransformChange(change::BassTargetChanged{TransformTarget::current(), P::F, std::nullopt}));
  EXPECT_EQ(changes[4], TransformChange(change::TopTargetChanged{TransformTarget::current(), P::F, std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<change::MaterialChanged>(changes[5]));
  EXPECT_TRUE(std::holds_alternative<change::AuthorFingeringChanged>(changes[6]));
}

TEST(TransformSlide, MovesOnlyTheSelectedStep) {
  Document d;
  d.steps = {step("F", "1 3 3 2 1 1"), step("C", "x 3 2 0 1 0")};
  // With step 0 selected, the slide has to update both the draft and that step, and the two must
  // stay equal.
  d.select_step(0);
  const auto preview = d.preview_slide(2);
  ASSERT_TRUE(preview.has_value()) << preview.error().text;
  EXPECT_EQ(preview->after.steps[0].shape, preview->after.draft);
  EXPECT_EQ(preview->after.steps[0].shape.frets, frets("3 5 5 4 3 3"));
  EXPECT_EQ(preview->after.steps[1], d.steps[1]);
  // A slide lists the draft only, not the steps.
  for (const auto& c : preview->changes) {
    std::visit(
        [](const auto& v) {
          // Some changes, such as a key change, carry no target, so the check is compiled just for
          // the alternatives that have one.
          if constexpr (requires { v.target; }) {
            EXPECT_EQ(v.target, TransformTarget::current());
          }
        },
        c);
  }
}

TEST(TransformTranspose, CMajorUpTwo) {
  Document d = sketch("C", "x 3 2 0 1 0");
  d.steps = {step("C/E", "0 3 2 0 1 0"), step("G", "3 2 0 0 0 3")};
  // Gives the second step all three pitch targets. They agree with each other, since MIDI pitch 67
  // is a G.
  d.steps[1].intent.bass = P::G;
  d.steps[1].intent.top_midi = 67;
  d.steps[1].intent.top = P::G;
  const auto preview = d.preview_transpose(2);
  ASSERT_TRUE(preview.has_value()) << preview.error().text;
  const Document& after = preview->after;
  EXPECT_EQ(after.key, (harmony::TonalKey{P::D, harmony::KeyMode::Major}));
  EXPECT_EQ(after.draft.chord, std::optional<std::string>("D"));
  // Unlike in a slide, open strings move as well: 0 becomes 2, and only the muted string stays.
  // This keeps every interval of the chord.
  EXPECT_EQ(after.draft.frets, frets("x 5 4 2 3 2"));
  EXPECT_EQ(after.steps[0].shape.chord, std::optional<std::string>("D/F#"));
  EXPECT_EQ(after.steps[0].shape.frets, frets("2 5 4 2 3 2"));
  EXPECT_EQ(after.steps[1].shape.frets, frets("5 4 2 2 2 5"));
  EXPECT_EQ(after.steps[1].intent.bass, P::A);
  EXPECT_EQ(after.steps[1].intent.top, P::A);
  // The exact melody pitch moves by the same two semitones, 67 to 69, which matches the new top
  // target A.
  EXPECT_EQ(after.steps[1].intent.top_midi, 69);

  ASSERT_FALSE(preview->changes.empty());
  // The list starts with the key, then the draft, then the steps in order.
  EXPECT_EQ(preview->changes[0], TransformChange(change::KeyChanged{d.key, after.key}));
  EXPECT_EQ(preview->changes[1], TransformChange(change::ChordChanged{TransformTarget::current(), "C", "D"}));
  EXPECT_EQ(preview->changes[2],
            TransformChange(change::ChordChanged{TransformTarget::at_step(0), "C/E", "D/F#"}));
  // The total is one for the key, one for the draft's name, one for the first step's name and four
  // for the second step.
  EXPECT_EQ(preview->changes.size(), 7u); // step 2: chord, bass, top, top pitch
}

TEST(TransformTranspose, DownwardsWrapsAndRespellsInSharps) {
  Document d;
  d.key = {P::C, harmony::KeyMode::Dorian};
  // A draft with a name but no frets can be transposed, whereas a slide refuses it.
  d.draft = make_shape("Db7", std::nullopt);
  d.draft_intent.material = {P::C, P::F};
  const auto preview = d.preview_transpose(-2);
  ASSERT_TRUE(preview.has_value()) << preview.error().text;
  // Going two semitones down from C passes below the start of the octave and wraps around, and the
  // mode stays Dorian.
  EXPECT_EQ(preview->after.key, (harmony::TonalKey{P::As, harmony::KeyMode::Dorian}));
  EXPECT_EQ(preview->after.draft.chord, std::optional<std::string>("B7"));
  EXPECT_EQ(preview->after.draft_intent.material, (std::vector<P>{P::As, P::Ds}));
}

TEST(TransformTranspose, Refusals) {
  // Going from the lowest string up, frets 3 and 2 can drop by one, and the open string 3 is the
  // first that cannot. String 1 is open too, but just the first failure is reported.
  Document open_strings = sketch("C", "x 3 2 0 1 0");
  EXPECT_EQ(error_of(open_strings.preview_transpose(-1)),
            "Current shape: String 3: Moving fret 0 by -1 would leave this string's playable range 0\u201324; "
            "no strings were rearranged");

  Document high_melody;
  // 126 + 2 = 128 passes the highest MIDI pitch, 127. The check applies although this draft has no
  // frets.
  high_melody.draft_intent.top_midi = 126;
  EXPECT_EQ(error_of(high_melody.preview_transpose(2)),
            "Current shape: The transposed melody target would leave MIDI's range 0\u2013127");

  Document step_melody;
  // The first step can move up by two, so the error comes from the second. Its label counts from
  // 1, so index 1 is reported as step 2.
  step_melody.steps = {step("C", "x 3 2 0 1 0"), Step{make_shape("C", std::nullopt), 4, {}, {}}};
  step_melody.steps[1].intent.top_midi = 126;
  EXPECT_EQ(error_of(step_melody.preview_transpose(2)),
            "Step 2: The transposed melody target would leave MIDI's range 0\u2013127");

  // A pinned open string moves with the shape when transposing.
  Document pinned = sketch("C", "x 3 2 0 1 0");
  pinned.draft_intent.fixed[5] = fret::StringFret::open();
  const auto moved = pinned.preview_transpose(1);
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_EQ(moved->after.draft_intent.fixed[5], fret::StringFret::at(1));

  // A zero transposition succeeds even on the shape that could not go down, and it lists no
  // changes.
  const auto none = open_strings.preview_transpose(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->before, none->after);
  EXPECT_TRUE(none->changes.empty());
}

TEST(TransformApply, ReviewedPreviewIsOneUndoableEdit) {
  Model m;
  ASSERT_TRUE(m.open_document(sketch("C", "x 3 2 0 1 0")).has_value());
  const auto preview = m.document().preview_transpose(2);
  ASSERT_TRUE(preview.has_value());
  ASSERT_TRUE(m.apply_transform_preview(*preview).has_value());
  EXPECT_EQ(m.document(), preview->after);
  EXPECT_EQ(m.undo_stack().size(), 1u);
  EXPECT_TRUE(m.is_dirty());

  // The document now equals the preview's result and no longer its starting point, so applying it
  // twice is refused instead of moving the chord by four semitones.
  const auto again = m.apply_transform_preview(*preview);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "The project changed; review a fresh transformation preview");
  EXPECT_EQ(m.undo_stack().size(), 1u);

  m.undo();
  EXPECT_EQ(m.document(), preview->before);
}

TEST(TransformApply, StaleOrAlteredPreviewsAreRefused) {
  Model m;
  ASSERT_TRUE(m.open_document(sketch("F", "1 3 3 2 1 1")).has_value());
  const auto preview = m.document().preview_slide(2);
  ASSERT_TRUE(preview.has_value());

  TransformPreview altered = *preview;
  // The starting point still matches the model here, so the refusal comes from the edited result.
  // The case after it changes just the kind and is refused the same way.
  altered.after.bpm = 120;
  auto refused = m.apply_transform_preview(altered);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "The transformation preview changed; review a fresh preview");

  TransformPreview other_kind = *preview;
  other_kind.kind = TransformKind::Transpose;
  refused = m.apply_transform_preview(other_kind);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "The transformation preview changed; review a fresh preview");
  EXPECT_TRUE(m.undo_stack().empty());

  Document edited = m.document();
  edited.bpm = 100;
  // Committing an unrelated tempo change is enough to make the untouched preview outdated, and the
  // refusal must leave that edit in place.
  m.commit(edited);
  refused = m.apply_transform_preview(*preview);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "The project changed; review a fresh transformation preview");
  EXPECT_EQ(m.document(), edited);
}

TEST(TransformApply, FixturePreviewsAndApplies) {
  Model m;
  ASSERT_TRUE(m.open_document(sketch("C", "x 3 2 0 1 0")).has_value());
  // Does preview and apply in one call and returns the preview that was applied. The new name D
  // shows that this is a transposition of the opened C.
  const auto applied = transform::preview_and_apply_fixture(m, 2);
  ASSERT_TRUE(applied.has_value()) << applied.error().text;
  EXPECT_EQ(m.document(), applied->after);
  EXPECT_EQ(m.document().draft.chord, std::optional<std::string>("D"));
  // This starts from the result of the first call, frets x 5 4 2 3 2. Strings 5 and 4 can go down
  // by three, but string 3 would reach 2 - 3 = -1.
  EXPECT_EQ(error_of(transform::preview_and_apply_fixture(m, -3)),
            "Current shape: String 3: Moving fret 2 by -3 would leave this string's playable range 0\u201324; "
            "no strings were rearranged");
}

} // namespace
} // namespace engine::domain
