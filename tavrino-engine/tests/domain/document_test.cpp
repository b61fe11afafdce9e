/*
 * Exercises `Document` as a plain value: defaults, copying and equality, the link between the
 * draft and the steps, and the pitches, note roles and hands worked out from it. Selecting a step
 * copies it into the draft and sets the cursor; edits then live in the draft until
 * `sync_selected_step` writes them back. `select_draft` instead returns a changed copy. The tests
 * compare whole documents where an operation must leave everything else alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/pitch.hpp"
#include "fixture.hpp"
#include "fret/pitch/class/tuning.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using fret::StringFret;

TEST(Document, DefaultDocument) {
  const Document d;
  EXPECT_EQ(d.schema, 3u);
  EXPECT_EQ(d.key.tonic, harmony::PitchClass::C);
  EXPECT_EQ(d.key.mode, harmony::KeyMode::Major);
  EXPECT_EQ(d.tuning, "E Standard");
  EXPECT_FALSE(d.custom_tuning);
  EXPECT_EQ(d.capo, 0);
  EXPECT_EQ(d.bpm, 96);
  EXPECT_EQ(d.draft.chord, "C");
  EXPECT_FALSE(d.draft.frets);
  EXPECT_FALSE(d.draft.authored_fingering);
  EXPECT_EQ(d.draft.label(), "C");
  EXPECT_TRUE(d.draft_intent.is_default());
  EXPECT_EQ(d.draft_performance, (Performance{R, R, R, R, R, R}));
  EXPECT_EQ(d.wrap_ties, (std::array<bool, 6>{}));
  EXPECT_TRUE(d.library.empty());
  EXPECT_TRUE(d.steps.empty());
  EXPECT_FALSE(d.cursor);
  EXPECT_TRUE(d.validate().has_value());
}

TEST(Document, CopiesAreDeepAndEqualityCoversTheCursor) {
  Document a;
  a.steps = {step("C", "x 3 2 0 1 0"), step("G", "3 2 0 0 0 3")};
  a.steps[0].shape.authored_fingering = fret::AuthoredFingering{{}, {fret::AuthoredBarre{1, 6, 1, fret::Finger::Index}}};
  Document b = a;
  EXPECT_EQ(a, b);
  // The write goes through `b` into a nested barre. If the copy shared that storage, `a` would
  // change too and the inequality would fail.
  b.steps[0].shape.authored_fingering->barres[0].fret = 2;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.steps[0].shape.authored_fingering->barres[0].fret, 1);

  b = a;
  // Each check starts again from `b = a`, so a single difference has to decide the inequality:
  // here the cursor, then a fixed string of an intent, then missing frets.
  b.cursor = 1;
  EXPECT_NE(a, b);
  b = a;
  b.steps[1].intent.fixed[2] = StringFret::open();
  EXPECT_NE(a, b);
  b = a;
  b.steps[1].shape.frets.reset();
  EXPECT_NE(a, b);
}

TEST(Shape, Labels) {
  // Six muted strings win over a chord symbol and read as a rest, whereas absent frets do not: the
  // last case keeps "Cmaj7". Without a symbol the label is "Notes", with or without frets.
  EXPECT_EQ(make_shape("Cmaj7", frets("x x x x x x")).label(), "Rest");
  EXPECT_EQ(make_shape(std::nullopt, std::nullopt).label(), "Notes");
  EXPECT_EQ(make_shape(std::nullopt, frets("0 2 2 1 0 0")).label(), "Notes");
  EXPECT_EQ(make_shape("Cmaj7/E", frets("0 3 2 0 0 0")).label(), "Cmaj7/E");
  EXPECT_EQ(make_shape("Cmaj7", std::nullopt).label(), "Cmaj7");
}

TEST(Shape, SetFretsDropsTheHandOnlyWhenPositionsChange) {
  const fret::AuthoredFingering hand{{fret::Finger::Unknown, fret::Finger::Ring}, {}};
  Shape s{"C", frets("x 3 2 0 1 0"), hand};
  // Setting equal frets keeps the hand. The second call moves one string from open to fret 3, so
  // the hand no longer describes the shape and is dropped.
  s.set_frets(frets("x 3 2 0 1 0"));
  EXPECT_EQ(s.authored_fingering, hand);
  s.set_frets(frets("x 3 2 0 1 3"));
  EXPECT_FALSE(s.authored_fingering);

  // Going from no frets to some frets counts as a change of position, so a hand stored beforehand
  // is dropped here as well.
  Shape fretless{"C", std::nullopt, hand};
  fretless.set_frets(frets("x 3 2 0 1 0"));
  EXPECT_FALSE(fretless.authored_fingering);
  EXPECT_EQ(fretless.frets, frets("x 3 2 0 1 0"));
}

Document three_steps() {
  Document d;
  // Step 0 differs from a default step in performance, `keep_shape` and beats, so a test can tell
  // whether selecting or releasing touched each of them.
  d.steps = {step("C", "x 3 2 0 1 0", {R, T, R, R, R, K}), step("Am", "x 0 2 2 1 0"), step("G", "3 2 0 0 0 3")};
  d.steps[0].intent.keep_shape = true;
  d.steps[0].beats = 2;
  return d;
}

TEST(Document, SelectStepCopiesTheStepIntoTheDraft) {
  Document d = three_steps();
  const Document before = d;
  // Three steps have indices 0 to 2. An index past the end leaves the whole document as it was,
  // and 3 checks the first such value.
  d.select_step(5);
  EXPECT_EQ(d, before);
  d.select_step(3);
  EXPECT_EQ(d, before);

  d.select_step(0);
  EXPECT_EQ(d.cursor, 0u);
  EXPECT_EQ(d.draft, d.steps[0].shape);
  EXPECT_EQ(d.draft_intent, d.steps[0].intent);
  EXPECT_EQ(d.draft_performance, d.steps[0].performance);
  EXPECT_EQ(d.steps, before.steps);
}

TEST(Document, SelectDraftReleasesTiesAndTheKeptShape) {
  Document d = three_steps();
  d.select_step(0);
  // These edits stay in the draft without a sync, so they differ from step 0. `select_draft` must
  // carry them over and clear just `keep_shape`.
  d.draft_intent.min_strings = 5;
  d.draft_intent.top = harmony::PitchClass::E;
  const Document sketch = d.select_draft();
  EXPECT_FALSE(sketch.cursor);
  // The tie on string 1 becomes a repluck, because a sketch has no previous step to continue from.
  // The choke on string 5 needs no source and stays.
  EXPECT_EQ(sketch.draft_performance, (Performance{R, R, R, R, R, K}));
  EXPECT_FALSE(sketch.draft_intent.keep_shape);
  VoicingIntent expected = d.draft_intent;
  expected.keep_shape = false;
  EXPECT_EQ(sketch.draft_intent, expected);
  EXPECT_EQ(sketch.draft, d.draft);
  EXPECT_EQ(sketch.steps, d.steps);
  EXPECT_EQ(d.cursor, 0u) << "select_draft returns a copy";
}

TEST(Document, SyncWritesTheDraftIntoTheSelectedStepOnly) {
  Document d = three_steps();
  d.draft.chord = "D";
  Document unselected = d;
  // Without a cursor there is no step to write to, so the edited draft stays where it is and the
  // steps keep their chords.
  unselected.sync_selected_step();
  EXPECT_EQ(unselected, d);

  // Selecting overwrites the draft, so the "D" from above is gone before the next edits are made.
  d.select_step(1);
  d.draft.chord = "Am7";
  d.draft_performance[4] = K;
  d.sync_selected_step();
  EXPECT_EQ(d.steps[1].shape.chord, "Am7");
  EXPECT_EQ(d.steps[1].performance[4], K);
  // The draft has no beats of its own, so syncing leaves the step's length at its default of 4.
  EXPECT_EQ(d.steps[1].beats, 4);
  EXPECT_EQ(d.steps[0], three_steps().steps[0]);
}

TEST(Document, OpenAndCapoPitches) {
  Document d;
  EXPECT_EQ(d.open_pitches(), (fret::OpenPitches{40, 45, 50, 55, 59, 64}));
  d.capo = 3;
  // The capo is added to each open pitch, for example 40 + 3 = 43, and 43 mod 12 = 7 gives the
  // class G checked below.
  EXPECT_EQ(d.capo_pitches(), (fret::OpenPitches{43, 48, 53, 58, 62, 67}));
  using P = harmony::PitchClass;
  EXPECT_EQ(d.capo_pitch_classes(), (std::array<P, 6>{P::G, P::C, P::F, P::As, P::D, P::G}));
  // Tuning names match regardless of case. Drop D lowers string 0 from 40 to 38 and leaves the
  // other five alone.
  d.tuning = "drop d";
  EXPECT_EQ(d.open_pitches(), (fret::OpenPitches{38, 45, 50, 55, 59, 64}));
  // A custom tuning takes precedence over the name, which is still "drop d" at this point.
  d.custom_tuning = fret::OpenPitches{30, 40, 50, 60, 70, 80};
  EXPECT_EQ(d.open_pitches(), (fret::OpenPitches{30, 40, 50, 60, 70, 80}));
}

TEST(DocumentTuning, NamedPitchesMatchTheRoundedStringFrequencies) {
  for (std::string_view name : {"E Standard", "Drop D", "Open G", "Open D", "DADGAD", "Half step down"}) {
    const auto pitches = tuning::named_tuning_pitches(name);
    ASSERT_TRUE(pitches) << name;
    const auto parsed = fret::tuning::parse_named(name);
    for (std::size_t s = 0; s < 6; ++s) {
      // Turns a frequency into a MIDI note number, where A4 = 440 Hz is 69 and an octave is 12.
      // About 82.41 Hz gives 69 - 29 = 40, the low E.
      const double f = fret::tuning::string_frequency_hz(*parsed, s);
      EXPECT_EQ((*pitches)[s], std::lround(69.0 + 12.0 * std::log2(f / 440.0))) << name << " string " << s;
    }
  }
  // The error quotes the name with its surrounding blanks trimmed.
  EXPECT_EQ(tuning::named_tuning_pitches("  Open E\t").error().text, "unsupported tuning: Open E");
}

TEST(DocumentTuning, OpenPitchBounds) {
  // Both bounds are inclusive, and the strings need not rise in pitch: 96 sits on string 1 here.
  EXPECT_TRUE(tuning::check_open_pitches({24, 96, 40, 50, 60, 70}));
  for (std::uint8_t bad : {23, 97}) {
    EXPECT_EQ(tuning::check_open_pitches({40, 45, 50, bad, 59, 64}).error().text,
              "Open-string pitches must be between C1 and C7");
  }
}

TEST(Document, StringNoteRoles) {
  Document d; // E standard, C major, draft "C"
  // A role holds, in order, whether the note is in the key, whether it is a chord tone, its pitch
  // class and its pitch. String 0 sounds 40, and 40 mod 12 = 4 is E, which is in C major and in
  // the chord C.
  const auto roles = d.string_note_roles();
  // E A D G B E: all in C major; chord tones of C are E and G.
  const std::array<StringNoteRole, 6> expected{{
      {1, 1, 4, 40}, {1, 0, 9, 45}, {1, 0, 2, 50}, {1, 1, 7, 55}, {1, 0, 11, 59}, {1, 1, 4, 64},
  }};
  EXPECT_EQ(roles, expected);

  d.capo = 1;
  // A symbol that does not parse gives 2 for `chord_tone`, meaning neither yes nor no; resetting
  // the chord below gives the same answer. The key is still judged, so A# gets 0.
  d.draft.chord = "not a chord";
  const auto capo_roles = d.string_note_roles();
  EXPECT_EQ(capo_roles[0], (StringNoteRole{1, 2, 5, 41}));  // F
  EXPECT_EQ(capo_roles[1], (StringNoteRole{0, 2, 10, 46})); // A#
  d.draft.chord.reset();
  EXPECT_EQ(d.string_note_roles()[0].chord_tone, 2);
}

TEST(Document, AuthoredHandForFrets) {
  const fret::AuthoredFingering hand_a{{fret::Finger::Unknown, fret::Finger::Ring}, {}};
  const fret::AuthoredFingering hand_b{{fret::Finger::Middle}, {}};
  const fret::AuthoredFingering hand_d{{fret::Finger::Thumb}, {}};
  Document d;
  d.steps = {step("C", "x 3 2 0 1 0"), step("G", "3 2 0 0 0 3")};
  d.steps[0].shape.authored_fingering = hand_a;
  d.steps[1].shape.authored_fingering = hand_b;
  d.draft = Shape{"D", frets("x x 0 2 3 2"), hand_d};
  const auto c = frets("x 3 2 0 1 0");
  const auto g = frets("3 2 0 0 0 3");

  // Insert looks at the step before the insertion index, so index 1 reads step 0. Index 0 has no
  // step before it and index 3 would need a step 2. The frets must match too, which is why `g` at
  // index 1 finds nothing.
  EXPECT_EQ(d.authored_hand_for_frets(PlacementMode::Insert, 1, c), hand_a);
  EXPECT_EQ(d.authored_hand_for_frets(PlacementMode::Insert, 2, g), hand_b);
  EXPECT_FALSE(d.authored_hand_for_frets(PlacementMode::Insert, 0, c));
  EXPECT_FALSE(d.authored_hand_for_frets(PlacementMode::Insert, 3, g));
  EXPECT_FALSE(d.authored_hand_for_frets(PlacementMode::Insert, 1, g));
  // Replace reads the step at the index itself, so 2 is already past the end.
  EXPECT_EQ(d.authored_hand_for_frets(PlacementMode::Replace, 1, g), hand_b);
  EXPECT_FALSE(d.authored_hand_for_frets(PlacementMode::Replace, 2, g));
  // These two modes take the hand from the draft and ignore the index; 9 is far beyond the two
  // steps.
  EXPECT_EQ(d.authored_hand_for_frets(PlacementMode::StartProgression, 9, frets("x x 0 2 3 2")), hand_d);
  EXPECT_EQ(d.authored_hand_for_frets(PlacementMode::NewDraft, 0, frets("x x 0 2 3 2")), hand_d);
  // Absent frets are not the same as six muted strings, so the draft's hand is not offered for a
  // muted shape.
  d.draft.frets.reset();
  EXPECT_FALSE(d.authored_hand_for_frets(PlacementMode::NewDraft, 0, frets("x x x x x x")));
}

} // namespace
} // namespace engine::domain
