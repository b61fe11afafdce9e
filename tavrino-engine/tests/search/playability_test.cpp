/*
 * Checks how candidate fingerings are ordered, thinned out and ranked for a chord, using short
 * lists with hand-picked scores. Ordering puts the lowest score first and settles ties by the
 * strings. Ranking first removes what a test refuses, then keeps one shape among those with the
 * same pressed frets. Ranking for a target adds score bonuses and a preference for a bass note on
 * top of that.
 */
#include "engine/service/search/playability.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "search_fixture.hpp"

namespace engine::search {
namespace {

using testing::candidate;
using testing::frets;
using testing::text;

// Keeps the list's order, so one comparison checks both which shapes survived and where they
// stand.
std::vector<std::string> shapes_of(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const Candidate& c : list) out.push_back(text(c.frets));
  return out;
}

const std::function<bool(const Candidate&)> kKeepAll = [](const Candidate&) { return true; };

// Ordinary float comparison treats -0 and 0 as equal and leaves NaN unordered, which would break
// sorting. The total order gives each of these a fixed place, and NaN equals itself.
TEST(CandidateOrder, ScoresFollowTheIeeeTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending{-nan, -inf, -1.0f, -0.0f, 0.0f, 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const Candidate a = candidate("x32010", ascending[i]);
    const Candidate b = candidate("x32010", ascending[i + 1]);
    EXPECT_TRUE(Candidate::cmp(a, b) < 0) << i;
    EXPECT_TRUE(Candidate::cmp(b, a) > 0) << i;
  }
  const Candidate n = candidate("x32010", nan);
  EXPECT_TRUE(Candidate::cmp(n, n) == 0);
}

// On one string a mute sorts before open, and open before a pressed fret, so x32010 < 032010 <
// 132010 at equal scores.
TEST(CandidateOrder, EqualScoresCompareTheStringsFromTheLowest) {
  EXPECT_TRUE(Candidate::cmp(candidate("x32010", 2.0f), candidate("032010", 2.0f)) < 0);
  EXPECT_TRUE(Candidate::cmp(candidate("032010", 2.0f), candidate("132010", 2.0f)) < 0);
  EXPECT_TRUE(Candidate::cmp(candidate("132010", 2.0f), candidate("x42010", 1.0f)) > 0); // score first
  EXPECT_TRUE(Candidate::cmp(candidate("x32010", 2.0f), candidate("x32011", 2.0f)) < 0);
  EXPECT_TRUE(Candidate::cmp(candidate("x32010", 2.0f), candidate("x32010", 2.0f)) == 0);
}

TEST(RankCandidates, SamePressedFretsKeepTheOneWithMoreSoundingStrings) {
  // 002210 and x02210 press the same frets, but the first sounds six strings and the second five.
  // The fuller one wins although its score, 2.0 against 1.0, is worse.
  std::vector<Candidate> list{candidate("x02210", 1.0f), candidate("x35553", 1.5f), candidate("002210", 2.0f)};
  playability::rank_candidates(list, kKeepAll);
  // 002210 replaces x02210 and then takes the place its own score gives.
  EXPECT_EQ(shapes_of(list), (std::vector<std::string>{"x35553", "002210"}));
}

TEST(RankCandidates, SamePatternAndCountKeepTheBetterOrdered) {
  // The first two shapes press the same frets, sound five strings and score 3.0, so the string
  // order decides and the muted low string wins. x02213 presses one more fret and is a pattern of
  // its own.
  std::vector<Candidate> list{candidate("0x2210", 3.0f), candidate("x02210", 3.0f), candidate("x02213", 0.5f)};
  playability::rank_candidates(list, kKeepAll);
  EXPECT_EQ(shapes_of(list), (std::vector<std::string>{"x02213", "x02210"}));
}

// Collapsing first would let 002210 replace x02210 and then be removed itself, leaving an empty
// list.
TEST(RankCandidates, TheKeepTestRemovesBeforeCollapsing) {
  std::vector<Candidate> list{candidate("x02210", 1.0f), candidate("002210", 2.0f)};
  playability::rank_candidates(list, [](const Candidate& c) { return c.frets[0].is_mute(); });
  EXPECT_EQ(shapes_of(list), std::vector<std::string>{"x02210"});
}

// Returns 0 when nothing is pressed. The spaces in the last text separate two-digit frets.
TEST(LowestPressedFret, IgnoresOpenAndMutedStrings) {
  EXPECT_EQ(playability::lowest_pressed_fret(frets("000000")), 0);
  EXPECT_EQ(playability::lowest_pressed_fret(frets("x35553")), 3);
  EXPECT_EQ(playability::lowest_pressed_fret(frets("0x 12 0 14 x")), 12);
}

// The three shapes press different patterns, so none collapses into another and each score can be
// followed through the ranking.
std::vector<Candidate> am_candidates() {
  return {candidate("x02210", 5.0f), candidate("577555", 4.0f), candidate("xx7555", 6.0f)};
}

// The parse result is dereferenced unchecked, so the symbol must be valid.
std::optional<harmony::Chord> chord(std::string_view symbol) { return *harmony::Chord::parse(symbol); }

domain::Shape shape_of(std::string symbol) { return domain::Shape{std::move(symbol), std::nullopt, std::nullopt}; }

float score_of(const std::vector<Candidate>& list, std::string_view shape) {
  for (const Candidate& c : list) {
    if (c.frets == frets(shape)) return c.score;
  }
  // The failure has to be recorded because 0 is also a score that a test below expects; a missing
  // shape would otherwise pass there.
  ADD_FAILURE() << shape << " missing";
  return 0.0f;
}

TEST(RankForTarget, FamiliarShapeBonusOnlyInStandardTuningWithoutCapo) {
  struct Case {
    const char* name;
    std::function<void(domain::Document&, domain::VoicingIntent&)> change;
    bool bonus;
  };
  const std::vector<Case> cases{
      {"default", [](domain::Document&, domain::VoicingIntent&) {}, true},
      {"capo 2", [](domain::Document& d, domain::VoicingIntent&) { d.capo = 2; }, false},
      {"Drop D", [](domain::Document& d, domain::VoicingIntent&) { d.tuning = "Drop D"; }, false},
      {"custom", [](domain::Document& d, domain::VoicingIntent&) { d.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 64}; }, false},
      {"intent", [](domain::Document&, domain::VoicingIntent& i) { i.min_strings = 4; }, false},
  };
  for (const Case& c : cases) {
    domain::Document document;
    domain::VoicingIntent intent;
    c.change(document, intent);
    // The symbol is written "am" and still earns the bonus, so the match doesn't depend on the
    // letter case.
    const auto ranked = playability::rank_for_target(document, shape_of("am"), intent, chord("Am"),
                                                     harmony::kNoPitchClass, {}, am_candidates());
    ASSERT_TRUE(ranked) << c.name;
    // With the bonus 5 - 8 = -3; a capo, another tuning, a custom tuning or a changed intent
    // leaves 5.
    EXPECT_EQ(score_of(*ranked, "x02210"), c.bonus ? 5.0f - 8.0f : 5.0f) << c.name;
    EXPECT_EQ(score_of(*ranked, "577555"), 4.0f) << c.name;
  }
}

