/*
 * Checks the voicing search on known shapes, exact scores, ordering, targets, pins, budgets,
 * cancellation and refused requests. Fields made from a chord name are adjusted by a test, turned
 * into a checked request and passed to entry::search_voicings; the result is then probed for
 * particular fret patterns or scanned against a rule. Frets and pitches run from the low E string
 * at index 0 to the high E at index 5, while finger assignments and barres count strings from 6
 * down to 1. The node budget test also drives the walk directly, since it has to preset the step
 * counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fret/material/search/enumeration.hpp"
#include "support/frets.hpp"
#include "support/voicing_requests.hpp"

namespace fret {
namespace {

using testing::chord_fields;
using P = harmony::PitchClass;
using testing::X;
using testing::O;
using testing::F;

// Reports refused fields as a failure, then hands back a known good request so the caller can run
// on without dereferencing an error. The test still fails.
VoicingSearchRequest make(const VoicingSearchRequest::Fields& fields) {
  auto r = VoicingSearchRequest::make(fields);
  if (!r) {
    ADD_FAILURE() << display_text(r.error());
    return *VoicingSearchRequest::make(chord_fields("C", 0, 3));
  }
  return *r;
}

// Returns a pointer into result.candidates, or null when the shape is absent, so the result has to
// outlive the pointer; a search result passed as a temporary would leave it dangling.
const VoicingCandidate* find(const VoicingSearchResult& result, const Frets& frets) {
  for (const auto& c : result.candidates) {
    if (c.frets == frets) return &c;
  }
  return nullptr;
}

// A gap counts once a string has sounded before it and another sounds after it, so muted outer
// strings do not. x 3 x 0 1 0 is true; x x x 0 1 0 and 0 0 0 x x x are false.
bool has_inner_mute(const Frets& frets) {
  bool sounded = false;
  bool gap = false;
  for (const StringFret f : frets) {
    if (f.sounds()) {
      if (gap) return true;
      sounded = true;
    } else if (sounded) {
      gap = true;
    }
  }
  return false;
}

TEST(VoicingSearch, CMajorKeepsTheOpenShape) {
  const auto request = make(chord_fields("C", 0, 3));
  const auto result = entry::search_voicings(request);
  EXPECT_FALSE(result.exhausted);
  EXPECT_FALSE(result.cancelled);
  const VoicingCandidate* open_c = find(result, {X, F(3), F(2), O, F(1), O});
  ASSERT_NE(open_c, nullptr);
  EXPECT_EQ(open_c->tier, 0);
  // Three fingers, a span from fret 1 to 3, and lowest fret 1: 2.4 + 2.8 + 0.25 = 5.45. This stays
  // under the 5.5 limit of tier 0.
  EXPECT_EQ(open_c->score, 0.8f * 3 + (1.4f * 2 + 0.0f) + 0.25f * 1);
  EXPECT_NEAR(open_c->score, 5.45f, 1e-5f);
  const Pitches pitches{std::nullopt, 48, 52, 55, 60, 64};
  EXPECT_EQ(open_c->pitches, pitches);
  EXPECT_EQ(std::vector<P>(open_c->pitch_classes.begin(), open_c->pitch_classes.end()),
            (std::vector<P>{P::C, P::E, P::G}));
  EXPECT_EQ(open_c->assignments, (FingerAssignments{{5, 3, 3}, {4, 2, 2}, {2, 1, 1}}));
  EXPECT_FALSE(open_c->barre.has_value());

  // Also there: C/E with the open low E, and the three-string C on the top strings.
  EXPECT_NE(find(result, {O, F(3), F(2), O, F(1), O}), nullptr);
  EXPECT_NE(find(result, {X, X, X, O, F(1), O}), nullptr);

  // A strict less between neighbours proves the order and also rules out duplicates.
  for (std::size_t i = 1; i < result.candidates.size(); ++i) {
    EXPECT_TRUE(candidate_less(result.candidates[i - 1], result.candidates[i]));
  }
  for (const auto& c : result.candidates) {
    EXPECT_FALSE(has_inner_mute(c.frets)) << ::testing::PrintToString(c.frets);
    unsigned sounding = 0;
    for (const StringFret f : c.frets) sounding += f.sounds();
    EXPECT_GE(sounding, 3u);
  }
}

TEST(VoicingSearch, OpenAndBarreShapesGuitaristsKnow) {
  struct Case {
    const char* chord;
    std::uint8_t first, last;
    OpenPitches open;
    Frets shape;
    std::uint8_t tier;
    // Fret, first string, last string, finger: {2, 5, 1, 1} is finger 1 laid at fret 2 from string
    // 5 to string 1.
    std::optional<HandBarre> barre;
  };
  // A low score does not ensure tier 0: the G5 shape scores 0.8 + 1.25 + 1.5 = 3.55, yet its barre
  // and its place at fret 5 put it in tier 1.
  const std::vector<Case> cases{
      {"E", 0, 3, testing::kStandardPitches, {O, F(2), F(2), F(1), O, O}, 0, std::nullopt},
      {"G", 0, 3, testing::kStandardPitches, {F(3), F(2), O, O, O, F(3)}, 0, std::nullopt},
      {"Am", 0, 3, testing::kStandardPitches, {X, O, F(2), F(2), F(1), O}, 0, std::nullopt},
      {"D", 0, 3, testing::kStandardPitches, {X, X, O, F(2), F(3), F(2)}, 0, std::nullopt},
      {"F", 1, 4, testing::kStandardPitches, {F(1), F(3), F(3), F(2), F(1), F(1)}, 1,
       HandBarre{1, 6, 1, 1}},
      {"Bm", 1, 4, testing::kStandardPitches, {X, F(2), F(4), F(4), F(3), F(2)}, 1,
       HandBarre{2, 5, 1, 1}},
      // Drop D: the full D with the low open D, and the one-finger power chord.
      {"D", 0, 3, testing::kDropDPitches, {O, O, O, F(2), F(3), F(2)}, 0, std::nullopt},
      {"D5", 0, 3, testing::kDropDPitches, {O, O, O, X, X, X}, 0, std::nullopt},
      {"G5", 3, 7, testing::kDropDPitches, {F(5), F(5), F(5), X, X, X}, 1, HandBarre{5, 6, 4, 1}},
  };
  for (const auto& c : cases) {
    auto fields = chord_fields(c.chord, c.first, c.last, c.open);
    const auto result = entry::search_voicings(make(fields));
    const VoicingCandidate* found = find(result, c.shape);
    ASSERT_NE(found, nullptr) << c.chord;
    EXPECT_EQ(found->tier, c.tier) << c.chord;
    EXPECT_EQ(found->barre, c.barre) << c.chord;
  }
}

TEST(VoicingSearch, SingleResultIsTheBestAndTiesGoToTheFretOrder) {
  const auto all = entry::search_voicings(make(chord_fields("C", 0, 3)));
  auto one_fields = chord_fields("C", 0, 3);
  one_fields.max_results = 1;
  const auto one = entry::search_voicings(make(one_fields));
  ASSERT_EQ(one.candidates.size(), 1u);
  EXPECT_EQ(one.candidates[0], all.candidates[0]);
  // Equal leaf counts show that keeping one result does not shorten the walk here.
  EXPECT_EQ(one.leaves, all.leaves);

  // The open C pinned on strings 5 to 1; string 6 may be muted or sound E or G.
  auto tie = chord_fields("C", 0, 3);
  const Frets c_shape{X, F(3), F(2), O, F(1), O};
  for (std::size_t s = 1; s < 6; ++s) tie.fixed[s] = c_shape[s];
  tie.max_results = 1;
  const auto best = entry::search_voicings(make(tie));
  ASSERT_EQ(best.candidates.size(), 1u);
  // An open low E adds no finger, span or lower fret, so it scores the same as a muted one. Mute
  // sorts before open, which puts the muted shape first; G at fret 3 needs a fourth finger and
  // scores worse.
  EXPECT_EQ(best.candidates[0].frets, c_shape);
  tie.max_results = 2;
  const auto two = entry::search_voicings(make(tie));
  ASSERT_EQ(two.candidates.size(), 2u);
  EXPECT_EQ(two.candidates[0].score, two.candidates[1].score);
  EXPECT_EQ(two.candidates[1].frets, (Frets{O, F(3), F(2), O, F(1), O}));
}

TEST(VoicingSearch, ScoreOrderUsesTheIeeeTotalOrder) {
  VoicingCandidate a, b;
  // A plain < would call these two equal, and would make any comparison with NaN false, so scores
  // alone would not give one fixed order. The total order puts -0.0 before 0.0 and a positive NaN
  // after infinity.
  a.score = -0.0f;
  b.score = 0.0f;
  EXPECT_TRUE(candidate_less(a, b));
  EXPECT_FALSE(candidate_less(b, a));
  b.score = std::nanf("");
  a.score = INFINITY;
  EXPECT_TRUE(candidate_less(a, b));
  a.score = b.score = 1.0f;
  a.frets = {X, O, O, O, O, O};
  b.frets = {O, X, X, X, X, X};
  EXPECT_TRUE(candidate_less(a, b));
  EXPECT_FALSE(candidate_less(a, a));
}

TEST(VoicingSearch, InnerMutesOnlyWhenAllowed) {
  auto fields = chord_fields("C", 0, 3);
  const auto strict = entry::search_voicings(make(fields));
  fields.allow_inner_mutes = true;
  const auto loose = entry::search_voicings(make(fields));
  EXPECT_GT(loose.candidates.size(), strict.candidates.size());
  EXPECT_TRUE(std::any_of(loose.candidates.begin(), loose.candidates.end(),
                          [](const auto& c) { return has_inner_mute(c.frets); }));
  // x 3 x 0 1 0: a gap on string 4.
  EXPECT_NE(find(loose, {X, F(3), X, O, F(1), O}), nullptr);
}

TEST(VoicingSearch, BassAndTopTargets) {
  auto fields = chord_fields("C", 0, 5);
  fields.bass = P(P::E).value();
  fields.max_span = 4;
  const auto result = entry::search_voicings(make(fields));
  ASSERT_FALSE(result.candidates.empty());
  for (const auto& c : result.candidates) {
    std::uint8_t lowest = 127;
    for (const auto& p : c.pitches) {
      if (p) lowest = std::min(lowest, *p);
    }
    // Class 4 is E: the D string at fret 2 gives 52 and the open low E gives 40, both 4 modulo 12.
    EXPECT_EQ(lowest % 12, 4) << ::testing::PrintToString(c.frets);
  }
  // E as the bass with the low string muted: x 7 5 5 5 x is outside, but x x 2 0 1 0 sounds E on string 4.
  EXPECT_NE(find(result, {X, X, F(2), O, F(1), O}), nullptr);
  EXPECT_NE(find(result, {O, F(3), F(2), O, F(1), O}), nullptr);

  // A top note outside the chord: D over C (a Cadd9 colour) is admitted only as the top.
  auto top = chord_fields("C", 0, 3);
  // D is class 2, and the B string at fret 3 gives 62, so x 3 2 0 3 x ends on it. With the high E
  // at fret 3 the top is 67, a G.
  top.top = P(P::D).value();
  const auto with_top = entry::search_voicings(make(top));
  EXPECT_NE(find(with_top, {X, F(3), F(2), O, F(3), X}), nullptr);
  EXPECT_EQ(find(with_top, {X, F(3), F(2), O, F(1), F(3)}), nullptr) << "G on top, not D";
  ASSERT_FALSE(with_top.candidates.empty());
  for (const auto& c : with_top.candidates) {
    std::uint8_t highest = 0;
    for (const auto& p : c.pitches) {
      if (p) highest = std::max(highest, *p);
    }
    EXPECT_EQ(highest % 12, 2);
    for (const auto& p : c.pitches) {
      if (p && *p % 12 == 2) {
        EXPECT_EQ(*p, highest) << ::testing::PrintToString(c.frets);
      }
    }
  }
}

TEST(VoicingSearch, ExactTopPitch) {
  auto fields = chord_fields("C", 0, 5);
  // Unlike top, which fixes a pitch class in whatever octave, this fixes the pitch itself: the
  // high E at fret 3 is 64 + 3.
  fields.top_midi = 67; // G above middle C
  fields.max_span = 4;
  const auto result = entry::search_voicings(make(fields));
  ASSERT_FALSE(result.candidates.empty());
  for (const auto& c : result.candidates) {
    std::uint8_t highest = 0;
    for (const auto& p : c.pitches) {
      if (p) highest = std::max(highest, *p);
    }
    EXPECT_EQ(highest, 67);
  }
  EXPECT_NE(find(result, {X, F(3), F(2), O, F(1), F(3)}), nullptr);
}

TEST(VoicingSearch, PinnedStringMaySoundOutsideTheChord) {
  // C5 (C and G) with the high E pinned open: the E survives only because it is pinned.
  auto fields = chord_fields("C5", 0, 5);
  fields.fixed[5] = O;
  fields.allow_inner_mutes = true;
  const auto result = entry::search_voicings(make(fields));
  ASSERT_FALSE(result.candidates.empty());
  for (const auto& c : result.candidates) EXPECT_EQ(c.frets[5], O);
  EXPECT_NE(find(result, {X, F(3), F(5), F(5), X, O}), nullptr);

  fields.fixed[5].reset();
  const auto unpinned = entry::search_voicings(make(fields));
  for (const auto& c : unpinned.candidates) {
    for (const auto& p : c.pitches) EXPECT_TRUE(!p || *p % 12 == 0 || *p % 12 == 7);
  }
}

TEST(VoicingSearch, PreferredBassOnlyChangesTheScore) {
  auto fields = chord_fields("C", 0, 3);
  fields.preferred_bass = P(P::C).value();
  const auto result = entry::search_voicings(make(fields));
  const auto plain = entry::search_voicings(make(chord_fields("C", 0, 3)));
  EXPECT_EQ(result.candidates.size(), plain.candidates.size());
  const auto* c_over_e = find(result, {O, F(3), F(2), O, F(1), O});
  const auto* c_over_e_plain = find(plain, {O, F(3), F(2), O, F(1), O});
  ASSERT_TRUE(c_over_e && c_over_e_plain);
  // C/E has 40 in the bass, class 4 instead of 0, so it pays 2.0: 5.45 becomes 7.45. The root
  // position shape below keeps its score, and the candidate count is unchanged because the
  // preference filters nothing.
  EXPECT_EQ(c_over_e->score, c_over_e_plain->score + 2.0f);
  EXPECT_EQ(find(result, {X, F(3), F(2), O, F(1), O})->score,
            find(plain, {X, F(3), F(2), O, F(1), O})->score);
}

TEST(VoicingSearch, OpenBonusFavoursOpenStrings) {
  auto fields = chord_fields("C", 0, 3);
  fields.open_bonus = {1, 1, 1, 1, 1, 1};
  const auto result = entry::search_voicings(make(fields));
  const auto* open_c = find(result, {X, F(3), F(2), O, F(1), O});
  ASSERT_NE(open_c, nullptr);
  // Two open strings take off 0.8, leaving 4.65. The brackets follow the order in which the terms
  // are added, fingers first and bonus last, because the comparison is exact.
  EXPECT_EQ(open_c->score, -0.4f * 2 + (0.25f * 1 + (1.4f * 2 + 0.8f * 3)));
}

TEST(VoicingSearch, StringOptionsFollowTheWindow) {
  auto fields = chord_fields("C", 5, 8);
  const auto request = make(fields);
  // Low E string: Mute, then open E, then G at 3 is outside the window, C at 8 inside.
  EXPECT_EQ(entry::string_options(request, 0), (StringOptions{X, O, F(8)}));
  // A string: C at 3 is outside the window; E at 7.
  EXPECT_EQ(entry::string_options(request, 1), (StringOptions{X, F(7)}));
  fields.fixed[1] = F(7);
  // A pin replaces the whole option list, mute and open included.
  EXPECT_EQ(entry::string_options(make(fields), 1), (StringOptions{F(7)}));
  EXPECT_EQ(traversal::open_string_bonus({O, X, O, F(2), X, O}, request), 0u);
  const auto low = traversal::lowest_pressed_fret({O, F(5), X, F(3), F(7), O});
  EXPECT_TRUE(low.any);
  EXPECT_EQ(low.fret, 3);
  // The any flag tells a hand with nothing pressed from a real fret value; open strings do not
  // count as fret 0.
  EXPECT_FALSE(traversal::lowest_pressed_fret({O, O, X, X, X, X}).any);
}

TEST(VoicingSearch, LeafBudgetStopsAtExactly250000) {
  const auto result = entry::search_voicings(make(testing::leaf_budget_fields()));
  EXPECT_TRUE(result.exhausted);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(result.leaves, 250'000u);
  EXPECT_LE(result.nodes, kVoicingNodeBudget);
  EXPECT_EQ(result.candidates.size(), 16u);
}

TEST(VoicingSearch, NodeBudgetStopsAfter1999999Steps) {
  // The largest walk the request bounds allow without a leaf stays below the
  // node budget, so the budget is met by starting the counter near it.
  const auto request = make(testing::node_budget_fields());
  const auto whole = entry::search_voicings(request);
  EXPECT_FALSE(whole.exhausted);
  EXPECT_EQ(whole.leaves, 0u);
  EXPECT_GT(whole.nodes, 1'500'000u);

  VoicingSearch search(request, {});
  // Ten steps remain; the step that passes the limit is counted before the walk stops, so the
  // counter ends one above the budget.
  search.nodes = kVoicingNodeBudget - 10;
  Frets frets{};
  traversal::enumerate_voicings(search, 0, frets, 0, false, false);
  EXPECT_TRUE(search.exhausted);
  EXPECT_EQ(search.nodes, kVoicingNodeBudget + 1);
}

TEST(VoicingSearch, CancellationIsAskedEvery128Steps) {
  int calls = 0;
  auto yes = [&] {
    ++calls;
    return true;
  };
  const auto request = make(testing::leaf_budget_fields());
  const auto stopped = entry::search_voicings(request, CancelCheck(yes));
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_FALSE(stopped.exhausted);
  // The first poll comes when the counter reaches 128, so a check that says yes at once still
  // costs 128 steps. Being cancelled leaves exhausted false.
  EXPECT_EQ(stopped.nodes, 128u);
  EXPECT_EQ(calls, 1);

  // Both probes share this counter, so it starts again from 0; the third call then falls at 3 *
  // 128 = 384 steps.
  calls = 0;
  auto third = [&] { return ++calls == 3; };
  const auto later = entry::search_voicings(request, CancelCheck(third));
  EXPECT_TRUE(later.cancelled);
  EXPECT_EQ(later.nodes, 3u * 128u);
}

TEST(VoicingSearchRequest, RefusesFieldsOutsideTheBounds) {
  using E = VoicingRequestError;
  struct Case {
    const char* name;
    void (*change)(VoicingSearchRequest::Fields&);
    E error;
  };
  // Each row changes a valid C request in frets 0 to 3, often to one past a limit: 257 results,
  // fret 25, span 9. The bass byte 12 means no target, so 13 is the first bad one. A pin at fret 0
  // is refused even with the window starting there; an open string is pinned as open().
  const std::vector<Case> cases{
      {"no results", [](auto& f) { f.max_results = 0; }, E::ResultCount},
      {"257 results", [](auto& f) { f.max_results = 257; }, E::ResultCount},
      {"window backwards", [](auto& f) { f.first_fret = 5; f.last_fret = 4; }, E::FretWindow},
      {"past fret 24", [](auto& f) { f.last_fret = 25; }, E::FretWindow},
      {"span 9", [](auto& f) { f.max_span = 9; }, E::Span},
      {"no strings", [](auto& f) { f.min_strings = 0; }, E::MinStrings},
      {"seven strings", [](auto& f) { f.min_strings = 7; }, E::MinStrings},
      {"bass byte 13", [](auto& f) { f.bass = 13; }, E::PitchClassByte},
      {"top pitch 128", [](auto& f) { f.top_midi = 128; }, E::TopPitch},
      {"pitch wraps past 127",
       [](auto& f) {
         // The highest string at the end of the window gives 120 + 8 = 128, one more than the top
         // MIDI pitch.
         f.open_pitches = {40, 45, 50, 55, 59, 120};
         f.last_fret = 8;
       },
       E::PitchRange},
      {"pin below the window", [](auto& f) { f.fixed[2] = StringFret::at(1); f.first_fret = 2; },
       E::PinnedOutsideWindow},
      {"pin at fret 0", [](auto& f) { f.fixed[2] = StringFret::at(0); }, E::PinnedOutsideWindow},
      {"required never sounds",
       [](auto& f) { f.required.push_back(harmony::PitchClass::from_semitones(1)); },
       E::RequiredUnreachable},
  };
  for (const auto& c : cases) {
    auto fields = chord_fields("C", 0, 3);
    c.change(fields);
    const auto r = VoicingSearchRequest::make(fields);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << display_text(r.error());
  }

  // A required tone reached through a target or a pinned string is fine.
  auto by_top = chord_fields("C", 0, 3);
  by_top.required.push_back(harmony::PitchClass::from_semitones(2));
  by_top.top = 2;
  EXPECT_TRUE(VoicingSearchRequest::make(by_top).has_value());
  auto by_pin = chord_fields("C", 0, 3);
  by_pin.required.push_back(harmony::PitchClass::from_semitones(2));
  by_pin.fixed[4] = StringFret::at(3); // D on the B string
  EXPECT_TRUE(VoicingSearchRequest::make(by_pin).has_value());
  auto top_of_neck = chord_fields("C", 20, 24);
  // 103 + 24 = 127 is the highest pitch allowed, so the limit is inclusive.
  top_of_neck.open_pitches = {40, 45, 50, 55, 59, 103};
  EXPECT_TRUE(VoicingSearchRequest::make(top_of_neck).has_value());
}

} // namespace
} // namespace fret
