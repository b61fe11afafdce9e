/*
 * Checks the cost of moving from one voicing to the next, mostly against figures worked out by
 * hand. Shapes become profiles, their voices are aligned in pitch order through a cost table, and
 * tracing that alignment gives the motions, features and weighted terms. The untraced cost has to
 * equal the sum of those terms, which the last test checks over many generated pairs. Held strings
 * constrain the alignment, since their voices may only be paired with themselves.
 */
#include <gtest/gtest.h>

#include "fret/phrase/transition/transition.hpp"
#include "phrase/phrase_fixtures.hpp"

namespace fret {
namespace {

using testing::profile;
using testing::shape;

std::array<std::uint64_t, 8> terms_of(const TransitionTerms& t) {
  return {t.voice_semitone, t.voice_entry_exit, t.bass_semitone, t.top_semitone,
          t.hand_fret,      t.pressed_fret,     t.press_coordinate, t.changed_string};
}

// Subtracts as int so that a downward move stays negative: 48 to 45 gives -3.
VoiceMotion match(std::uint8_t from_string, std::uint8_t from_pitch, std::uint8_t to_string,
                  std::uint8_t to_pitch) {
  return {Voice{from_string, from_pitch}, Voice{to_string, to_pitch},
          static_cast<std::int16_t>(int{to_pitch} - int{from_pitch})};
}

TEST(Transition, CMajorToAMinorInStandardTuning) {
  const Voicing c = shape("x 3 2 0 1 0");
  const Voicing am = shape("x 0 2 2 1 0");
  const VoicingProfile from = profile(c);
  const VoicingProfile to = profile(am);
  const Transition t = matching::trace_alignment(from, to, Weights::defaults());

  EXPECT_EQ(t.held_strings, (std::vector<std::uint8_t>{2, 4, 5}));
  const std::vector<VoiceMotion> motions{match(1, 48, 1, 45), match(2, 52, 2, 52),
                                         match(3, 55, 3, 57), match(4, 60, 4, 60),
                                         match(5, 64, 5, 64)};
  EXPECT_EQ(t.motions, motions);
  EXPECT_EQ(t.semitones, 5);
  EXPECT_EQ(t.entered, 0);
  EXPECT_EQ(t.departed, 0);
  EXPECT_EQ(t.common_pitches, (std::vector<std::uint8_t>{52, 60, 64}));

  const TransitionFeatures& f = t.features;
  EXPECT_EQ(f.bass, std::optional<std::int16_t>(-3));
  EXPECT_EQ(f.top, std::optional<std::int16_t>(0));
  EXPECT_EQ(f.hand, std::optional<std::int16_t>(0));
  EXPECT_EQ(f.pressed_fret_motion, 0);
  // The open string 5 is held but is no press, so only strings 2 and 4 count as kept. String 1 is
  // lifted and string 3 is placed.
  EXPECT_EQ(f.kept_presses, 2);
  EXPECT_EQ(f.lifted_presses, 1);
  EXPECT_EQ(f.placed_presses, 1);
  EXPECT_EQ(f.changed_strings, 2);

  // Voice motion of 3 + 2 semitones at 4 each gives 20, and the bass falling by 3 gives 6. One
  // lift and one placement give 4, and so do the two changed strings.
  EXPECT_EQ(terms_of(t.terms), (std::array<std::uint64_t, 8>{20, 0, 6, 0, 0, 0, 4, 4}));
  EXPECT_EQ(t.terms.sum(), 34u);
  EXPECT_EQ(transition::cost(from, to, Weights::defaults()), 34u);
}

TEST(Alignment, MatchWinsATieWithDepartAndEnter) {
  // 40 on the low E and 64 on the high E: matching costs 24 x 4 = 96, the same
  // as departing one voice and entering the other.
  const Voicing low = shape("0 x x x x x");
  const Voicing high = shape("x x x x x 0");
  const VoicingProfile a = profile(low);
  const VoicingProfile b = profile(high);
  const VoiceAlignment table = matching::align_voices(
      a.voices, b.voices, explanation::held_strings(low, high), Weights::defaults());
  const AlignmentCell& last = table.final_cell();
  EXPECT_EQ(last.cost, 96u);
  EXPECT_EQ(last.step, AlignmentStep::Match);
  EXPECT_EQ(last.semitones, 24);
  EXPECT_EQ(last.entered, 0);
  EXPECT_EQ(last.departed, 0);
}

TEST(Alignment, HeldVoicesStayPairedEvenWhenAnotherPairingIsCheaper) {
  // 40 and a held 50 (open D) to the same held 50 and 52 (low E at fret 12).
  const Voicing first = shape("0 x 0 x x x");
  const Voicing second = shape("12 x 0 x x x");
  const HeldFlags held = explanation::held_strings(first, second);
  EXPECT_EQ(held, (HeldFlags{false, false, true, false, false, false}));
  const VoicingProfile a = profile(first);
  const VoicingProfile b = profile(second);
  const VoiceAlignment table = matching::align_voices(a.voices, b.voices, held, Weights::defaults());
  // Pairing 40 with 50 and 50 with 52 would cost only 12 x 4 = 48, but it would break up the held
  // 50. So 40 departs and 52 enters, at 48 each.
  EXPECT_EQ(table.final_cell().cost, 96u);

  const Transition t = matching::trace_alignment(a, b, Weights::defaults());
  EXPECT_EQ(t.semitones, 0);
  EXPECT_EQ(t.entered, 1);
  EXPECT_EQ(t.departed, 1);
  const std::vector<VoiceMotion> motions{{Voice{0, 40}, std::nullopt, std::nullopt},
                                         match(2, 50, 2, 50),
                                         {std::nullopt, Voice{0, 52}, std::nullopt}};
  EXPECT_EQ(t.motions, motions);
  // Inadmissible cells stay unreachable: the held 50 may not be skipped.
  EXPECT_FALSE(table.cells[2][0].reachable());
  // The indices count the voices used up on each side. This cell would let the held 50 enter
  // unmatched, and the one above would let it depart.
  EXPECT_FALSE(table.cells[0][1].reachable());
}

TEST(Transition, VoicingToItselfCostsNothing) {
  const Voicing f = shape("1 3 3 2 1 1");
  const VoicingProfile p = profile(f);
  const Transition t = matching::trace_alignment(p, p, Weights::defaults());
  EXPECT_EQ(t.held_strings, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(t.motions.size(), 6u);
  for (const VoiceMotion& m : t.motions) EXPECT_EQ(m.semitones, std::optional<std::int16_t>(0));
  EXPECT_EQ(t.features.kept_presses, 6);
  EXPECT_EQ(t.features.changed_strings, 0);
  EXPECT_EQ(t.features.lifted_presses + t.features.placed_presses, 0);
  EXPECT_EQ(t.terms, TransitionTerms{});
}

TEST(Transition, FromAnEmptyVoicingEveryVoiceEnters) {
  const Voicing empty = shape("x x x x x x");
  const Voicing g = shape("3 2 0 0 0 3");
  const Transition t = matching::trace_alignment(profile(empty), profile(g), Weights::defaults());
  EXPECT_EQ(t.entered, 6);
  EXPECT_EQ(t.departed, 0);
  ASSERT_EQ(t.motions.size(), 6u);
  for (const VoiceMotion& m : t.motions) {
    EXPECT_FALSE(m.from.has_value());
    EXPECT_TRUE(m.to.has_value());
  }
  // An empty voicing has no bass, top or hand position to move from. The features are absent, not
  // zero, and their terms add nothing to the cost.
  EXPECT_FALSE(t.features.bass.has_value());
  EXPECT_FALSE(t.features.top.has_value());
  EXPECT_FALSE(t.features.hand.has_value());
  EXPECT_EQ(t.features.placed_presses, 3);
  EXPECT_EQ(t.features.changed_strings, 6);
  // 6 x 48 entered, 3 placed presses x 2, 6 changed strings x 2.
  EXPECT_EQ(terms_of(t.terms), (std::array<std::uint64_t, 8>{0, 288, 0, 0, 0, 0, 6, 12}));
}

TEST(Transition, SlideOnOneStringIsLiftedAndPlaced) {
  const TransitionFeatures f =
      transition::features(profile(shape("x x 3 x x x")), profile(shape("x x 5 x x x")));
  // Moving along one string counts as a lift and a placement as well as two frets of motion, but
  // as a single changed string.
  EXPECT_EQ(f.lifted_presses, 1);
  EXPECT_EQ(f.placed_presses, 1);
  EXPECT_EQ(f.pressed_fret_motion, 2);
  EXPECT_EQ(f.kept_presses, 0);
  EXPECT_EQ(f.changed_strings, 1);
  EXPECT_EQ(f.hand, std::optional<std::int16_t>(2));
}

TEST(Transition, OpenAndFrettedUnisonIsChangedButNotHeld) {
  // The A string at fret 5 and the open D both sound 50, the D string open in both.
  const Voicing first = shape("x 5 0 x x x");
  const Voicing second = shape("x x 0 x x x");
  const Transition t = matching::trace_alignment(profile(first), profile(second), Weights::defaults());
  EXPECT_EQ(t.common_pitches, (std::vector<std::uint8_t>{50}));
  // Sharing a pitch is not enough to be held: string 1 goes from fret 5 to muted, so only string 2
  // qualifies.
  EXPECT_EQ(t.held_strings, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(t.features.changed_strings, 1);

  // Same pitch through a different state on the same string is not held.
  const Voicing open_e = shape("x x x x x 0");
  Voicing tuned_down = open_e;
  // Written in by hand, because fret 5 on this string would sound 69 in E standard.
  tuned_down.frets[5] = StringFret::at(5); // as if the string were tuned to 59
  tuned_down.pitches[5] = 64;
  EXPECT_FALSE(explanation::is_held(open_e, tuned_down, 5));
  // A string muted in both shapes keeps its state, but nothing sounds on it, so it is not held.
  EXPECT_FALSE(explanation::is_held(shape("x x x x x x"), shape("x x x x x x"), 0));
}

TEST(Transition, UntracedCostEqualsTheTracedTerms) {
  // Random shapes in a narrow window, so that many pairs hold strings.
  std::uint32_t state = 12345;
  // The fixed seed gives the same shapes on each run. The arithmetic wraps at 32 bits, and the low
  // 8 bits are dropped because they repeat with short periods in such a generator.
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<Voicing> voicings;
  while (voicings.size() < 120) {
    Frets frets{};
    for (auto& f : frets) {
      const std::uint32_t r = next() % 5;
      // r runs from 0 to 4: 0 mutes the string, 1 leaves it open, and 2 to 4 are used directly as
      // frets.
      f = r == 0 ? StringFret::mute() : r == 1 ? StringFret::open() : StringFret::at(std::uint8_t(r));
    }
    voicings.push_back(pitch::sounding_pitches(testing::kStandard, frets).value());
  }
  Weights odd = Weights::defaults();
  // A match one semitone apart now costs 50 against 14 for a departure and an entry, so unheld
  // voices pair up only at equal pitch.
  odd.voice_semitone = 50; // makes entering and departing competitive
  odd.voice_entry_exit = 7;
  for (const Weights& w : {Weights::defaults(), odd}) {
    std::vector<VoicingProfile> profiles;
    for (const Voicing& v : voicings) profiles.push_back(profile(v, w));
    // Covers both directions of each pair and each shape with itself: 120 x 120 = 14,400
    // transitions for each set of weights.
    for (const VoicingProfile& a : profiles) {
      for (const VoicingProfile& b : profiles) {
        const Transition t = matching::trace_alignment(a, b, w);
        ASSERT_EQ(transition::cost(a, b, w), t.terms.sum());
        const VoiceAlignment table = matching::align_voices(
            a.voices, b.voices, explanation::held_strings(*a.voicing, *b.voicing), w);
        // The table's cost covers the voice terms alone; the bass, top, hand, press and string
        // terms are not part of it.
        ASSERT_EQ(table.final_cell().cost,
                  std::uint64_t{w.voice_semitone} * t.semitones +
                      std::uint64_t{w.voice_entry_exit} * (t.entered + t.departed));
      }
    }
  }
}

} // namespace
} // namespace fret