// A saved shape lowers the score by 4 when its tuning and capo match the document's. 577555 goes
// from 4 to 0, even with two saved copies.
TEST(RankForTarget, SavedShapesEarnTheirBonusUnderTheSameTuningAndCapo) {
  domain::Document document;
  document.capo = 1;
  domain::SavedShape saved;
  saved.id = 1;
  saved.name = "mine";
  saved.tuning = document.tuning;
  saved.capo = 1;
  saved.shape = domain::Shape{std::string("Am"), frets("577555"), std::nullopt};
  document.library.push_back(saved);
  document.library.push_back(saved); // twice, still one bonus
  // The library holds copies, so changing saved here leaves the first two entries as they were.
  // Capo 0 differs from the document's 1, so xx7555 stays at 6.
  saved.capo = 0;
  saved.shape.frets = frets("xx7555");
  document.library.push_back(saved);

  const auto ranked = playability::rank_for_target(document, shape_of("Am"), {}, chord("Am"),
                                                   harmony::kNoPitchClass, {}, am_candidates());
  ASSERT_TRUE(ranked);
  EXPECT_EQ(score_of(*ranked, "577555"), 0.0f);
  EXPECT_EQ(score_of(*ranked, "xx7555"), 6.0f);
  EXPECT_EQ(score_of(*ranked, "x02210"), 5.0f); // capo 1: no familiar bonus
}

TEST(RankForTarget, ThePreferredBassDropsItsPatternsOtherBassesAndComesFirst) {
  domain::Document document;
  std::vector<Candidate> list{candidate("032010", 1.0f), candidate("x32010", 2.0f), candidate("x3201x", 2.5f),
                              candidate("3x2010", 2.2f), candidate("0x2010", 0.5f)};
  // Bass: 032010 E, x32010 C, x3201x C, 3x2010 G, 0x2010 E.
  const auto ranked = playability::rank_for_target(document, shape_of("C"), {}, chord("C"),
                                                   harmony::kNoPitchClass, {}, list);
  ASSERT_TRUE(ranked);
  // 032010 shares its pattern with x32010 (bass C) and goes; x3201x collapses
  // onto x32010; the patterns of 0x2010 and 3x2010 never reach C and stay,
  // after the C-bass group.
  EXPECT_EQ(shapes_of(*ranked), (std::vector<std::string>{"x32010", "0x2010", "3x2010"}));
}

// With G asked for as the bass, C gets no preference. The two shapes share their pressed frets, so
// the one with six sounding strings stays, whereas for plain C it is dropped.
TEST(RankForTarget, NoPreferredBassWithABassTargetOrASlashChord) {
  domain::Document document;
  std::vector<Candidate> list{candidate("032010", 1.0f), candidate("x32010", 2.0f)};
  const auto slash = playability::rank_for_target(document, shape_of("C/G"), {}, chord("C/G"), 7, {}, list);
  ASSERT_TRUE(slash);
  EXPECT_EQ(shapes_of(*slash), (std::vector<std::string>{"032010"}));
}

// An empty outcome is reported as an error, not as an empty list.
TEST(RankForTarget, ACheckThatRefusesEverythingFails) {
  domain::Document document;
  const CandidateCheck refuse([](const fret::Frets&) { return false; });
  const auto ranked = playability::rank_for_target(document, shape_of("Am"), {}, chord("Am"),
                                                   harmony::kNoPitchClass, refuse, am_candidates());
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error(), kNoFingeringText);
}

// The check refuses x32010 for its muted low string, so no C-bass shape is left for this pattern.
// Dropping other basses before the check would remove 032010 as well and leave nothing.
TEST(RankForTarget, ARefusedPreferredBassPatternDoesNotDropOtherBasses) {
  domain::Document document;
  const CandidateCheck open_low([](const fret::Frets& f) { return f[0].is_open(); });
  std::vector<Candidate> list{candidate("032010", 1.0f), candidate("x32010", 2.0f)};
  const auto ranked = playability::rank_for_target(document, shape_of("C"), {}, chord("C"),
                                                   harmony::kNoPitchClass, open_low, list);
  ASSERT_TRUE(ranked);
  EXPECT_EQ(shapes_of(*ranked), std::vector<std::string>{"032010"});
}

} // namespace
} // namespace engine::search
