/*
 * Checks the search that picks one fingering for each step of a chord progression, and the
 * sampling that limits how many fingerings a step may offer. The ArrangePhrase tests build a
 * document with step(), run it through arrange() and compare the proposed document, its cost and
 * the per-step counts with the input. The SampleStepCandidates tests call the sampling directly
 * with made-up candidates from extra(), so that the order of the pool can be predicted.
 */
#include "engine/service/search/arrangement.hpp"

#include <gtest/gtest.h>

#include "engine/service/search/playability.hpp"
#include "search_fixture.hpp"

namespace engine::search {
namespace {

using testing::frets;
using testing::text;

using testing::never;

// Runs the search with a check that never cancels; the cancellation test calls run::arrange_phrase
// itself.
std::expected<PhraseArrangement, std::string> arrange(const domain::Document& document,
                                                      const SearchOptions& options = {}, bool wrap = false) {
  return run::arrange_phrase(document, options, wrap, fret::CancelCheck(never));
}

// Without a shape the step names only a chord, and the search has to find its frets.
domain::Step step(std::string chord, std::optional<std::string_view> shape = std::nullopt) {
  domain::Step s;
  s.shape.chord = std::move(chord);
  if (shape) s.shape.frets = frets(*shape);
  return s;
}

fret::AuthoredFingering c_hand() {
  using F = fret::Finger;
  // One finger per string in the order of x32010: ring on fret 3, middle on fret 2, index on fret
  // 1. Muted and open strings take no finger and are marked Unknown.
  return fret::AuthoredFingering{{F::Unknown, F::Ring, F::Middle, F::Unknown, F::Index, F::Unknown}, {}};
}

TEST(ArrangePhrase, RefusesAnInvalidDocumentAndAnEmptyProgression) {
  domain::Document document;
  const auto empty = arrange(document);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kNoStepsText);
  // The document still has no steps, so getting the tempo error shows that validation comes before
  // the check for an empty progression.
  document.bpm = 10;
  const auto invalid = arrange(document);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid capo or tempo");
}

TEST(ArrangePhrase, ALockedStepNeedsFretsAndKeepsThemWithItsHand) {
  domain::Document document;
  document.steps = {step("C"), step("G")};
  // The index is zero-based but the message counts from one, so step 0 is reported as step 1.
  document.steps[0].intent.keep_shape = true;
  const auto missing = arrange(document);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Locked step 1 still needs a realization");

  document.steps = {step("Am"), step("C", "x32010"), step("G")};
  document.steps[1].shape.authored_fingering = c_hand();
  document.steps[1].intent.keep_shape = true;
  ASSERT_TRUE(document.validate()) << document.validate().error().text;
  const auto result = arrange(document);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->after.steps[1].shape, document.steps[1].shape);
  // A locked step offers its own shape as the only choice.
  EXPECT_EQ(result->candidate_counts[1], 1u);
  EXPECT_EQ(result->before, document);
  EXPECT_FALSE(result->current); // steps 0 and 2 had no frets
  for (std::size_t k : {0u, 2u}) {
    EXPECT_TRUE(result->after.steps[k].shape.frets);
    EXPECT_GT(result->candidate_counts[k], 1u);
    EXPECT_LE(result->candidate_counts[k], kStepPoolLimit);
  }
  EXPECT_EQ(result->proposed.selection.size(), 3u);
}

TEST(ArrangePhrase, AFreeStepWithoutFingeringsKeepsItsShapeOrFails) {
  SearchOptions tight;
  tight.span = 0;
  domain::Document document;
  document.steps = {step("Am", "x02210"), step("C", "x32010")};
  document.steps[1].intent.min_strings = 6; // no six-string C inside a single fret
  ASSERT_TRUE(document.validate());
  const auto kept = arrange(document, tight);
  ASSERT_TRUE(kept) << kept.error();
  // No fingering fits the limits, so the step falls back on the shape it already has and is listed
  // here by its zero-based index.
  EXPECT_EQ(kept->retained_only_steps, std::vector<std::uint64_t>{1});
  EXPECT_EQ(kept->after.steps[1].shape.frets, frets("x32010"));
  ASSERT_TRUE(kept->current);
  // Both steps have frets, so the present arrangement can be rated too. The current shape stands
  // first in its pool, hence index 0 for each step.
  EXPECT_EQ(kept->current->selection, (fret::Selection{0, 0}));

  // Without frets there is nothing to fall back on, and the same limits now make the whole
  // arrangement fail.
  document.steps[1].shape.frets.reset();
  const auto failed = arrange(document, tight);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Step 2: " + std::string(kNoFingeringText));
}

TEST(ArrangePhrase, TiedStringsKeepTheirFrets) {
  domain::Document document;
  document.steps = {step("C", "x32010"), step("Am", "x02210"), step("F", "133211")};
  // A tie lets the note of the step before ring on, so both steps must keep fret 1 on this string
  // although neither is locked.
  document.steps[1].performance[4] = domain::StringAction::Tie; // the B string holds fret 1
  ASSERT_TRUE(document.validate()) << document.validate().error().text;
  const auto result = arrange(document);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->after.steps[0].shape.frets->at(4), fret::StringFret::at(1));
  EXPECT_EQ(result->after.steps[1].shape.frets->at(4), fret::StringFret::at(1));
  ASSERT_TRUE(result->current);
  // The present shapes are among the choices, so the proposal can at worst cost the same.
  EXPECT_LE(result->proposed.total, result->current->total);
  EXPECT_TRUE(result->after.validate());
}

