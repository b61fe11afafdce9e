/*
 * Exercises a four-step chord progression in a reentrant tuning: its authored contents, the JSON
 * records made from it, slides and transpositions, and the placement of a chord between or over
 * its steps. basis_document builds the progression once and hands out a const reference, so tests
 * that change something work on a copy or open it in a Model of their own. Pitches are compared as
 * MIDI numbers listed string by string in tuning order, with null for a muted string. Tests that
 * write project files do so in their own TempFolder.
 */
#include "engine/service/acceptance/composition.hpp"

#include <gtest/gtest.h>

#include "../preferences/temp_folder.hpp"
#include "engine/domain/model/transform.hpp"
#include "engine/domain/model/history.hpp"

namespace engine::acceptance {
namespace {

using engine_test::TempFolder;
using fret::StringFret;

const domain::Document& basis_document() {
  // The initializer runs on the first call only, so a build error is reported in whichever test
  // asks first. The failure is non-fatal and an empty document is returned, which makes later
  // tests fail on its contents instead of on a missing value.
  static const domain::Document document = [] {
    auto built = composition::build_basis();
    if (!built) ADD_FAILURE() << built.error();
    return built.value_or(domain::Document{});
  }();
  return document;
}

TEST(CompositionBasis, FourOneBeatStepsInTheReentrantTuning) {
  const domain::Document& basis = basis_document();
  ASSERT_EQ(basis.steps.size(), 4u);
  EXPECT_EQ(basis.bpm, 180u);
  for (const domain::Step& step : basis.steps) EXPECT_EQ(step.beats, 1u);
  EXPECT_EQ(basis.cursor, 0u);
  // The draft starts as a copy of the step under the cursor, in shape and in intent.
  EXPECT_EQ(basis.draft, basis.steps[0].shape);
  EXPECT_EQ(basis.draft_intent, basis.steps[0].intent);
  EXPECT_EQ(basis.tuning, "E Standard");
  EXPECT_EQ(basis.custom_tuning, composition::kBasisTuning);
  // With no capo the sounding open pitches equal the custom tuning, entry by entry and in the
  // authored order.
  EXPECT_EQ(basis.capo_pitches(), composition::kBasisTuning);
  ASSERT_EQ(basis.library.size(), 1u);
  EXPECT_EQ(basis.library[0].name, composition::kLibraryShapeName);
  const char* chords[] = {"Cmaj7/E", "G", "Am", "F"};
  // Each entry is the open pitch plus the fret. For G the first string gives 64 + 3 = 67 and the
  // second 45 + 2 = 47, so the first string sounds above the second, as the reentrant tuning
  // demands.
  const fret::Pitches sounding[] = {
      {std::nullopt, 52, 59, 64, 67, std::nullopt}, {67, 47, 50, 55, 59, 67}, {std::nullopt, 45, 52, 57, 60, 64},
      {65, 48, 53, 57, 60, 65}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(basis.steps[i].shape.chord, chords[i]);
    ASSERT_TRUE(basis.steps[i].shape.frets);
    EXPECT_EQ(basis.shape_pitches(*basis.steps[i].shape.frets), sounding[i]) << i;
  }
  // The first step leaves out interval 0, the root: its pitches 52, 59, 64 and 67 are E, B, E and
  // G, without a C. The other constraints agree with that voicing, as its top note is 67 and four
  // strings sound.
  const domain::VoicingIntent& rootless = basis.steps[0].intent;
  EXPECT_EQ(rootless.omitted_intervals, std::vector<std::uint8_t>{0});
  EXPECT_EQ(rootless.top_midi, 67);
  EXPECT_EQ(rootless.min_strings, 4u);
  EXPECT_TRUE(rootless.keep_shape && rootless.author_fingering);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(basis.steps[i].intent.is_default()) << i;
}

TEST(CompositionBasis, SortedCustomPitchesChangeTheRegisters) {
  // The register check compares the stored tuning with the authored order
  // exactly: a tuning sorted low to high is a different instrument.
  domain::Model model;
  // The copy is sorted to 45, 50, 55, 59, 64, 64, the same six pitches as the basis but on other
  // strings. A comparison that ignored the order would accept it.
  fret::OpenPitches sorted = composition::kBasisTuning;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_TRUE(model.set_custom_tuning(sorted, 0));
  EXPECT_NE(model.document().capo_pitches(), composition::kBasisTuning);
  // And the model keeps the authored, unsorted order as given.
  ASSERT_TRUE(model.set_custom_tuning(composition::kBasisTuning, 0));
  EXPECT_EQ(model.document().custom_tuning, composition::kBasisTuning);
  EXPECT_EQ(composition::kRegistersChangedText, "The absolute/reentrant fixture changed registers");
}

TEST(CompositionBasis, RoundtripRecordAndFileName) {
  TempFolder folder;
  auto record = basis::write_project_roundtrip(folder.path(), "context-before", basis_document());
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->find("file")->as_string(), "context-before.tavrino");
  // The recorded size has to match the file on disk, not merely be present.
  EXPECT_EQ(record->find("bytes")->as_uint(), std::filesystem::file_size(folder / "context-before.tavrino"));
  EXPECT_TRUE(record->find("roundtrip")->as_bool());
  EXPECT_EQ(basis::file_name_text("/a/b/c.tavrino"), "c.tavrino");
  // A path without a last component and a name that is not valid UTF-8 both give an empty text
  // instead of an error.
  EXPECT_EQ(basis::file_name_text("/"), "");
  EXPECT_EQ(basis::file_name_text(std::string("/a/\xff\xfe")), "");
}

TEST(CompositionBasis, FullTranspositionTable) {
  const domain::Document& basis = basis_document();
  // In the basis tuning this shape sounds null, 48, 52, 55, 60, 64. The shifted shape below sounds
  // null, 50, 54, 57, 62, 66, so each sounding string rises by exactly two semitones.
  const fret::Frets before = {StringFret::mute(), StringFret::at(3), StringFret::at(2),
                              StringFret::open(), StringFret::at(1), StringFret::open()};
  struct Case {
    std::size_t string;
    StringFret after;
    bool passes;
  };
  // Each case overwrites one string of the shifted shape. On string 1, which sounded 45 + 3 = 48
  // before, fret 5 gives 50 and passes, fret 4 gives 49 and is one semitone short, and fret 15
  // gives 60, an octave instead of a whole tone. The last two cases change whether a string sounds
  // at all, which is refused in both directions.
  const Case cases[] = {
      {1, StringFret::at(5), true},   // a whole tone higher
      {3, StringFret::at(2), true},   // an open string stopped at fret 2
      {1, StringFret::at(4), false},  // a semitone
      {1, StringFret::at(15), false}, // an octave
      {0, StringFret::open(), false}, // muted before, sounding after
      {5, StringFret::mute(), false}, // sounding before, muted after
  };
  const fret::Frets shifted = {StringFret::mute(), StringFret::at(5), StringFret::at(4),
                               StringFret::at(2),  StringFret::at(3), StringFret::at(2)};
  ASSERT_TRUE(basis::check_full_transposition(basis, basis, before, shifted));
  for (const Case& c : cases) {
    // Starting again from the shifted shape keeps the cases independent of each other.
    fret::Frets after = shifted;
    after[c.string] = c.after;
    auto checked = basis::check_full_transposition(basis, basis, before, after);
    EXPECT_EQ(checked.has_value(), c.passes) << c.string;
    if (!checked) {
      EXPECT_EQ(checked.error(), basis::kTranspositionText);
    }
  }
}

TEST(CompositionBasis, PhysicalStateRecord) {
  domain::Document document = basis_document();
  // The document is a copy, so clearing this step does not touch the shared basis.
  document.steps[2].shape.frets.reset();
  const json::Value state = basis::physical_state(document);
  EXPECT_EQ(json::to_compact(*state.find("key")), "{\"mode\":\"Major\",\"tonic\":\"C\"}");
  EXPECT_EQ(json::to_compact(*state.find("openMidi")), "[64,45,50,55,59,64]");
  EXPECT_EQ(state.find("capo")->as_uint(), 0u);
  const auto& steps = state.find("steps")->as_array();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(json::to_compact(*steps[0].find("midi")), "[null,52,59,64,67,null]");
  EXPECT_EQ(steps[3].find("index")->as_uint(), 3u);
  EXPECT_EQ(steps[3].find("beats")->as_uint(), 1u);
  // A step without frets has null in place of the whole pitch list, unlike a muted string, which
  // is a null inside the list.
  EXPECT_TRUE(steps[2].find("midi")->is_null());
  // The draft has its own frets, so clearing step 2 leaves its record intact.
  EXPECT_EQ(json::to_compact(*state.find("draft")->find("midi")), "[null,52,59,64,67,null]");
  EXPECT_EQ(state.find("draft")->find("shape")->find("chord")->as_string(), "Cmaj7/E");
}

TEST(SlideAndTranspose, RecordOfTheFixtureAndTheBasis) {
  TempFolder folder;
  auto record = artifacts::check_slide_and_transpose(folder.path(), basis_document());
  ASSERT_TRUE(record) << record.error();
  // Slide +2: strings 1, 2 and 4 two semitones up, string 3 open, targets gone.
  const json::Value& slid = *record->find("slideAfter")->find("draft");
  // The open strings 3 and 5 keep their pitches 55 and 64, while the pressed strings rise by two.
  // The chord is therefore altered and not transposed.
  EXPECT_EQ(json::to_compact(*slid.find("midi")), "[null,50,54,55,62,64]");
  EXPECT_EQ(json::to_compact(*slid.find("shape")->find("frets")),
            "[\"Mute\",{\"Fret\":5},{\"Fret\":4},\"Open\",{\"Fret\":3},\"Open\"]");
  // Top and bass targets name absolute pitches, which the slide has moved away from, so both are
  // cleared. The fixed positions survive and agree with the slid shape: fret 5 on string 1 and
  // open on string 3.
  EXPECT_TRUE(slid.find("intent")->find("top_midi")->is_null());
  EXPECT_TRUE(slid.find("intent")->find("bass")->is_null());
  EXPECT_EQ(json::to_compact(*slid.find("intent")->find("fixed")), "[null,{\"Fret\":5},null,\"Open\",null,null]");
  // Transpose +2: string 3 stopped at fret 2.
  const json::Value& moved = *record->find("transposeAfter")->find("draft");
  // Here the open strings move as well: string 3 goes from 55 to 57 and string 5 from 64 to 66.
  EXPECT_EQ(json::to_compact(*moved.find("midi")), "[null,50,54,57,62,66]");
  EXPECT_EQ(moved.find("shape")->find("frets")->as_array()[3], json::Value(json::Value::Object{{"Fret", json::Value(std::uint64_t{2})}}));
  // The transposed basis.
  const json::Value& progression = *record->find("fullProgressionAfter")->find("draft");
  EXPECT_EQ(progression.find("shape")->find("chord")->as_string(), "Dmaj7/F#");
  // Unlike the slide, a transposition keeps the top target and moves it along: 67 + 2 = 69.
  EXPECT_EQ(progression.find("intent")->find("top_midi")->as_uint(), 69u);
  // Refused below the nut, history untouched.
  EXPECT_FALSE(record->find("failedBelowNut")->find("message")->as_string().empty());
  const auto& files = record->find("files")->as_array();
  ASSERT_EQ(files.size(), 4u);
  const char* names[] = {"slide-before", "slide-pressed-only", "transpose-all-strings", "transpose-progression"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(files[i].find("file")->as_string(), std::string(names[i]) + ".tavrino");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / (std::string(names[i]) + ".tavrino")));
  }
  EXPECT_EQ(record->find("deltaSemitones")->as_uint(), 2u);
  EXPECT_EQ(record->as_object().size(), 12u);
  for (const auto& change : record->find("slideIntentChanges")->as_array()) EXPECT_FALSE(change.as_string().empty());
}

