/*
 * Pins down the exact error text that Document::validate, Document::check_shape and
 * VoicingIntent::validate give for broken input, and checks that values just inside a limit pass.
 * The three tables pair an edit or a shape with the expected message, and each loop applies a row
 * to a fresh object so that rows can't affect one another. Several rows break two rules at once,
 * which fixes the order of the checks as well as their presence. Fret arrays run from the lowest
 * string at index 0 to the highest at index 5, while messages count the other way: index 4 is
 * string 2.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/domain/model/document.hpp"
#include "fixture.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using fret::StringFret;
using harmony::PitchClass;

// Builds a library entry that validates as long as its id is unique and its name is acceptable, so
// a row can spoil one field at a time. The default frets sound C E G C E, which fits the chord C.
SavedShape saved(std::uint64_t id, std::string name, const char* f = "x 3 2 0 1 0") {
  SavedShape entry;
  entry.id = id;
  entry.name = std::move(name);
  entry.shape = make_shape("C", frets(f));
  entry.tuning = "E Standard";
  return entry;
}

using testing::repeat;

struct DocumentCase {
  const char* name;
  // Receives a default Document, which is valid by itself, so the message comes from what the edit
  // changed.
  std::function<void(Document&)> edit;
  const char* expected; // nullptr: valid
};

// Name rows count characters, not bytes: 80 copies of é take 160 bytes in UTF-8 and pass, while 81
// fail. Surrounding blanks count too, since 79 letters between two spaces make 81 and are refused.
// The ideographic space U+3000 is as blank as a space or a tab.
const DocumentCase kDocumentCases[] = {
    {"schema 2", [](Document& d) { d.schema = 2; }, "Unsupported project schema 2"},
    {"unknown tuning", [](Document& d) { d.tuning = "  Open E  "; }, "unsupported tuning: Open E"},
    {"unknown tuning with custom pitches",
     [](Document& d) {
       // The custom pitches set next are all in range, so this row shows that they don't excuse an
       // unknown tuning name.
       d.tuning = "Open E";
       d.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 64};
     },
     "unsupported tuning: Open E"},
    {"custom pitch 23", [](Document& d) { d.custom_tuning = fret::OpenPitches{23, 45, 50, 55, 59, 64}; },
     "Open-string pitches must be between C1 and C7"},
    {"custom pitch 97", [](Document& d) { d.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 97}; },
     "Open-string pitches must be between C1 and C7"},
    {"custom pitches 24 and 96", [](Document& d) { d.custom_tuning = fret::OpenPitches{24, 45, 50, 55, 59, 96}; },
     nullptr},
    {"capo 13", [](Document& d) { d.capo = 13; }, "Invalid capo or tempo"},
    {"tempo 29", [](Document& d) { d.bpm = 29; }, "Invalid capo or tempo"},
    {"tempo 241", [](Document& d) { d.bpm = 241; }, "Invalid capo or tempo"},
    {"capo 12, tempo 30",
     [](Document& d) {
       // Both values sit on their limits: capo 13 and tempo 29 are refused in the rows above.
       d.capo = 12;
       d.bpm = 30;
     },
     nullptr},
    {"tempo 240", [](Document& d) { d.bpm = 240; }, nullptr},
    {"65 steps with a cursor beyond them",
     [](Document& d) {
       d.steps.assign(65, step("C", "x 3 2 0 1 0"));
       // 70 is out of range for 65 steps as well, so the message shows that the step count is
       // checked before the cursor.
       d.cursor = 70;
     },
     "A project supports at most 64 steps"},
    {"64 steps", [](Document& d) { d.steps.assign(64, step("C", "x 3 2 0 1 0")); }, nullptr},
    {"cursor at the step count",
     [](Document& d) {
       d.steps.assign(2, step("C", "x 3 2 0 1 0"));
       // The cursor is a zero-based index, so with two steps only 0 and 1 are valid.
       d.cursor = 2;
     },
     "Invalid selected step"},
    {"piece check", [](Document& d) { d.draft_performance[1] = StringAction::Tie; },
     "Sketch / string 5: An isolated sketch has no previous source. Use Repluck for a fresh start. Release the tie "
     "explicitly before changing its source."},
    {"draft shape", [](Document& d) { d.draft.chord = "Hm"; }, "invalid root: Hm"},
    {"step shape after the draft",
     [](Document& d) {
       d.steps = {step("C", "x 3 2 0 1 0"), step("Cxyz", "x 3 2 0 1 0")};
       // The zero length is a second error, in an earlier step than the bad chord. The chord
       // message wins because the shapes of the steps are checked before their lengths.
       d.steps[0].beats = 0;
     },
     "unsupported chord quality: xyz"},
    {"257 library entries",
     [](Document& d) {
       // Ids 1 to 257 are all different, so the entry count is the only rule broken, by one.
       for (std::uint64_t i = 1; i <= 257; ++i) d.library.push_back(saved(i, "Shape"));
     },
     "Personal shape library exceeds 256 entries"},
    {"duplicate ids", [](Document& d) { d.library = {saved(1, "One"), saved(1, "Two")}; },
     "Invalid personal shape identity or name"},
    {"blank name", [](Document& d) { d.library = {saved(1, " \u3000\t")}; }, "Invalid personal shape identity or name"},
    {"81 characters", [](Document& d) { d.library = {saved(1, repeat("\u00E9", 81))}; },
     "Invalid personal shape identity or name"},
    {"80 characters", [](Document& d) { d.library = {saved(1, repeat("\u00E9", 80))}; }, nullptr},
    {"79 characters between two blanks", [](Document& d) { d.library = {saved(1, " " + repeat("a", 79) + " ")}; },
     "Invalid personal shape identity or name"},
    {"entry under capo 12 with fret 13",
     [](Document& d) {
       d.library = {saved(1, "High", "x 13 x x x x")};
       d.library[0].shape.chord = "C";
       // The entry's own capo sets its range: 24 - 12 leaves fret 12 as the highest, so 13 is
       // refused even though the document has no such capo. The note would be wrong too (45 + 12 +
       // 13 = 70, an A#, is not in C), so the fret check has to come before the note check.
       d.library[0].capo = 12;
       d.library[0].intent.min_strings = 1;
     },
     "A shape contains an unplayable fret"},
    {"entry with its own unknown tuning",
     [](Document& d) {
       d.library = {saved(1, "Tuned")};
       // The document's tuning stays valid here, which shows that an entry's tuning is checked
       // separately.
       d.library[0].tuning = "Open E";
     },
     "unsupported tuning: Open E"},
    {"entry without frets",
     [](Document& d) {
       d.library = {saved(1, "Typed")};
       // A chord without frets is fine as a draft, as the Cmaj9 row of the shape table shows, but
       // a library entry must have frets.
       d.library[0].shape.frets.reset();
     },
     "A saved personal shape needs concrete frets"},
    {"step of 0 beats",
     [](Document& d) {
       d.steps = {step("C", "x 3 2 0 1 0")};
       d.steps[0].beats = 0;
     },
     "Step length must be 1\u201316 beats"},
    {"step of 17 beats after a bad library entry",
     [](Document& d) {
       d.steps = {step("C", "x 3 2 0 1 0")};
       d.steps[0].beats = 17;
       // The empty name and the 17 beats are both errors. The name is reported, so the library is
       // checked before the step lengths.
       d.library = {saved(1, "")};
     },
     "Invalid personal shape identity or name"},
    {"step of 17 beats",
     [](Document& d) {
       d.steps = {step("C", "x 3 2 0 1 0")};
       d.steps[0].beats = 17;
     },
     "Step length must be 1\u201316 beats"},
    {"selected step and draft disagree",
     [](Document& d) {
       d.steps = {step("C", "x 3 2 0 1 0")};
       d.select_step(0);
       d.draft.chord = "C/E";
       // C/E over these frets is a valid shape by itself, with the open low E in the bass. What
       // remains wrong is that the draft no longer equals step 0.
       d.draft.frets = frets("0 3 2 0 1 0");
     },
     "Selected step and editing shape disagree"},
    {"selected step and draft intent disagree",
     [](Document& d) {
       d.steps = {step("C", "x 3 2 0 1 0")};
       d.select_step(0);
       // The shape still matches the step here, so this row fails only if the intents are compared
       // as well.
       d.draft_intent.allow_inner_mutes = true;
     },
     "Selected step and editing shape disagree"},
};

TEST(DocumentValidation, ChecksInOrder) {
  for (const DocumentCase& c : kDocumentCases) {
    Document d;
    c.edit(d);
    const auto result = d.validate();
    if (c.expected == nullptr) {
      // GoogleTest evaluates the streamed text only when the expectation fails. That matters
      // because error() must not be read from a result that holds a value.
      EXPECT_TRUE(result) << c.name << ": " << result.error().text;
    } else {
      // ASSERT leaves the test when validation unexpectedly succeeds, so error() below is never
      // read from a success. The remaining rows are then not run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text, c.expected) << c.name;
    }
  }
}

struct ShapeCase {
  const char* name;
  Shape shape;
  // Edits an intent whose min_strings is already 1. An empty lambda leaves it that way.
  std::function<void(VoicingIntent&)> intent;
  const char* expected;
};

fret::AuthoredFingering finger_on_open_b() {
  fret::AuthoredFingering hand;
  // Index 4 is the B string, which the row using this hand leaves open. The message calls it
  // string 2, since 6 - 4 = 2.
  hand.fingers[4] = fret::Finger::Index;
  return hand;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Frets alone don't decide a row: x 3 2 0 0 0 adds a B to C and is refused, yet
// passes once that string is pinned. With x 3 2 0 1 7 the top note is 64 + 7 = 71, also a B, and
// it passes as the melody target, given either as a pitch class or as the exact note 71.
const std::vector<ShapeCase>& shape_cases() {
  static const std::vector<ShapeCase> cases = {
      {"C", make_shape("C", frets("x 3 2 0 1 0")), [](VoicingIntent&) {}, nullptr},
      {"hand without frets", Shape{"C", std::nullopt, fret::AuthoredFingering{}}, [](VoicingIntent&) {},
       "An authored hand needs concrete string positions"},
      {"finger on an open string", Shape{"C", frets("x 3 2 0 0 0"), finger_on_open_b()}, [](VoicingIntent&) {},
       "The authored hand disagrees with its string positions: FingerOnOpenString { string: 2 }"},
      {"unparsable chord", make_shape("", frets("x 3 2 0 1 0")), [](VoicingIntent&) {}, "invalid chord name: "},
      {"neither chord nor frets", make_shape(std::nullopt, std::nullopt), [](VoicingIntent&) {},
       "A shape needs notes or a harmonic target"},
      {"material only", make_shape(std::nullopt, std::nullopt),
       [](VoicingIntent& i) { i.material = {PitchClass::C}; }, nullptr},
      {"chord without frets", make_shape("Cmaj9", std::nullopt), [](VoicingIntent&) {}, nullptr},
      {"fret 25", make_shape("C", frets("x 25 2 0 1 0")), [](VoicingIntent&) {}, "A shape contains an unplayable fret"},
      {"fret 0", make_shape("C", fret::Frets{StringFret::mute(), StringFret::at(0), StringFret::at(2), StringFret::open(),
                                              StringFret::at(1), StringFret::open()}),
       [](VoicingIntent&) {}, "A shape contains an unplayable fret"},
      {"pinned string moved", make_shape("C", frets("x 3 2 0 1 0")),
       [](VoicingIntent& i) { i.fixed[5] = StringFret::at(3); }, "The shape does not preserve its pinned strings"},
      {"added B", make_shape("C", frets("x 3 2 0 0 0")), [](VoicingIntent&) {}, "The saved shape adds an unrequested note"},
      {"added B on a pinned string", make_shape("C", frets("x 3 2 0 0 0")),
       [](VoicingIntent& i) { i.fixed[4] = StringFret::open(); }, nullptr},
      {"added B as the melody target", make_shape("C", frets("x 3 2 0 1 7")),
       [](VoicingIntent& i) { i.top = PitchClass::B; }, nullptr},
      {"added B as the exact melody target", make_shape("C", frets("x 3 2 0 1 7")),
       [](VoicingIntent& i) { i.top_midi = 71; }, nullptr},
      {"omitted fifth sounding", make_shape("C", frets("x 3 2 0 1 0")),
       [](VoicingIntent& i) { i.omitted_intervals = {7}; }, "The saved shape adds an unrequested note"},
      {"omitted fifth on a pinned string", make_shape("C", frets("x 3 2 0 1 0")),
       [](VoicingIntent& i) {
         // Intervals are semitones above the root, so 7 over C is G. The open string at index 3
         // sounds that G, and without the pin on the next line the shape is refused, as in the row
         // above.
         i.omitted_intervals = {7};
         i.fixed[3] = StringFret::open();
       },
       nullptr},
      {"omitted fifth as the bass target", make_shape("C", frets("3 3 2 x 1 0")),
       [](VoicingIntent& i) {
         i.omitted_intervals = {7};
         // The G at fret 3 of the lowest string is the only one in this shape, and the bass target
         // permits it despite the omission.
         i.bass = PitchClass::G;
       },
       nullptr},
      {"omitted fifth on top as the melody", make_shape("C", frets("x 3 2 x 1 3")),
       [](VoicingIntent& i) {
         i.omitted_intervals = {7};
         // Here the only G is the highest note, 64 + 3 = 67, so the melody target is what permits
         // it.
         i.top = PitchClass::G;
       },
       nullptr},
      {"missing third", make_shape("C", frets("x 3 x 0 1 x")), [](VoicingIntent&) {}, "The saved shape omits a required note"},
      {"slash bass missing", make_shape("C/G", frets("x 3 2 0 1 0")), [](VoicingIntent&) {},
       "The realized bass does not match the authored bass"},
      {"intent bass over the slash bass", make_shape("C/G", frets("x 3 2 0 1 0")),
       [](VoicingIntent& i) { i.bass = PitchClass::C; }, nullptr},
      {"wrong melody", make_shape("C", frets("x 3 2 0 1 0")), [](VoicingIntent& i) { i.top = PitchClass::C; },
       "The realized highest note does not match the melody target"},
      {"wrong melody octave", make_shape("C", frets("x 3 2 0 1 0")), [](VoicingIntent& i) { i.top_midi = 76; },
       "The realized highest note does not match the melody target"},
      {"material shape", make_shape(std::nullopt, frets("x 3 2 0 x x")),
       [](VoicingIntent& i) { i.material = {PitchClass::C, PitchClass::E, PitchClass::G}; }, nullptr},
      {"material adds a note", make_shape(std::nullopt, frets("x 3 2 0 0 x")),
       [](VoicingIntent& i) { i.material = {PitchClass::C, PitchClass::E, PitchClass::G}; },
       "The saved shape adds an unrequested note"},
      {"free notes", make_shape(std::nullopt, frets("x 3 4 3 x x")), [](VoicingIntent&) {}, nullptr},
      {"rest with melody target", make_shape(std::nullopt, frets("x x x x x x")),
       [](VoicingIntent& i) { i.top = PitchClass::E; }, "The realized highest note does not match the melody target"},
      {"rest with bass target", make_shape(std::nullopt, frets("x x x x x x")),
       [](VoicingIntent& i) { i.bass = PitchClass::E; }, "The realized bass does not match the authored bass"},
      {"chord rest", make_shape("C", frets("x x x x x x")), [](VoicingIntent& i) { i.top = PitchClass::E; },
       "The saved shape omits a required note"},
  };
  return cases;
}

// Some rows also settle which rule wins. An intent bass of C overrides the slash bass of C/G, and
// a fully muted C shape is reported for its missing notes before its unmet melody target. A melody
// given as an exact note must match in octave: the top note of x 3 2 0 1 0 is 64, so 76 is refused
// although both are E.
TEST(DocumentValidation, CheckShape) {
  const Document d;
  for (const ShapeCase& c : shape_cases()) {
    VoicingIntent intent;
    // Set before the row's edit so that a row may still override it. 1 is the lowest value the
    // intent check accepts; the intent table refuses 0.
    intent.min_strings = 1;
    c.intent(intent);
    const auto result = d.check_shape(c.shape, intent);
    if (c.expected == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text, c.expected) << c.name;
    }
  }
}

TEST(DocumentValidation, CheckShapeUsesTheCapo) {
  Document d;
  d.capo = 4;
  // Capo 4 leaves fret 20 as the highest, so 21 is one too far. The note itself would suit the
  // chord: 59 + 4 + 21 = 84 is a C, the third of G#.
  const Shape up_the_neck = make_shape("G#", frets("x x x x 21 x"));
  VoicingIntent intent;
  intent.material = {};
  EXPECT_EQ(d.check_shape(up_the_neck, intent).error().text, "A shape contains an unplayable fret");
  // With capo 2, x 3 2 0 1 0 sounds D F# A D F#: a D chord.
  d.capo = 2;
  EXPECT_TRUE(d.check_shape(make_shape("D", frets("x 3 2 0 1 0")), intent));
  // The same frets under the symbol C fail because the notes are compared as they sound above the
  // capo: D, F# and A are all foreign to C.
  EXPECT_EQ(d.check_shape(make_shape("C", frets("x 3 2 0 1 0")), intent).error().text,
            "The saved shape adds an unrequested note");
}

struct IntentCase {
  const char* name;
  std::function<void(VoicingIntent&)> edit;
  // Highest fret that may be pinned, counted from the capo: 24 without one, 20 under capo 4.
  std::uint8_t limit;
  const char* expected;
};

// The row with intervals 4, 4 and 12 holds a duplicate and an out-of-range value, and the range
// error must come first. A pin at fret 0 is refused because an open string is written as open(),
// not as at(0).
TEST(VoicingIntentValidation, ChecksInOrder) {
  const IntentCase cases[] = {
      {"default", [](VoicingIntent&) {}, 24, nullptr},
      {"min strings 0", [](VoicingIntent& i) { i.min_strings = 0; }, 24, "Invalid voicing intent"},
      {"min strings 7", [](VoicingIntent& i) { i.min_strings = 7; }, 24, "Invalid voicing intent"},
      {"13 omitted intervals", [](VoicingIntent& i) { i.omitted_intervals.assign(13, 1); }, 24,
       "Invalid voicing intent"},
      {"13 material classes", [](VoicingIntent& i) { i.material.assign(13, PitchClass::C); }, 24,
       "Invalid voicing intent"},
      {"omitted interval 12", [](VoicingIntent& i) { i.omitted_intervals = {12}; }, 24, "Invalid voicing intent"},
      {"top midi 128", [](VoicingIntent& i) { i.top_midi = 128; }, 24, "Invalid voicing intent"},
      {"pinned fret 21 under capo 4", [](VoicingIntent& i) { i.fixed[0] = StringFret::at(21); }, 20,
       "Invalid voicing intent"},
      {"pinned fret 20 under capo 4", [](VoicingIntent& i) { i.fixed[0] = StringFret::at(20); }, 20, nullptr},
      {"pinned fret 0", [](VoicingIntent& i) { i.fixed[0] = StringFret::at(0); }, 24, "Invalid voicing intent"},
      {"duplicate omitted interval", [](VoicingIntent& i) { i.omitted_intervals = {4, 4}; }, 24,
       "Duplicate omitted interval"},
      {"invalid before duplicate", [](VoicingIntent& i) { i.omitted_intervals = {4, 4, 12}; }, 24,
       "Invalid voicing intent"},
      {"melody and octave disagree",
       [](VoicingIntent& i) {
         i.top = PitchClass::C;
         // 61 mod 12 is 1, a C#, so it contradicts the pitch class C. The next row uses 60, which
         // is a C.
         i.top_midi = 61;
       },
       24, "Melody note and octave disagree"},
      {"melody and octave agree",
       [](VoicingIntent& i) {
         i.top = PitchClass::C;
         i.top_midi = 60;
       },
       24, nullptr},
  };
  for (const IntentCase& c : cases) {
    VoicingIntent intent;
    c.edit(intent);
    const auto result = intent.validate(c.limit);
    if (c.expected == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text, c.expected) << c.name;
    }
  }
}

TEST(VoicingIntentValidation, IsDefault) {
  EXPECT_TRUE(VoicingIntent{}.is_default());
  VoicingIntent intent;
  intent.author_fingering = true;
  EXPECT_FALSE(intent.is_default());
  // The reset clears author_fingering, so the pin set next is the only thing that can make the
  // intent differ from the default.
  intent = {};
  // Pinning a string as muted is a constraint too, and must not be taken for a string without a
  // pin.
  intent.fixed[5] = StringFret::mute();
  EXPECT_FALSE(intent.is_default());
}

} // namespace
} // namespace engine::domain
