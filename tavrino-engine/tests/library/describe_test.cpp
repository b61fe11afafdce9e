/*
 * Pins the text lines that describe a chord shape with its playing actions, hand and voicing
 * wishes. The helpers parse the chord symbol, gather the pitches and hand both to the describer.
 * The lines have a fixed order: frets at 0, performance at 1, strings S6 to S1 at 2 to 7, the hand
 * from 8, then the sounding notes and last the intent. With an unannotated hand the intent starts
 * at 10, and the tests index into the list by these positions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/fixture.hpp"
#include "engine/domain/model/describe.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {
namespace {

using namespace testing;
using P = harmony::PitchClass;
using Lines = std::vector<std::string>;

// Describes a step's shape the way the chart export does: the pitches from the
// document, the chord parsed from the symbol.
Lines describe(const Document& d, const Step& s, std::optional<std::size_t> index) {
  const fret::Frets f = s.shape.frets.value_or(fret::Frets{});
  std::optional<harmony::Chord> chord;
  if (s.shape.chord) {
    // A symbol that does not parse, such as H7, is treated like a missing one: the describer gets
    // a null chord.
    if (auto parsed = harmony::Chord::parse(*s.shape.chord)) chord = *parsed;
  }
  return Shape::describe(d, s, f, s.shape.authored_fingering, d.shape_pitches(f), chord ? &*chord : nullptr, index);
}

Lines describe_sketch(const Document& d) {
  // The draft is wrapped as a step of 4 beats. The missing index marks it as standing outside the
  // progression.
  return describe(d, Step{d.draft, 4, d.draft_intent, d.draft_performance}, std::nullopt);
}

// The lines after the six string lines and the hand.
Lines tail(const Lines& lines, std::size_t from) { return Lines(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()); }

TEST(DescribeShape, OpenCSketch) {
  Document d;
  d.draft = make_shape("C", frets("x 3 2 0 1 0"));
  const Lines expected = {
      "Frets S6 to S1: x 3 2 open 1 open",
      "Performance S6 to S1: Repluck Repluck Repluck Repluck Repluck Repluck",
      "S6: Repluck using the style strokes.",
      "S5: Repluck using the style strokes.",
      "S4: Repluck using the style strokes.",
      "S3: Repluck using the style strokes.",
      "S2: Repluck using the style strokes.",
      "S1: Repluck using the style strokes.",
      "Hand: unannotated",
      "Sounding notes: C E G",
  };
  // These frets sound C E G C E, and each name is listed once, from the lowest string up. The
  // muted S6 still has a performance line, because actions are listed whatever the fret.
  EXPECT_EQ(describe_sketch(d), expected);
  EXPECT_EQ(shape::string_state_text(fret::StringFret::at(12)), "12");
}

TEST(DescribeShape, RestAndStringActions) {
  Document d;
  d.draft = make_shape(std::nullopt, frets("x x x x x x"));
  EXPECT_EQ(describe_sketch(d).at(9), "Sounding notes: rest");

  d.steps.assign(4, step("C", "x 3 2 0 1 0"));
  // Actions run from S6 to S1, so the tie at index 2 is on S4 and the choke at index 4 is on S2.
  // Their lines are at 2 + 2 = 4 and 2 + 4 = 6.
  Step tied = step("C", "x 3 2 0 1 0", {R, R, T, R, K, R});
  // The index counts from zero but the text from one: index 2 is the third step, so its tie comes
  // from step 2.
  const Lines on_third = describe(d, tied, 2);
  EXPECT_EQ(on_third[1], "Performance S6 to S1: Repluck Repluck Tie Repluck Choke Repluck");
  EXPECT_EQ(on_third[4], "S4: Tie from step 2; no new attack, natural decay.");
  EXPECT_EQ(on_third[6], "S2: Choke at step start; suppress this step's strokes.");
  // The first step has no predecessor, so its tie comes round from the last of the four steps.
  EXPECT_EQ(describe(d, tied, 0)[4],
            "S4: Tie from step 4 at return; first pass needs one seed, later passes do not reseed.");
  EXPECT_EQ(describe(d, tied, std::nullopt)[4], "S4: Tie from step 0; no new attack, natural decay.");
}

TEST(DescribeShape, AuthoredHand) {
  using fret::Finger;
  Document d;
  Step s = step("F", "1 3 3 x x x");
  fret::AuthoredFingering hand;
  // Frets on S3 to S1 are muted. Middle and Thumb there lead to the muting line, while Unknown
  // prints as a question mark and does not count as a finger.
  hand.fingers = {Finger::Index, Finger::Ring, Finger::Little, Finger::Middle, Finger::Thumb, Finger::Unknown};
  // A barre is given as fret, lowest string, highest string and finger: {3, 5, 4, Ring} reads as
  // fret 3 from S5 to S4.
  hand.barres = {fret::AuthoredBarre{1, 6, 1, Finger::Index}, fret::AuthoredBarre{3, 5, 4, Finger::Ring}};
  s.shape.authored_fingering = hand;
  const Lines lines = describe(d, s, 0);
  const Lines expected = {
      "Authored hand S6 to S1: 1 3 4 2 T ?",
      "Authored barre 1: 1 at fret 1, S6 to S1",
      "Authored barre 2: 3 at fret 3, S5 to S4",
      // Two muted strings carry fingers; the line comes once.
      "Finger on x: authored muting contact",
      "Sounding notes: F C",
  };
  // Authored lines take the place of the single unannotated one, so the comparison starts at 8.
  EXPECT_EQ(tail(lines, 8), expected);
}

TEST(DescribeShape, IntentLines) {
  struct Case {
    const char* chord;
    VoicingIntent intent;
    Lines expected;
  };
  VoicingIntent omit_fifth;
  // Omitted intervals are semitones above the root: 7 over C is G, and 0 is the root itself, which
  // adds the rootless note. Without a usable chord there is no root to count from, so the bare
  // numbers are printed.
  omit_fifth.omitted_intervals = {7};
  VoicingIntent rootless;
  rootless.omitted_intervals = {0, 7};
  VoicingIntent pins_and_keep;
  // Pins are indexed from S6, so index 1 is S5 and index 5 is S1.
  pins_and_keep.fixed[1] = fret::StringFret::at(3);
  pins_and_keep.fixed[5] = fret::StringFret::open();
  pins_and_keep.keep_shape = true;
  VoicingIntent melody_pitch;
  melody_pitch.top_midi = 61;
  melody_pitch.top = P::Cs; // the pitch wins over the class
  VoicingIntent lowest_pitch;
  // Pitch 0 is a real target, C-1, and must not be taken for an unset one.
  lowest_pitch.top_midi = 0;
  VoicingIntent melody_class;
  melody_class.top = P::Cs;
  melody_class.bass = P::G; // the intent's bass wins over the slash bass
  const Case cases[] = {
      {"C", omit_fifth, {"Omitted: G"}},
      {"C", rootless, {"Omitted: C G (rootless target)"}},
      {"H7", omit_fifth, {"Omitted: [7]"}},
      {nullptr, rootless, {"Omitted: [0, 7] (rootless target)"}},
      {"C", pins_and_keep, {"Pinned positions: S5:3, S1:open", "Keep this fingering during phrase arranging"}},
      {"C", melody_pitch, {"Melody target: C#4"}},
      {"C", lowest_pitch, {"Melody target: C-1"}},
      {"C/E", melody_class, {"Melody target: C#", "Bass target: G"}},
      {"C/E", {}, {"Bass target: E"}},
      {"C", {}, {}},
  };
  for (const auto& c : cases) {
    Document d;
    // The null test comes first because a std::string must not be built from a null pointer.
    Step s = step(c.chord ? std::optional<std::string>(c.chord) : std::nullopt, "x 3 2 0 1 0");
    s.intent = c.intent;
    EXPECT_EQ(tail(describe(d, s, std::nullopt), 10), c.expected) << (c.chord ? c.chord : "(none)");
  }
}

} // namespace
} // namespace engine::domain