TEST(SlideAndTranspose, WholeTranspositionIsOneUndoAndDownIsRefusedAtomically) {
  auto model = domain::Model();
  ASSERT_TRUE(model.open_document(basis_document()));
  auto up = domain::transform::preview_and_apply_fixture(model, 2);
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(model.document().draft.chord, "Dmaj7/F#");
  EXPECT_EQ(model.document().draft_intent.top_midi, 69);
  // The draft, its intent and the progression change together under a single history entry, so one
  // undo brings the whole document back.
  EXPECT_EQ(model.undo_stack().size(), 1u);
  EXPECT_TRUE(model.undo());
  EXPECT_TRUE(model.undo_stack().empty());
  EXPECT_EQ(model.document(), basis_document());
  // Going down a semitone has no fret for an open string, and the G and Am steps contain open
  // strings. The refusal must leave the document as it was, with no step already moved.
  auto down = domain::transform::preview_and_apply_fixture(model, -1);
  ASSERT_FALSE(down);
  EXPECT_EQ(model.document(), basis_document());
  EXPECT_TRUE(model.undo_stack().empty());
  // The undone transposition can still be redone, so the refused attempt did not clear the redo
  // history either.
  EXPECT_EQ(model.redo_stack().size(), 1u);
}

} // namespace
} // namespace engine::acceptance

