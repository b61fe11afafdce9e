/*
 * Checks how one catalogue chord becomes a playable shape inside its phrase. The realize helper
 * picks the target step, wraps the chord in an entry and runs realize_target. The outcome depends
 * on whether the step's shape is locked, on what the bounded search finds, on ties from the
 * following step and on cancellation. The last tests call two building blocks directly: the
 * sampling that fills the target's pool of voicings, and the step that adds a neighbour to the
 * phrase.
 */
#include "engine/service/recommendations/realization.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/service/recommendations/catalog.hpp"
#include "engine/service/search/bounded.hpp"
#include "recommend_fixture.hpp"

namespace engine::recommendations::realization {
namespace {

using namespace testing;
using domain::Document;

struct Realized {
  RecommendationTarget target;
  std::expected<TargetRealization, std::string> result;
};

// Fills in only the parsed chord and the intent derived from the target step. Both optionals,
// realization and error, start empty.
RecommendationEntry entry_for(const Document& d, const RecommendationTarget& target, std::string_view symbol) {
  auto chord = harmony::Chord::parse(symbol);
  if (!chord) ADD_FAILURE() << symbol;
  return RecommendationEntry{*chord, "", {}, {}, {}, catalog::target_intent(d, target), std::nullopt, std::nullopt,
                             {}};
}

// The target has to be selected first, because both the entry and the realization depend on it.
// With `replace` true it is the step under the cursor, otherwise a new step to insert. A failed
// selection is recorded as a test failure and also returned as an error, so callers can still read
// `result`.
Realized realize(const Document& d, bool replace, std::string_view symbol,
                 const SearchOptions& options = open_position(), const fret::CancelProbe& probe = {}) {
  auto target = catalog::select_target_step(d, replace);
  if (!target) {
    ADD_FAILURE() << target.error();
    return {{}, std::unexpected(target.error())};
  }
  return {*target, realize_target(d, *target, entry_for(d, *target, symbol), options, probe)};
}

// Gives the pitch classes as plain numbers counted from C = 0, so G# reads as 8 and a mismatch
// prints legibly.
std::vector<std::uint8_t> values(const std::vector<harmony::PitchClass>& classes) {
  std::vector<std::uint8_t> out;
  for (const auto pc : classes) out.push_back(pc.value());
  return out;
}

TEST(RecommendRealization, LockedStepKeepsItsFretsAndHand) {
  domain::Step e = step("E", "0 2 2 1 0 0");
  e.shape.authored_fingering = fret::AuthoredFingering{
      {fret::Finger::Unknown, fret::Finger::Middle, fret::Finger::Ring, fret::Finger::Index, fret::Finger::Unknown,
       fret::Finger::Unknown},
      {}};
  e.intent.keep_shape = true;
  const Document d = around(e);
  ASSERT_TRUE(d.validate()) << d.validate().error().text;

  const auto r = realize(d, true, "E");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->shape.chord, "E");
  EXPECT_EQ(r.result->shape.frets, frets("0 2 2 1 0 0"));
  EXPECT_EQ(r.result->shape.authored_fingering, e.shape.authored_fingering);
  EXPECT_EQ(r.result->pool_size, 1u);
  EXPECT_FALSE(r.result->bounded_error);
  // G# is the only note of E major outside C major.
  EXPECT_EQ(values(r.result->sounding_outside_key), std::vector<std::uint8_t>{8});
  // The number beside each role is a step index in the document: 1 is the step being replaced, 0
  // and 2 are its neighbours.
  EXPECT_EQ(r.result->roles, (std::vector<PhraseRole>{{PhraseRole::Previous, 0},
                                                       {PhraseRole::Target, 1},
                                                       {PhraseRole::Next, 2}}));
  // One voicing is chosen per phrase member: previous, target and next.
  EXPECT_EQ(r.result->plan.selection.size(), 3u);
  EXPECT_EQ(r.result->weights, fret::Weights::defaults());

