/*
 * Checks a model's personal library of chord shapes: saving the draft as an entry, deleting
 * entries, and recalling one into the draft. A test builds a document, puts it into the model
 * through commit or open_document, runs library operations and compares the resulting document. A
 * change is recorded as one undo step, while a refusal leaves the document as it was. Recall has
 * two modes, chosen by its flag: false keeps the project's tuning and reuses the fingering, true
 * moves the project to the entry's tuning and capo.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "domain/fixture.hpp"
#include "engine/domain/model/history.hpp"

namespace engine::domain {
namespace {

using namespace testing;

// A model whose draft is "C" over x 3 2 0 1 0 as a free sketch.
Model c_sketch_model() {
  Model m;
  Document d;
  d.draft = make_shape("C", frets("x 3 2 0 1 0"));
  m.commit(d);
  return m;
}

// Only the id and the name vary, so entries made here share one shape and are told apart by id.
SavedShape entry(std::uint64_t id, std::string name = "Open C") {
  SavedShape e;
  e.id = id;
  e.name = std::move(name);
  e.shape = make_shape("C", frets("x 3 2 0 1 0"));
  e.tuning = "E Standard";
  return e;
}

// The ids are put in directly, in the given order, rather than handed out by saving. That lets a
// test start from gaps or from the largest 64-bit id.
Model model_with_library(std::vector<std::uint64_t> ids) {
  Model m = c_sketch_model();
  Document d = m.document();
  for (std::uint64_t id : ids) d.library.push_back(entry(id));
  m.commit(d);
  return m;
}

using testing::repeat;

TEST(LibrarySave, NameIsTrimmedAndCountedInCharacters) {
  const std::string name_error = "Give the shape a name of 1\u201380 characters";
  struct Case {
    std::string name;
    std::string stored; // empty when refused
  };
  const Case cases[] = {
      {"", ""},
      {" \t\u3000 ", ""}, // ideographic space is white space too
      {repeat("a", 81), ""},
      {"  " + repeat("a", 80) + "  ", repeat("a", 80)},
      {"  Barre F  ", "Barre F"},
      // 80 two-byte characters are 160 bytes but still 80 characters.
      {repeat("\u00e9", 80), repeat("\u00e9", 80)},
      {repeat("\u00e9", 81), ""},
  };
  for (const auto& c : cases) {
    // A fresh model per case keeps the library at no more than one entry. The limit applies after
    // trimming: 80 letters with two spaces on each side are 84 characters and are accepted.
    Model m = c_sketch_model();
    const auto saved = m.save_personal_shape(c.name);
    if (c.stored.empty()) {
      ASSERT_FALSE(saved.has_value()) << c.name;
      EXPECT_EQ(saved.error().text, name_error) << c.name;
      EXPECT_TRUE(m.document().library.empty());
    } else {
      ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().text;
      ASSERT_EQ(m.document().library.size(), 1u);
      EXPECT_EQ(m.document().library[0].name, c.stored);
    }
  }
}

TEST(LibrarySave, EntryKeepsTheDraftAndItsTuningContext) {
  Model m;
  Document d;
  // The lowest string is a whole tone down and the capo adds 2, so the open strings 38, 45 and 50
  // sound 40, 47 and 52, which are E, B and E. The shape has no chord name, so the material below
  // lists these two notes.
  d.custom_tuning = fret::OpenPitches{38, 45, 50, 55, 59, 64};
  d.capo = 2;
  d.draft = make_shape(std::nullopt, frets("0 0 0 x x x"));
  d.draft.authored_fingering = fret::AuthoredFingering{};
  d.draft_intent.material = {harmony::PitchClass::E, harmony::PitchClass::B};
  d.draft_intent.min_strings = 2;
  m.commit(d);
  // Taken after the commit, so that the later comparison counts the save alone.
  const std::size_t undo_before = m.undo_stack().size();

  const auto id = m.save_personal_shape("Drone");
  ASSERT_TRUE(id.has_value()) << id.error().text;
  EXPECT_EQ(*id, 1u);
  const SavedShape& saved = m.document().library.at(0);
  EXPECT_EQ(saved.id, 1u);
  EXPECT_EQ(saved.shape, d.draft);
  EXPECT_EQ(saved.intent, d.draft_intent);
  // The named tuning is kept beside the custom one. Together with the capo they record what the
  // frets sounded like when saved.
  EXPECT_EQ(saved.tuning, "E Standard");
  EXPECT_EQ(saved.custom_tuning, d.custom_tuning);
  EXPECT_EQ(saved.capo, 2);
  EXPECT_EQ(m.undo_stack().size(), undo_before + 1);
  // The reference saved points into the document, so it is not read again once undo has run.
  m.undo();
  EXPECT_TRUE(m.document().library.empty());
}

TEST(LibrarySave, IdentityIsOneAboveTheLargest) {
  Model m = model_with_library({3, 9});
  // The largest id is 9, so 10 is handed out. Once 9 and 10 are deleted the largest is 3 and the
  // next is 4. An id is therefore unique among the current entries only, and a deleted one can
  // come back.
  EXPECT_EQ(m.save_personal_shape("next"), 10u);
  m.delete_personal_shape(9);
  m.delete_personal_shape(10);
  EXPECT_EQ(m.save_personal_shape("again"), 4u);

  Model empty = c_sketch_model();
  EXPECT_EQ(empty.save_personal_shape("first"), 1u);

  // One above the largest 64-bit value would wrap to 0, so the save is refused instead.
  Model exhausted = model_with_library({std::numeric_limits<std::uint64_t>::max()});
  const auto refused = exhausted.save_personal_shape("one more");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Shape identity exhausted");
  EXPECT_EQ(exhausted.document().library.size(), 1u);
}

TEST(LibrarySave, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> chord;
    std::optional<fret::Frets> frets;
    std::size_t library_size;
    const char* error;
  };
  const Case cases[] = {
      // A full library is refused before the shape is looked at.
      {"full", "C", std::nullopt, 256, "Personal library is full (256 shapes)"},
      {"no frets", "C", std::nullopt, 0, "Choose a concrete shape first"},
      {"rest", "C", frets("x x x x x x"), 0, "Add sounding notes before saving a personal shape"},
      {"extra note", "C", frets("x 3 2 0 0 0"), 0, "The saved shape adds an unrequested note"},
  };
  // In the last row the open B string sounds a B, which is not part of C E G. The full row lacks
  // frets as well, which is how it shows that the size is checked first.
  for (const auto& c : cases) {
    Model m;
    Document d;
    d.draft = make_shape(c.chord, c.frets);
    for (std::size_t i = 0; i < c.library_size; ++i) d.library.push_back(entry(i + 1));
    m.commit(d);
    const auto before = m.document();
    const auto saved = m.save_personal_shape("name");
    ASSERT_FALSE(saved.has_value()) << c.what;
    EXPECT_EQ(saved.error().text, c.error) << c.what;
    EXPECT_EQ(m.document(), before) << c.what;
  }
}

TEST(LibraryDelete, RemovesEveryEntryWithTheIdAndNothingElse) {
  Model m = model_with_library({4, 2, 7});
  const std::size_t undo_before = m.undo_stack().size();
  // Id 5 is not in the library. Deleting it changes nothing and must not leave an empty undo step
  // behind.
  m.delete_personal_shape(5);
  EXPECT_EQ(m.undo_stack().size(), undo_before);
  m.delete_personal_shape(2);
  ASSERT_EQ(m.document().library.size(), 2u);
  // The entries that remain keep their order.
  EXPECT_EQ(m.document().library[0].id, 4u);
  EXPECT_EQ(m.document().library[1].id, 7u);
  EXPECT_EQ(m.undo_stack().size(), undo_before + 1);
}

// An entry saved under capo 2: x 3 2 0 1 0 then sounds D, F#, A (bass D, top F#).
SavedShape capo_two_d() {
  SavedShape e;
  e.id = 5;
  e.name = "D from C";
  // The chord names what sounds under the capo, not the familiar C shape: string index 1 gives 45
  // + 3 + 2 = 50, a D, and the open top string gives 64 + 2 = 66, an F#. The bass and top targets
  // below agree with that.
  e.shape = make_shape("D", frets("x 3 2 0 1 0"));
  e.intent.bass = harmony::PitchClass::D;
  e.intent.top = harmony::PitchClass::Fs;
  e.tuning = "E Standard";
  e.capo = 2;
  return e;
}

// Two steps of C with a tie on string index 1, the second step selected.
Document tied_progression() {
  Document d;
  // The selected step and its tie let the recall tests see that the cursor is cleared and the
  // draft's actions are reset.
  d.steps = {step("C", "x 3 2 0 1 0"), step("C", "x 3 2 0 1 0", {R, T, R, R, R, R})};
  d.select_step(1);
  return d;
}

TEST(LibraryRecall, MissingEntry) {
  Model m = model_with_library({1});
  const auto before = m.document();
  const auto recalled = m.recall_personal_shape(2, false);
  ASSERT_FALSE(recalled.has_value());
  EXPECT_EQ(recalled.error().text, "Personal shape is missing");
  EXPECT_EQ(m.document(), before);
}

TEST(LibraryRecall, UseFingeringUnderTheSameSoundKeepsTheEntry) {
  Model m;
  Document d = tied_progression();
  // Another description of the same sounding open strings: standard tuning raised by two semitones.
  d.custom_tuning = fret::OpenPitches{42, 47, 52, 57, 61, 66};
  // On the raised strings the same frets sound D, F# and A, so both steps are rebuilt under the
  // name D.
  d.steps[0] = step("D", "x 3 2 0 1 0");
  d.steps[1] = step("D", "x 3 2 0 1 0", {R, T, R, R, R, R});
  d.select_step(1);
  d.library.push_back(capo_two_d());
  ASSERT_TRUE(m.open_document(d).has_value());

  ASSERT_TRUE(m.recall_personal_shape(5, false).has_value());
  const Document& now = m.document();
  EXPECT_EQ(now.cursor, std::nullopt);
  // What counts is the sounding pitch, not how the tuning is written: 42 without a capo equals 40
  // with capo 2, and so on for each string. The entry's chord name, bass and top are still true
  // here and are kept.
  EXPECT_EQ(now.draft, capo_two_d().shape);
  VoicingIntent expected = capo_two_d().intent;
  // Recall adds these two marks to the saved intent, so the draft counts as a hand-placed shape to
  // be kept.
  expected.keep_shape = true;
  expected.author_fingering = true;
  EXPECT_EQ(now.draft_intent, expected);
  EXPECT_EQ(now.draft_performance, (Performance{}));
  // Only the draft is replaced. The steps, including the tie in the second, stay as they were.
  EXPECT_EQ(now.steps, d.steps);
  EXPECT_EQ(now.capo, 0);
  EXPECT_EQ(m.undo_stack().size(), 1u);
}

TEST(LibraryRecall, UseFingeringUnderAnotherSoundNamesTheNotesAnew) {
  struct Case {
    const char* frets;
    const char* saved_chord;
    harmony::PitchClass saved_top;
    std::vector<std::uint8_t> saved_omitted;
    const char* chord;
    std::vector<std::uint8_t> omitted;
    std::vector<harmony::PitchClass> material;
  };
  using P = harmony::PitchClass;
  const Case cases[] = {
      {"x 3 2 0 1 0", "D", P::Fs, {}, "C", {}, {P::C, P::E, P::G}},
      // No fifth sounds: the new name keeps the fifth omitted.
      {"x 3 2 x 1 x", "D", P::D, {7}, "C", {7}, {P::C, P::E}},
  };
  // The project is in standard tuning without a capo, so the entry's frets sound a whole tone
  // lower than when saved: D F# A becomes C E G.
  for (const auto& c : cases) {
    Model m;
    Document d = tied_progression();
    SavedShape e = capo_two_d();
    e.shape = make_shape(c.saved_chord, frets(c.frets));
    e.intent.omitted_intervals = c.saved_omitted;
    // The target has to match what the entry sounds. In the second row the top string is muted, so
    // the highest note is 59 + 1 + 2 = 62, a D and not F#.
    e.intent.top = c.saved_top;
    d.library.push_back(e);
    ASSERT_TRUE(m.open_document(d).has_value()) << c.frets << ": " << d.validate().error().text;

    const auto recalled = m.recall_personal_shape(5, false);
    ASSERT_TRUE(recalled.has_value()) << c.frets << ": " << recalled.error().text;
    const Document& now = m.document();
    EXPECT_EQ(now.draft.frets, frets(c.frets));
    EXPECT_EQ(now.draft.chord, std::optional<std::string>(c.chord));
    // The saved bass and top name notes of the old sound, so these targets are cleared instead of
    // being carried over.
    EXPECT_EQ(now.draft_intent.bass, std::nullopt);
    EXPECT_EQ(now.draft_intent.top, std::nullopt);
    EXPECT_EQ(now.draft_intent.top_midi, std::nullopt);
    EXPECT_EQ(now.draft_intent.omitted_intervals, c.omitted);
    EXPECT_EQ(now.draft_intent.material, c.material);
    EXPECT_TRUE(now.draft_intent.keep_shape);
    EXPECT_TRUE(now.draft_intent.author_fingering);
    EXPECT_EQ(now.cursor, std::nullopt);
    EXPECT_EQ(now.draft_performance, (Performance{}));
    EXPECT_EQ(now.capo, 0);
  }
}

TEST(LibraryRecall, UseOriginalSoundRetunesTheProjectAsOneEdit) {
  Model m;
  Document d;
  Step plain = step("G", "3 2 0 0 0 3");
  Step placed = step("C", "x 3 2 0 1 0");
  // This flag is the reason the two steps fare differently when the project is retuned.
  placed.intent.author_fingering = true;
  d.steps = {plain, placed};
  d.library.push_back(capo_two_d());
  ASSERT_TRUE(m.open_document(d).has_value());

  const auto recalled = m.recall_personal_shape(5, true);
  ASSERT_TRUE(recalled.has_value()) << recalled.error().text;
  const Document& now = m.document();
  EXPECT_EQ(now.capo, 2);
  EXPECT_EQ(now.tuning, "E Standard");
  // The draft is the entry as saved, kept and marked as hand-placed.
  EXPECT_EQ(now.draft, capo_two_d().shape);
  EXPECT_EQ(now.draft_intent.bass, harmony::PitchClass::D);
  EXPECT_TRUE(now.draft_intent.keep_shape && now.draft_intent.author_fingering);
  // The plain step waits for a new realization; the hand-placed one keeps its
  // frets and takes the name of what it now sounds.
  EXPECT_EQ(now.steps[0].shape.chord, std::optional<std::string>("G"));
  EXPECT_EQ(now.steps[0].shape.frets, std::nullopt);
  EXPECT_EQ(now.steps[1].shape.frets, frets("x 3 2 0 1 0"));
  // The frets that gave C without a capo give D with capo 2, two semitones higher.
  EXPECT_EQ(now.steps[1].shape.chord, std::optional<std::string>("D"));

  m.undo();
  // A single undo brings back the capo, the draft and both steps together.
  EXPECT_EQ(m.document(), d);
}

TEST(LibraryRecall, UseOriginalSoundRefusesAnAuthoredFretBeyondTheNeck) {
  Model m;
  Document d;
  // Fret 20 on the top string is 64 + 20 = 84, a C, so the step agrees with its material of C, E
  // and G.
  Step high = step("C", "x 3 2 0 1 20");
  high.shape.chord.reset();
  high.intent.author_fingering = true;
  high.intent.material = {harmony::PitchClass::C, harmony::PitchClass::E, harmony::PitchClass::G};
  d.steps = {high};
  SavedShape e = capo_two_d();
  // Under capo 5 the entry's frets sound F, with F in the bass and 64 + 5 = 69, an A, on top.
  // Chord and targets are changed to agree with that.
  e.capo = 5;
  e.shape.chord = "F";
  e.intent.bass = harmony::PitchClass::F;
  e.intent.top = harmony::PitchClass::A;
  d.library.push_back(e);
  ASSERT_TRUE(m.open_document(d).has_value()) << d.validate().error().text;
  // Frets count from the capo, so the hand-placed fret 20 would fall at 20 + 5 = 25. Its position
  // is the player's choice and is not dropped like that of a plain step, so the whole recall is
  // refused and nothing changes.
  const auto recalled = m.recall_personal_shape(5, true);
  ASSERT_FALSE(recalled.has_value());
  EXPECT_EQ(recalled.error().text, "This capo would place an authored fret beyond the neck");
  EXPECT_EQ(m.document(), d);
}

} // namespace
} // namespace engine::domain