namespace engine::acceptance {
namespace {

TEST(ContextPlacement, ContinueAndReplaceKeepTheAuthoredConstraints) {
  engine_test::TempFolder folder;
  // A copy taken before the check lets the test show afterwards that the shared basis was not
  // modified.
  const domain::Document before = basis_document();
  auto record = composition::check_context_placement(folder.path(), before);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(basis_document(), before);
  const auto& comparisons = record->find("comparisons")->as_array();
  ASSERT_EQ(comparisons.size(), 2u);
  const json::Value& insert = comparisons[0];
  EXPECT_EQ(insert.find("target")->as_string(), "C7/E");
  EXPECT_EQ(insert.find("degree")->as_string(), "I7");
  EXPECT_EQ(insert.find("placement")->as_string(), "Continue");
  EXPECT_EQ(insert.find("index")->as_uint(), 1u);
  EXPECT_EQ(insert.find("previousStep")->as_uint(), 0u);
  // Neighbours are numbered as they stood before the insertion: the new step takes index 1,
  // between old steps 0 and 1.
  EXPECT_EQ(insert.find("nextStep")->as_uint(), 1u);
  const auto& inserted = insert.find("actualAfter")->find("steps")->as_array();
  ASSERT_EQ(inserted.size(), 5u);
  EXPECT_EQ(inserted[1].find("beats")->as_uint(), 4u);
  // 58 is B flat, the seventh of C7, where the basis chord has 59, the B of Cmaj7.
  EXPECT_EQ(inserted[1].find("midi")->as_array()[2], json::Value(std::uint64_t{58}));
  const json::Value& replace = comparisons[1];
  EXPECT_EQ(replace.find("target")->as_string(), "Cmaj7/E");
  EXPECT_EQ(replace.find("degree")->as_string(), "Imaj7");
  EXPECT_EQ(replace.find("index")->as_uint(), 0u);
  // Nothing comes before the first step, so the field is null and not a wrapped or repeated index.
  EXPECT_TRUE(replace.find("previousStep")->is_null());
  const auto& replaced = replace.find("actualAfter")->find("steps")->as_array();
  ASSERT_EQ(replaced.size(), 4u);
  // Replacing the step with its own chord under the same constraints must find the authored frets
  // again.
  EXPECT_EQ(*replaced[0].find("shape")->find("frets"), *replace.find("actualBefore")->find("steps")->as_array()[0].find("shape")->find("frets"));
  for (const json::Value& c : comparisons) {
    EXPECT_EQ(c.as_object().size(), 21u);
    // The realization spans exactly E3 to G4 and never sounds C.
    const auto& index = c.find("index")->as_uint();
    const auto& midi = c.find("actualAfter")->find("steps")->as_array()[index].find("midi")->as_array();
    // The bounds start at the opposite ends of the MIDI range, so the first sounding string sets
    // both of them.
    std::uint64_t low = 127, high = 0;
    for (const json::Value& m : midi) {
      if (m.is_null()) continue;
      low = std::min(low, m.as_uint());
      high = std::max(high, m.as_uint());
      EXPECT_NE(m.as_uint() % 12, 0u);
    }
    EXPECT_EQ(low, 52u);
    EXPECT_EQ(high, 67u);
    // Searching backwards from position 0 tests for a prefix; the weights that follow it are not
    // compared.
    EXPECT_EQ(c.find("weights")->as_string().rfind("Weights { voice_semitone: ", 0), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "context-insert.tavrino"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "context-replace.tavrino"));
}

TEST(ContextPlacement, APlacementOfTwoUndoEntriesFails) {
  const domain::Document& basis = basis_document();
  domain::Model model;
  ASSERT_TRUE(model.open_document(basis));
  model.bump_tempo_fixture();
  model.bump_tempo_fixture();
  // The check undoes one entry itself and then compares. One tempo change is still in place at
  // that point, so it fails.
  auto checked = composition::undo_placement_once(model, basis);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "One context-placement undo did not restore the whole original");
  // Two undos do restore the basis, which the check still refuses.
  model.undo();
  EXPECT_EQ(model.document(), basis);
  domain::Model single;
  ASSERT_TRUE(single.open_document(basis));
  single.bump_tempo_fixture();
  // With just one tempo change in the history, the same check succeeds.
  EXPECT_TRUE(composition::undo_placement_once(single, basis));
}

} // namespace
} // namespace engine::acceptance
