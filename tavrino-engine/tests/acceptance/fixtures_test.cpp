/*
 * Checks the helpers that build reference chord documents, and the model edits they rest on, by
 * comparing whole results or exact error texts. The pipeline tests go from chord names through a
 * fingering search to a chosen shape, a document step and its JSON record. The model tests read
 * the undo count just before the call under test, so that setup edits are not counted. The last
 * tests cover step comparison, building a model from a document and the JSON form of the sound
 * settings. Each test builds its own objects, so no state passes between tests.
 */
#include "engine/service/acceptance/fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "../preferences/temp_folder.hpp"
#include "engine/domain/model/fixtures.hpp"
#include "engine/project_file/format.hpp"
#include "engine/service/acceptance/string_context.hpp"

namespace engine::acceptance {
namespace {

using domain::StringAction;
using fret::StringFret;

// Index 0 is the string that error texts call string 6, so the list runs from string 6 to string
// 1. Several tests compare whole fret sets with this shape, so changing one fret here changes
// their expected results.
fret::Frets c_shape() {
  return {StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(), StringFret::at(1),
          StringFret::open()};
}

TEST(CandidatePipeline, BuildsBothReferenceProgressions) {
  for (const auto& chords : {std::array<std::string_view, 4>{"C", "G", "Am", "F"},
                             std::array<std::string_view, 4>{"Cmaj9", "G13", "Am11", "Fmaj9#11"}}) {
    // The same code path must serve plain triads and extended chords, so both progressions go
    // through identical checks.
    auto pipeline = fixtures::candidate_pipeline(chords);
    ASSERT_TRUE(pipeline) << pipeline.error();
    const domain::Document& document = pipeline->model.document();
    ASSERT_EQ(document.steps.size(), 4u);
    EXPECT_TRUE(document.validate());
    ASSERT_EQ(pipeline->records.size(), 4u);
    // Records and steps are read with one index, so both lists have to keep the order of the chord
    // names passed in.
    for (std::size_t i = 0; i < 4; ++i) {
      const json::Value& record = pipeline->records[i];
      // The exact key count catches a key that is added or dropped, even if none of the checks
      // below reads it.
      EXPECT_EQ(record.as_object().size(), 11u);
      EXPECT_EQ(record.find("chord")->as_string(), chords[i]);
      EXPECT_GE(record.find("candidateCount")->as_uint(), 1u);
      EXPECT_TRUE(record.find("allReturnedCandidatesValidated")->as_bool());
      // The options are compared as text, so a renamed key, a changed limit or another key order
      // fails here.
      EXPECT_EQ(json::to_compact(*record.find("options")),
                "{\"barre\":true,\"first\":0,\"last\":24,\"openFirst\":true,\"span\":4}");
      // This check is fatal because the lines after it dereference the optional frets.
      ASSERT_TRUE(document.steps[i].shape.frets);
      // The record must agree with the document: frets and pitches are derived again from the
      // stored step and compared as JSON values.
      EXPECT_EQ(*record.find("chosenFrets"), fixtures::frets_json(*document.steps[i].shape.frets));
      EXPECT_EQ(*record.find("chosenMidi"), fixtures::pitches_json(document.shape_pitches(*document.steps[i].shape.frets)));
      EXPECT_EQ(document.steps[i].shape.chord, chords[i]);
    }
  }
}

TEST(CandidatePipeline, ExpectedFretsMustBeAmongTheCandidates) {
  domain::Model model;
  ASSERT_TRUE(model.set_step_chord("C"));
  // The open C shape is among the whole neck's candidates and is taken.
  auto chosen = fixtures::expect_physical_realization(model, fixtures::default_search_options(), c_shape());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen->find("chosenFrets"), fixtures::frets_json(c_shape()));
  EXPECT_EQ(model.document().draft.frets, c_shape());
  // A barre at fret 8 lies outside frets 2 to 4: refused, the draft keeps its frets.
  const fret::Frets barre = {StringFret::at(8), StringFret::at(10), StringFret::at(10),
                             StringFret::at(9), StringFret::at(8),  StringFret::at(8)};
  // Taken after the accepted choice, so the last check shows that the refused call adds no undo
  // entry.
  const std::size_t undo = model.undo_stack().size();
  auto missing = fixtures::expect_physical_realization(model, fixtures::f_sharp7_window_options(), barre);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Expected physical realization disappeared for C");
  EXPECT_EQ(model.document().draft.frets, c_shape());
  EXPECT_EQ(model.undo_stack().size(), undo);
}

// The choice among the search's candidates, and its two refusals.
TEST(CandidatePipeline, ChoosingARealization) {
  domain::Document document;
  document.draft.chord = "Cmaj7";
  search::Candidate open_c, barre_c;
  open_c.frets = c_shape();
  barre_c.frets = {StringFret::mute(), StringFret::at(3), StringFret::at(5),
                   StringFret::at(5), StringFret::at(5), StringFret::at(3)};
  // The order stands for the ranking. A successful choice returns an index into this list, so 0 is
  // the open shape and 1 the barre.
  const std::array<search::Candidate, 2> two = {open_c, barre_c};
  // With no expected shape the first candidate wins, and an empty list gives the "No candidates"
  // text. Once a shape is expected, the "disappeared" text is given even for an empty list, so
  // that refusal takes precedence.
  const struct {
    const char* name;
    std::span<const search::Candidate> candidates;
    std::optional<fret::Frets> expected;
    std::expected<std::size_t, std::string> chosen;
  } cases[] = {
      {"best ranked", two, std::nullopt, 0},
      {"the expected one", two, barre_c.frets, 1},
      {"none at all", {}, std::nullopt, std::unexpected(std::string("No candidates for Cmaj7"))},
      {"expected missing", std::span(two).first(1), barre_c.frets,
       std::unexpected(std::string("Expected physical realization disappeared for Cmaj7"))},
      {"none, expected", {}, c_shape(), std::unexpected(std::string("Expected physical realization disappeared for Cmaj7"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixtures::choose_realization(document, c.candidates, c.expected), c.chosen) << c.name;
  }
}

// A search that finds nothing fails with its own text, and the draft is left
// as it was.
TEST(CandidatePipeline, TheSearchFailurePassesThroughUnchanged) {
  domain::Model model;
  ASSERT_TRUE(model.set_step_chord("C"));
  // A copy of the whole document, so the final comparison also covers fields that the search has
  // no business with, not just the draft's frets.
  const domain::Document before = model.document();
  // Open strings alone never make a C major chord.
  auto realized = fixtures::expect_physical_realization(model, fixtures::open_position_options(), std::nullopt);
  ASSERT_FALSE(realized);
  EXPECT_EQ(realized.error(), search::kNoFingeringText);
  EXPECT_EQ(model.document(), before);
}

TEST(CandidatePipeline, ACandidateFailingTheShapeCheckEndsTheFixture) {
  domain::Document document;
  search::Candidate good;
  good.frets = c_shape();
  search::Candidate bad = good;
  bad.frets[1] = StringFret::at(5); // D instead of C: not a C major shape
  const std::array<search::Candidate, 2> candidates = {good, bad};
  // The span holds just the good shape and passes, so the failure below must come from the second
  // candidate.
  EXPECT_TRUE(fixtures::check_candidates(document, std::span(candidates).first(1)));
  auto checked = fixtures::check_candidates(document, candidates);
  ASSERT_FALSE(checked);
  // The expected text is taken from check_shape itself, so this test pins that the message is
  // passed on unchanged, not how it is worded.
  EXPECT_EQ(checked.error(), document.check_shape({std::string("C"), bad.frets, std::nullopt}, {}).error().text);
}

TEST(CandidatePipeline, RoundtripWritesTheNamedProject) {
  engine_test::TempFolder folder;
  domain::Model model;
  ASSERT_TRUE(model.set_step_chord("G"));
  ASSERT_TRUE(fixtures::expect_roundtrip(folder.path(), "fixture", model));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "fixture.tavrino"));
  // The subfolder was never created, so writing the project there has to report a failure.
  EXPECT_FALSE(fixtures::expect_roundtrip(folder / "missing", "fixture", model));
}

TEST(ModelFixtures, SelectDraftCommitsOnlyWhenTheSketchChanges) {
  domain::Model model;
  ASSERT_TRUE(model.set_step_chord("C"));
  ASSERT_TRUE(model.choose_candidate(c_shape()));
  ASSERT_TRUE(model.add_chord_step());
  model.select_step(0);
  ASSERT_EQ(model.document().cursor, 0u);
  // Read after select_step, so selecting the step cannot be mistaken for an entry made by the
  // fixture call.
  const std::size_t undo = model.undo_stack().size();
  model.select_draft_fixture();
  EXPECT_FALSE(model.document().cursor);
  EXPECT_EQ(model.undo_stack().size(), undo);
  // A kept step loses its keep flag in the sketch: that change is one entry.
  domain::VoicingIntent kept;
  kept.keep_shape = true;
  model.select_step(0);
  ASSERT_TRUE(model.set_draft_intent(kept));
  // Setting the keep flag may change the stack itself, so the count is read again here and the
  // single extra entry belongs to select_draft_fixture.
  const std::size_t before = model.undo_stack().size();
  model.select_draft_fixture();
  EXPECT_FALSE(model.document().cursor);
  EXPECT_FALSE(model.document().draft_intent.keep_shape);
  EXPECT_EQ(model.undo_stack().size(), before + 1);
}

TEST(ModelFixtures, AddChordStepAppendsWithoutSelectingTheSketch) {
  domain::Model model;
  ASSERT_TRUE(model.set_step_chord("C"));
  ASSERT_TRUE(model.choose_candidate(c_shape()));
  const std::size_t undo = model.undo_stack().size();
  ASSERT_TRUE(model.add_chord_step_fixture());
  ASSERT_EQ(model.document().steps.size(), 1u);
  // The cursor rests on the new step, index 0, and not on the sketch, which is the state with no
  // cursor.
  EXPECT_EQ(model.document().cursor, 0u);
  EXPECT_EQ(model.document().steps[0].shape.frets, c_shape());
  EXPECT_EQ(model.document().steps[0].beats, 4u);
  EXPECT_EQ(model.undo_stack().size(), undo + 1);
}

TEST(ModelFixtures, TempoEditsAndUndoRedoResults) {
  domain::Model model;
  EXPECT_FALSE(model.undo());
  EXPECT_FALSE(model.redo());
  // This edit also gives undo a tempo to return to: 97 is what the document must show again after
  // the larger tempo change is undone.
  model.bump_tempo_fixture();
  EXPECT_EQ(model.document().bpm, 97u);
  ASSERT_TRUE(model.set_step_chord("C"));
  ASSERT_TRUE(model.choose_candidate(c_shape()));
  ASSERT_TRUE(model.add_chord_step());
  const std::size_t undo = model.undo_stack().size();
  // One call changes both the tempo and the step's beats, from the tempo of 97 to 180 and to 1
  // beat, yet it makes a single undo entry.
  model.set_tempo_fixture();
  EXPECT_EQ(model.document().bpm, 180u);
  EXPECT_EQ(model.document().steps[0].beats, 1u);
  EXPECT_EQ(model.undo_stack().size(), undo + 1);
  // Repeating the call changes nothing, so no entry is added. If one were, the undo below would
  // leave the tempo at 180 instead of 97.
  model.set_tempo_fixture();
  EXPECT_EQ(model.undo_stack().size(), undo + 1);
  EXPECT_TRUE(model.undo());
  EXPECT_EQ(model.document().bpm, 97u);
  EXPECT_TRUE(model.redo());
  EXPECT_EQ(model.document().bpm, 180u);
}

TEST(ModelFixtures, FixtureDocumentAndChangedSteps) {
  // One action per step, applied to string index 0. The other five strings are replucked in all
  // three steps.
  const std::array actions = {StringAction::Repluck, StringAction::Tie, StringAction::Choke};
  auto document = build_fixture_document(actions, false);
  ASSERT_TRUE(document) << document.error().text;
  EXPECT_EQ(document->bpm, 240u);
  EXPECT_FALSE(document->cursor);
  EXPECT_FALSE(document->draft.chord);
  ASSERT_EQ(document->steps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(document->steps[i].beats, 1u);
    EXPECT_EQ(document->steps[i].shape, document->draft);
    EXPECT_EQ(document->steps[i].performance[0], actions[i]);
    for (std::size_t s = 1; s < 6; ++s) EXPECT_EQ(document->steps[i].performance[s], StringAction::Repluck);
  }
  EXPECT_EQ(document->wrap_ties, (std::array<bool, 6>{}));
  // The first step has to tie on string index 0, because that is the note a wrap tie from the last
  // step carries on into.
  const std::array wrapped = {StringAction::Tie, StringAction::Repluck};
  auto tied = build_fixture_document(wrapped, true);
  ASSERT_TRUE(tied) << tied.error().text;
  EXPECT_EQ(tied->wrap_ties, (std::array<bool, 6>{true, false, false, false, false, false}));
  // A wrap tie into a replucked first step is not a valid piece.
  auto refused = build_fixture_document(actions, true);
  ASSERT_FALSE(refused);
  // rfind with position 0 matches only at the start, so this is a prefix test and the rest of the
  // message may change freely.
  EXPECT_EQ(refused.error().text.rfind("Step 1 / string 6: ", 0), 0u) << refused.error().text;

  // The edited copy has a fret set to 2, a step without frets and an added fourth step, yet the
  // count is 2, not 3.
  std::vector<domain::Step> after = document->steps;
  after[1].shape.frets->at(2) = StringFret::at(2);
  after[2].shape.frets.reset();
  after.push_back(after[0]);
  EXPECT_EQ(count_changed_steps(document->steps, after), 2u);
  // An exact copy, including the step without frets, so two missing fret sets must compare as
  // unchanged.
  std::vector<domain::Step> unfretted = after;
  EXPECT_EQ(count_changed_steps(after, unfretted), 0u);
}

TEST(StringContext, EnsureAndModelForDocument) {
  EXPECT_TRUE(string_context::ensure(true, "never"));
  EXPECT_EQ(string_context::ensure(false, "The check failed").error(), "The check failed");
  domain::Document document;
  document.bpm = 120;
  auto model = string_context::model_for_document(document);
  ASSERT_TRUE(model);
  // The document becomes both the current state and the baseline, with an empty undo stack, so a
  // new model starts with nothing to undo.
  EXPECT_EQ(model->document(), document);
  EXPECT_EQ(model->baseline(), document);
  EXPECT_TRUE(model->undo_stack().empty());
  // A tempo of 400 fails validation, and the error must carry the same text that validate gives.
  document.bpm = 400;
  EXPECT_EQ(string_context::model_for_document(document).error(), document.validate().error().text);
}

} // namespace
} // namespace engine::acceptance

namespace engine::acceptance {
namespace {

TEST(SoundSettingsValue, EightKeysWidenedFromFloat) {
  SoundSettings sound;
  sound.level_db = -4.2f;
  // JSON has no infinity, so this value must come out as null while its key stays in the object.
  sound.stereo_width = std::numeric_limits<float>::infinity();
  // Floats are widened to double before printing, which shows their rounding: -4.2f becomes
  // -4.199999809265137, while 4.5 and 110 are exact in binary and stay short.
  EXPECT_EQ(json::to_compact(project_file::serialize_value(sound)),
            "{\"body\":0.6499999761581421,\"brightness\":0.7200000286102295,\"damping\":0.30000001192092896,"
            "\"decay_s\":4.5,\"level_db\":-4.199999809265137,\"pick_position\":0.18000000715255737,"
            "\"release_ms\":110.0,\"stereo_width\":null}");
}

} // namespace
} // namespace engine::acceptance