TEST(ArrangePhrase, TheDraftMirrorsTheSelectedStep) {
  domain::Document document;
  document.steps = {step("C", "x32010"), step("G"), step("Am")};
  document.steps[0].shape.authored_fingering = c_hand();
  document.select_step(1);
  const auto result = arrange(document, {}, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->after.draft, result->after.steps[1].shape);
  EXPECT_EQ(result->after.draft_intent, result->after.steps[1].intent);
  EXPECT_TRUE(result->proposed.looping);
  // Changed frets drop the authored hand, unchanged frets keep it.
  const domain::Shape& first = result->after.steps[0].shape;
  // The search is free to keep or change this shape, so the test compares the two conditions
  // instead of expecting one outcome.
  EXPECT_EQ(first.authored_fingering.has_value(), first.frets == frets("x32010"));
}

TEST(ArrangePhrase, CancellationAtAnyPointFails) {
  domain::Document document;
  document.steps = {step("C"), step("G"), step("Am", "x02210")};
  // The first run never cancels and only counts how often the search asks. The later runs search
  // the same document and cancel at a chosen one of those calls.
  std::uint64_t calls = 0;
  auto counting = [&calls] {
    ++calls;
    return false;
  };
  ASSERT_TRUE(run::arrange_phrase(document, {}, false, fret::CancelCheck(counting)));
  const std::uint64_t total = calls;
  // Spreads the probes over the run: with 170 calls the stride is 10 and k takes the 17 values 1,
  // 11, ... 161. Below 34 calls each one is probed.
  for (std::uint64_t k = 1; k <= total; k += std::max<std::uint64_t>(1, total / 17)) {
    std::uint64_t asked = 0;
    auto probe = [&asked, k] { return ++asked >= k; };
    const auto result = run::arrange_phrase(document, {}, false, fret::CancelCheck(probe));
    ASSERT_FALSE(result) << k;
    // The wording depends on the stage that notices the cancellation, so either text is accepted.
    EXPECT_TRUE(result.error() == kArrangementCancelledText || result.error() == "Phrase arrangement was cancelled")
        << result.error();
  }
}

// Builds a shape on strings 1 to 3 whose lowest fret is the given one. For example extra(5, 1)
// gives frets 5, 6, 6 and extra(2, 2) gives 2, 3, 4; variant 0 mutes the third of them, so
// variants 0 to 3 differ.
Candidate extra(std::uint8_t lowest, std::uint8_t variant) {
  Candidate c;
  c.frets = fret::Frets{fret::StringFret::mute(), fret::StringFret::at(lowest),
                        fret::StringFret::at(static_cast<std::uint8_t>(lowest + 1)),
                        variant == 0 ? fret::StringFret::mute() : fret::StringFret::at(static_cast<std::uint8_t>(lowest + variant)),
                        fret::StringFret::mute(), fret::StringFret::mute()};
  if (lowest == 0) c.frets[1] = fret::StringFret::open();
  return c;
}

TEST(SampleStepCandidates, DealsRoundRobinFromNeckBucketsAfterTheCurrentShape) {
  domain::Document document;
  const domain::Shape shape{std::string("C"), frets("x32010"), std::nullopt};
  Candidate current;
  current.frets = frets("x32010");
  // The current shape also appears among the extras and must not be listed twice. The others fall
  // into four neck regions by lowest fret: 1 and 2, then 5, then 13 to 15, then 22. Taking one
  // from each per round gives 1, 5, 13, 22, then 2, 14, then 15.
  const std::vector<Candidate> extras{extra(1, 1), extra(2, 2), current, extra(5, 1), extra(13, 1),
                                      extra(14, 2), extra(15, 3), extra(22, 1)};
  const auto pool = run::sample_step_candidates(document, shape, extras);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_TRUE(pool->has_current);
  std::vector<std::string> order;
  for (const StepVoicing& v : pool->voicings) order.push_back(text(v.frets));
  const std::vector<std::string> expected{"x32010",        text(extra(1, 1).frets),  text(extra(5, 1).frets),
                                          text(extra(13, 1).frets), text(extra(22, 1).frets), text(extra(2, 2).frets),
                                          text(extra(14, 2).frets), text(extra(15, 3).frets)};
  EXPECT_EQ(order, expected);
  // The open A string is note 45, so fret 3 gives 48.
  EXPECT_EQ(pool->voicings[0].pitches[1], std::optional<std::uint8_t>(48));
}

TEST(SampleStepCandidates, StopsAtFortyEightAndReportsPitchFailures) {
  domain::Document document;
  std::vector<Candidate> extras;
  for (std::uint8_t fret = 1; fret <= 20; ++fret) {
    // Twenty frets with four variants make 80 different candidates, more than the pool may hold.
    for (std::uint8_t variant = 0; variant < 4; ++variant) extras.push_back(extra(fret, variant));
  }
  const auto pool = run::sample_step_candidates(document, domain::Shape{std::string("C"), std::nullopt, std::nullopt}, extras);
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->has_current);
  EXPECT_EQ(pool->voicings.size(), kStepPoolLimit);

  Candidate bad;
  // Fret 25 lies beyond the range, so working out its pitch fails and the error ends the sampling
  // instead of the candidate being skipped.
  bad.frets = frets("x 25 x x x x");
  const auto failed = run::sample_step_candidates(document, domain::Shape{}, {bad});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "A fret exceeds the instrument range");
}

} // namespace
} // namespace engine::search