  // E7 is not what the locked frets sound.
  EXPECT_EQ(realize(d, true, "E7").result.error(),
            "The kept shape does not realize this target under its authored voice constraints");
}

TEST(RecommendRealization, InKeyChordHasNothingOutsideTheKey) {
  const auto r = realize(around(step("Am", "x 0 2 2 1 0")), true, "Dm");
  ASSERT_TRUE(r.result) << r.result.error();
  // D, F and A all belong to C major, so the list stays empty.
  EXPECT_TRUE(r.result->sounding_outside_key.empty());
  EXPECT_EQ(r.result->shape.chord, "Dm");
  // Without keep_shape the search may offer several voicings, unlike the locked step with its pool
  // of one.
  EXPECT_GT(r.result->pool_size, 1u);
}

TEST(RecommendRealization, UnlockedKeptShapeCarriesTheResultWhenTheSearchFindsNothing) {
  // Span 0 in frets 0-3 leaves E major with six strings no fingering, while
  // the step's own 0 2 2 1 0 0 realizes it.
  domain::Step e = step("E", "0 2 2 1 0 0");
  e.intent.min_strings = 6;
  const Document d = around(e);
  SearchOptions options = open_position();
  options.last = 3;
  options.span = 0;
  const auto r = realize(d, true, "E", options);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->shape.frets, frets("0 2 2 1 0 0"));
  // The call succeeds and still reports why the search came back empty, so a caller can tell the
  // step's own shape from a voicing that was found.
  EXPECT_EQ(r.result->bounded_error, std::string(search::kNoFingeringText));
  EXPECT_EQ(r.result->pool_size, 1u);
  EXPECT_FALSE(r.result->limit_reached);

  // Without a shape of its own the step has nothing to fall back on.
  domain::Step bare = e;
  // Removing the frets removes the fallback, and the text that was only a note above now becomes
  // the error.
  bare.shape.frets.reset();
  EXPECT_EQ(realize(around(bare), true, "E", options).result.error(), search::kNoFingeringText);
}

TEST(RecommendRealization, TiedStringsHoldIntoTheInsertedStep) {
  // The second C ties its B string (fret 1, the note C) to whatever comes before it.
  Document d;
  d.steps = {step("C", "x 3 2 0 1 0"),
             step("C", "x 3 2 0 1 0", {domain::testing::R, domain::testing::R, domain::testing::R,
                                       domain::testing::R, domain::testing::T, domain::testing::R})};
  // With step 0 selected and `replace` false, the new chord goes between the two C steps, directly
  // before the tied one.
  d.select_step(0);
  ASSERT_TRUE(d.validate()) << d.validate().error().text;

  const auto am = realize(d, false, "Am");
  ASSERT_TRUE(am.result) << am.result.error();
  // Index 4 is the B string, counting from the low E string as 0. A minor contains C, so fret 1
  // can go on sounding into the tied step.
  EXPECT_EQ((*am.result->shape.frets)[4], fret::StringFret::at(1));

  // E major has no C: every fingering would break the tie.
  EXPECT_EQ(realize(d, false, "E").result.error(),
            "The bounded search found no realization that preserves this target and its physical string ties. "
            "Other fingerings may exist");
}

TEST(RecommendRealization, PhraseOfTheTargetAlone) {
  // An empty progression with a fretless draft: nothing to move against.
  Document d;
  d.draft = domain::testing::make_shape("C", std::nullopt);
  SearchOptions whole_neck;
  const auto alone = realize(d, false, "C", whole_neck);
  ASSERT_TRUE(alone.result) << alone.result.error();
  EXPECT_EQ(alone.result->roles, (std::vector<PhraseRole>{{PhraseRole::Target, 0}}));
  // Across this wide a range the search yields more voicings than the pool takes, so the pool
  // stops at its limit and sets the truncated flag.
  EXPECT_EQ(alone.result->pool_size, kTargetPoolLimit);
  EXPECT_TRUE(alone.result->pool_truncated);

  // A draft with frets stands in as the previous step.
  d.draft = domain::testing::make_shape("G", frets("3 2 0 0 0 3"));
  const auto started = realize(d, false, "C", whole_neck);
  ASSERT_TRUE(started.result) << started.result.error();
  // Both indices are 0 without a clash: the draft is not a step of the progression, and the target
  // would become its first step.
  EXPECT_EQ(started.result->roles,
            (std::vector<PhraseRole>{{PhraseRole::Draft, 0}, {PhraseRole::Target, 0}}));
}

TEST(RecommendRealization, CancelledProbe) {
  const Document d = around(step("Am", "x 0 2 2 1 0"));
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(realize(d, true, "Dm", open_position(), fret::CancelProbe::flag(cancelled)).result.error(),
            "Recommendation search cancelled");

  // A cancel that arrives while the bounded search runs: nothing partial.
  for (const int after : {1, 2, 3}) {
    int asked = 0;
    // The probe answers no `after` times and yes from then on, so with after = 3 the fourth
    // question cancels. The realization must ask at least that often, or this case would finish
    // uncancelled.
    const fret::CancelProbe late([&] { return ++asked > after; });
    const auto r = realize(d, true, "Dm", SearchOptions{}, late);
    ASSERT_FALSE(r.result) << after;
    EXPECT_EQ(r.result.error(), "Recommendation search cancelled") << after;
  }
}

TEST(RecommendRealization, PoolDealsOverTheNeckWithoutRepeats) {
  const Document d;
  std::vector<search::Candidate> candidates;
  // Twenty candidates low on the neck and thirty-nine high up, the first a repeat of the kept frets.
  search::Candidate kept;
  kept.frets = frets("x 3 2 0 1 0");
  candidates.push_back(kept);
  for (std::uint8_t f = 1; f <= 19; ++f) {
    search::Candidate c;
    c.frets = frets("x x x x x x");
    // The fret on the last string tells these candidates apart, and the order check below reads it
    // back.
    c.frets[5] = fret::StringFret::at(f);
    c.frets[4] = fret::StringFret::open();
    candidates.push_back(c);
  }
  const auto few = sample_target_candidates(d, frets("x 3 2 0 1 0"), candidates);
  ASSERT_TRUE(few) << few.error();
  // The kept frets come first and their repeat among the candidates is dropped: 1 kept plus 19
  // others makes 20.
  EXPECT_EQ(few->voicings.size(), 20u);
  EXPECT_EQ(few->voicings[0].frets, frets("x 3 2 0 1 0"));
  EXPECT_FALSE(few->pool_truncated);
  // Round robin over the buckets; the repeat of the kept frets heads bucket 0
  // and is skipped, so the first round starts in bucket 1.
  const std::uint8_t order[] = {4, 8, 12, 16, 1, 5};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    // The offset of one skips the kept frets at position 0.
    EXPECT_EQ(few->voicings[i + 1].frets[5], fret::StringFret::at(order[i])) << i;
  }

  // Adds 24 * 2 = 48 distinct candidates to the 20 already there. The resulting 68 are more than
  // the pool takes.
  for (std::uint8_t f = 1; f <= 24; ++f) {
    for (std::uint8_t g : {std::uint8_t{1}, std::uint8_t{2}}) {
      search::Candidate c;
      c.frets = frets("x x x x x x");
      c.frets[5] = fret::StringFret::at(f);
      c.frets[3] = fret::StringFret::at(g);
      candidates.push_back(c);
    }
  }
  const auto many = sample_target_candidates(d, std::nullopt, candidates);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->voicings.size(), kTargetPoolLimit);
  EXPECT_TRUE(many->pool_truncated);

  // Having no candidates is not an error at this level: the result is an empty pool that does not
  // count as truncated.
  const auto none = sample_target_candidates(d, std::nullopt, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->voicings.empty());
  EXPECT_FALSE(none->pool_truncated);
}

TEST(RecommendRealization, NeighbourWithoutFretsAddsNothing) {
  const Document d;
  SmallPhrase phrase;
  // A neighbour without frets is accepted but adds no pool, so the phrase simply has one member
  // fewer.
  ASSERT_TRUE(push_neighbour(phrase, domain::testing::make_shape("C", std::nullopt), {PhraseRole::Previous, 0}, d));
  EXPECT_TRUE(phrase.pools.empty());
  ASSERT_TRUE(push_neighbour(phrase, domain::testing::make_shape("C", frets("x 3 2 0 1 0")),
                             {PhraseRole::Previous, 0}, d));
  ASSERT_EQ(phrase.pools.size(), 1u);
  // A neighbour's shape is not up for change: its pool holds a single voicing, and the lock names
  // index 0.
  EXPECT_EQ(phrase.pools[0].locked, std::optional<std::size_t>(0));
  EXPECT_EQ(phrase.pools[0].voicings.size(), 1u);
  const auto bad = push_neighbour(phrase, domain::testing::make_shape("C", frets("x 3 2 0 25 0")),
                                  {PhraseRole::Next, 1}, d);
  EXPECT_EQ(bad.error(), "A fret exceeds the instrument range");
  // The refused neighbour leaves the phrase as it was, with the one pool added before.
  EXPECT_EQ(phrase.pools.size(), 1u);
}

} // namespace
} // namespace engine::recommendations::realization
