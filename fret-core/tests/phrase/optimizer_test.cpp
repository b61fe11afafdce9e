/*
 * Checks phrase planning from the outside: progression steps go in, and a finished plan or a
 * worded refusal comes out. Small builders turn fret strings into steps, and the error text
 * helpers reduce a result to one string so that whole refusals can be compared. The tests cover
 * request limits, then the work implied by the allowed voicings, then plans with their costs and
 * counters. Scoring a given selection serves as a second opinion on the optimizer's totals.
 * Indices in the code count from zero, while the messages count steps and voicings from one.
 */
#include <gtest/gtest.h>

#include "fret/phrase/layout/ordering.hpp"
#include "fret/phrase/optimizer/driver.hpp"
#include "fret/phrase/plan/common_shapes.hpp"
#include "phrase/phrase_fixtures.hpp"

namespace fret {
namespace {

using testing::shape;

PhraseStep step_of(std::initializer_list<std::string_view> shapes,
                   std::optional<std::size_t> locked = std::nullopt) {
  PhraseStep step;
  step.locked = locked;
  for (const auto s : shapes) step.voicings.push_back(shape(s));
  return step;
}

// The steps are identical copies of one step filled with a single shape, because the tests that
// use them depend on counts alone. Zero voicings give steps that exist but offer nothing to
// choose.
std::vector<PhraseStep> repeated_steps(std::size_t steps, std::size_t voicings) {
  PhraseStep step;
  step.voicings.assign(voicings, shape("x 3 2 0 1 0"));
  return std::vector<PhraseStep>(steps, step);
}

// Success becomes "ok", so one table of expected texts can hold accepted and refused requests side
// by side.
std::string error_text(const std::expected<void, PhraseError>& r) {
  return r ? std::string("ok") : display_text(r.error());
}
std::string error_text(const std::expected<PhrasePlan, PhraseError>& r) {
  return r ? std::string("ok") : display_text(r.error());
}

// Several rows break two rules at once, so the expected text shows which check comes first: phrase
// length, then option bounds, then the steps themselves.
TEST(CheckBudgets, RequestChecksInOrder) {
  ArrangementOptions defaults;
  ArrangementOptions wide_edges;
  wide_edges.candidate_edge_budget = 4'194'305;
  ArrangementOptions max_edges;
  max_edges.candidate_edge_budget = 4'194'304;
  max_edges.path_search_budget = 64'000'000;
  ArrangementOptions wide_paths;
  wide_paths.path_search_budget = 64'000'001;

  std::vector<PhraseStep> third_empty = repeated_steps(4, 2);
  third_empty[2].voicings.clear();
  third_empty[3].voicings.clear();
  // A crowded step stands before an empty one. Reporting the 300 voicings shows that steps are
  // checked in phrase order, not in one pass for empty steps and another for crowded ones.
  std::vector<PhraseStep> first_crowded = repeated_steps(2, 2);
  first_crowded[0].voicings.assign(300, shape("x 3 2 0 1 0"));
  first_crowded[1].voicings.clear();
  std::vector<PhraseStep> missing_lock = repeated_steps(2, 5);
  // Index 5 is one past the end of five voicings and is reported as voicing 6. Index 4 below is
  // the last valid lock.
  missing_lock[1].locked = 5;
  std::vector<PhraseStep> good_lock = repeated_steps(2, 5);
  good_lock[1].locked = 4;

  struct Case {
    std::vector<PhraseStep> steps;
    ArrangementOptions options;
    std::size_t limit;
    std::string text;
  };
  const std::vector<Case> cases{
      {{}, wide_edges, 64, "Add a progression step before arranging"},
      {repeated_steps(65, 1), wide_edges, 64, "A phrase has 65 steps; the limit is 64"},
      {repeated_steps(10, 1), defaults, 8, "A constrained phrase has 10 steps; the limit is 8"},
      {repeated_steps(8, 1), defaults, 8, "ok"},
      {repeated_steps(1, 0), wide_edges, 64, "Arrangement budgets exceed their supported bounds"},
      {repeated_steps(1, 1), max_edges, 64, "ok"},
      {repeated_steps(1, 1), wide_paths, 64, "Arrangement budgets exceed their supported bounds"},
      {third_empty, defaults, 64, "Step 3 has no eligible voicings"},
      {first_crowded, defaults, 64, "Step 1 has 300 voicings; the limit is 256"},
      {repeated_steps(1, 256), defaults, 64, "ok"},
      {missing_lock, defaults, 64, "The locked voicing 6 does not exist at step 2"},
      {good_lock, defaults, 64, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(driver::check_budgets(c.steps, c.options, c.limit)), c.text) << c.text;
  }
}

TEST(CheckWork, EdgeWorkOfManyLargeSteps) {
  const ArrangementOptions straight;
  ArrangementOptions looping;
  looping.looping = true;
  auto work = [](std::size_t steps, const ArrangementOptions& options) {
    // The 256 entries in each list are all zero, since only the list lengths enter the expected
    // figures. One transition between two such steps takes 256 x 256 = 65,536 evaluations.
    const std::vector<std::vector<std::size_t>> allowed(steps, std::vector<std::size_t>(256));
    return ordering::check_work(ordering::plan_order(steps, allowed, options.looping), allowed,
                                options);
  };
  EXPECT_EQ(error_text(work(30, straight)), "ok"); // 1,900,544
  EXPECT_EQ(error_text(work(31, straight)), "ok"); // 1,966,080
  // A loop adds the transition from the last step back to the first, so 31 steps need 31 x 65,536
  // evaluations instead of 30 x 65,536, which crosses the default limit.
  EXPECT_EQ(error_text(work(31, looping)),
            "This phrase requires 2031616 CandidateEdges evaluations; the configured limit is "
            "2000000. No candidate set was silently reduced");

  // Path work of a looping run: 256 solves of 29 x 65,536 + 2 x 256 each.
  ArrangementOptions roomy = looping;
  // The edge limit is raised so that 2,031,616 edge evaluations pass and the path check is the one
  // that refuses.
  roomy.candidate_edge_budget = kMaxCandidateEdgeBudget;
  roomy.path_search_budget = kMaxPathSearchBudget;
  const auto paths = work(31, roomy);
  ASSERT_FALSE(paths.has_value());
  // With the start voicing fixed, the first transition and the closing one take 256 evaluations
  // each, and the 29 between them take 65,536 each. That is 1,901,056 for a solve and 486,670,336
  // for all 256 start choices.
  EXPECT_EQ(paths.error(), PhraseError(PhraseError::BudgetExceeded{
                               ArrangementBudget::PathSearch, 256ull * (29 * 65'536 + 512),
                               kMaxPathSearchBudget}));
}

TEST(CheckWork, LockedStepsCountOneAllowedVoicing) {
  std::vector<PhraseStep> steps = repeated_steps(31, 256);
  // Steps 0, 2 and so on up to 30 are locked. The loop then needs 30 x 256 + 1 = 7,681 edge
  // evaluations, the single one being from locked step 30 to locked step 0.
  for (std::size_t s = 0; s < steps.size(); s += 2) steps[s].locked = 3;
  ArrangementOptions looping;
  looping.looping = true;
  const auto prepared = driver::prepare_steps(steps, looping, {}).value();
  EXPECT_EQ(prepared.allowed[0], (std::vector<std::size_t>{3}));
  EXPECT_EQ(prepared.allowed[1].size(), 256u);
  EXPECT_EQ(prepared.profiles[0].size(), 256u); // locked steps are profiled in full
  const PhraseOrder order = ordering::plan_order(31, prepared.allowed, true);
  // Sixteen steps tie at one allowed voicing, and the first of them becomes the start.
  EXPECT_EQ(order.start, 0u);
  EXPECT_TRUE(ordering::check_work(order, prepared.allowed, looping).has_value());
}

TEST(OptimizePhrase, LoopingPhraseOverTheEdgeBudgetIsRefusedBeforeAnyWork) {
  ArrangementOptions looping;
  looping.looping = true;
  const auto plan = driver::optimize_phrase(repeated_steps(31, 256), looping, {}, 64);
  EXPECT_EQ(error_text(plan),
            "This phrase requires 2031616 CandidateEdges evaluations; the configured limit is "
            "2000000. No candidate set was silently reduced");
}

TEST(OptimizePhrase, CMajorToAMinor) {
  const std::vector<PhraseStep> steps{step_of({"x 3 2 0 1 0"}), step_of({"x 0 2 2 1 0"})};
  const PhrasePlan plan = driver::optimize_phrase(steps, {}, {}, 64).value();
  EXPECT_EQ(plan.selection, (Selection{0, 0}));
  EXPECT_EQ(plan.static_costs, (std::vector<std::uint64_t>{5, 4}));
  ASSERT_EQ(plan.transitions.size(), 1u);
  EXPECT_EQ(plan.transitions[0].from_step, 0u);
  EXPECT_EQ(plan.transitions[0].to_step, 1u);
  EXPECT_EQ(plan.transitions[0].transition.terms.sum(), 34u);
  EXPECT_EQ(plan.total, 5u + 4 + 34);
  EXPECT_EQ(plan.edge_evaluations, 1u);
  EXPECT_EQ(plan.path_evaluations, 1u);
  EXPECT_FALSE(plan.looping);
  EXPECT_EQ(plan.summaries[0], (StepSummary{3, 1, false, 3, 2}));
}

TEST(OptimizePhrase, PlanTotalIsTheRouteCostAndScoringAgrees) {
  const std::vector<PhraseStep> steps{
      step_of({"x 3 2 0 1 0", "8 10 10 9 8 8", "x 3 5 5 5 3"}),
      step_of({"x 0 2 2 1 0", "5 7 7 5 5 5", "x 12 14 14 13 12"}),
      step_of({"1 3 3 2 1 1", "x 8 10 10 10 8", "x x 3 2 1 1"}, 1),
      step_of({"3 2 0 0 0 3", "3 5 5 4 3 3", "x 10 12 12 12 10"}),
  };
  ArrangementOptions options;
  options.looping = true;
  const PhrasePlan plan = driver::optimize_phrase(steps, options, {}, 64).value();
  EXPECT_EQ(plan.selection[2], 1u);
  ASSERT_EQ(plan.transitions.size(), 4u);
  // Transitions are listed in phrase order and end with the wrap from step 3 to step 0, although
  // the search itself starts at the locked step 2.
  EXPECT_EQ(plan.transitions.back().from_step, 3u);
  EXPECT_EQ(plan.transitions.back().to_step, 0u);
  EXPECT_TRUE(plan.looping);
  // Table sizes in phrase order, with the locked step counting as one voicing: 9 + 3 + 3 + 9 = 24.
  EXPECT_EQ(plan.edge_evaluations, 3u * 3 + 3 * 1 + 1 * 3 + 3 * 3);
  // Start at the locked step: one solve of 3 + 9 + 9 + 3 evaluations.
  EXPECT_EQ(plan.path_evaluations, 24u);

  std::uint64_t recomputed = 0;
  for (const auto c : plan.static_costs) recomputed += c;
  for (const auto& t : plan.transitions) recomputed += t.transition.terms.sum();
  EXPECT_EQ(plan.total, recomputed);

  // Every other selection costs at least as much.
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t d = 0; d < 3; ++d) {
        // Step 2 stays at its locked index, because scoring rejects another choice there. The 27
        // selections include the plan's own, which meets the bound with equality.
        const auto other = scoring::score_plan(steps, {a, b, 1, d}, options).value();
        EXPECT_GE(other.total, plan.total);
      }

  PhrasePlan scored = scoring::score_plan(steps, plan.selection, options).value();
  // Scoring reports no edge or path evaluations. The plan's counters are copied in below so that
  // everything else can be compared with a single equality.
  EXPECT_EQ(scored.edge_evaluations, 0u);
  EXPECT_EQ(scored.path_evaluations, 0u);
  scored.edge_evaluations = plan.edge_evaluations;
  scored.path_evaluations = plan.path_evaluations;
  EXPECT_EQ(scored, plan);
}

TEST(OptimizePhrase, OneStepTakesTheCheapestVoicingWithoutTables) {
  // Static costs 5 (C), 4 (Am) and 2 (A: a barre at fret 2, one finger, span 0).
  const std::vector<PhraseStep> steps{step_of({"x 3 2 0 1 0", "x 0 2 2 1 0", "x 0 2 2 2 0"})};
  const PhrasePlan plan = driver::optimize_phrase(steps, {}, {}, 64).value();
  EXPECT_EQ(plan.static_costs, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(plan.selection, (Selection{2}));
  EXPECT_TRUE(plan.transitions.empty());
  EXPECT_EQ(plan.edge_evaluations, 0u);
  EXPECT_EQ(plan.path_evaluations, 0u);

  ArrangementOptions looping;
  looping.looping = true;
  const std::vector<PhraseStep> tied{step_of({"x 0 2 2 1 0", "x x 0 2 3 1"})};
  const PhrasePlan self = driver::optimize_phrase(tied, looping, {}, 64).value();
  EXPECT_EQ(self.selection, (Selection{0})); // equal static cost 4: the first wins
  // A looping phrase of one step still gets its wrap transition, from the step to itself. The
  // voicing does not change, so this costs 0 and the total stays at the static 4.
  ASSERT_EQ(self.transitions.size(), 1u);
  EXPECT_EQ(self.transitions[0].from_step, 0u);
  EXPECT_EQ(self.transitions[0].to_step, 0u);
  EXPECT_EQ(self.transitions[0].transition.terms.sum(), 0u);
  EXPECT_EQ(self.total, 4u);

  std::vector<PhraseStep> locked = steps;
  // A lock on index 0 is an engaged optional and must not be taken for no lock. Voicing 0 costs 5
  // against 2 for the cheapest, so only the lock can explain the result.
  locked[0].locked = 0;
  EXPECT_EQ(driver::optimize_phrase(locked, {}, {}, 64).value().selection, (Selection{0}));
}

TEST(OptimizePhrase, CancellationEndsWithoutAPlan) {
  const std::vector<PhraseStep> steps{step_of({"x 3 2 0 1 0", "x 0 2 2 1 0"}),
                                      step_of({"x 0 2 2 1 0"})};
  std::uint64_t calls = 0;
  // Yes from the start, from the first voicing profile, and from the last
  // traced transition of the plan (1 + 3 profiles + 2 entries + 1 solve + 2
  // relaxations + 1 trace).
  for (const std::uint64_t at : {1u, 2u, 5u, 10u}) {
    // The callback counts through a reference, so the counter has to be reset for each run.
    calls = 0;
    const CancelProbe probe([&] { return ++calls >= at; });
    const auto plan = driver::optimize_phrase(steps, {}, probe, 64);
    EXPECT_EQ(error_text(plan), "Phrase arrangement was cancelled") << at;
    // The count ends at the consultation that said yes, so the callback is not run again once the
    // plan is cancelled.
    EXPECT_EQ(calls, at);
  }
  calls = 0;
  const CancelProbe counting([&] { return ++calls > 1000; });
  EXPECT_TRUE(driver::optimize_phrase(steps, {}, counting, 64).has_value());
  EXPECT_EQ(calls, 10u);
}

TEST(OptimizePhrase, InvalidCandidateNamesStepAndVoicing) {
  std::vector<PhraseStep> steps{step_of({"x 3 2 0 1 0"}), step_of({"x 0 2 2 1 0"})};
  steps[0].voicings[0].pitches[1].reset(); // a fretted string with no pitch
  const std::string text =
      "Step 1, voicing 1: String frets and sounding pitches disagree or exceed their range";
  EXPECT_EQ(error_text(driver::optimize_phrase(steps, {}, {}, 64)), text);
  EXPECT_EQ(error_text(scoring::score_plan(steps, {0, 0}, {})), text);
}

TEST(ScorePlan, SelectionChecks) {
  // The last step has five voicings and is locked to index 2. Index 4 therefore exists there but
  // breaks the lock, while index 1 does not exist at step 2; both cases share one message.
  std::vector<PhraseStep> steps{step_of({"x 3 2 0 1 0"}), step_of({"x 0 2 2 1 0"}),
                                step_of({"x 3 2 0 1 0", "x 0 2 2 1 0", "x 0 2 2 2 0", "x x 0 2 3 1",
                                         "0 2 2 0 0 0"},
                                        2)};
  EXPECT_EQ(error_text(scoring::score_plan(steps, {0, 0}, {})),
            "A selection needs 3 steps, received 2");
  EXPECT_EQ(error_text(scoring::score_plan(steps, {0, 0, 4}, {})),
            "Voicing 5 is unavailable or conflicts with the locked choice at step 3");
  EXPECT_EQ(error_text(scoring::score_plan(steps, {0, 1, 2}, {})),
            "Voicing 2 is unavailable or conflicts with the locked choice at step 2");
  EXPECT_EQ(error_text(scoring::score_plan({}, {}, {})), "Add a progression step before arranging");
  EXPECT_EQ(error_text(scoring::score_plan(steps, {0, 0, 2}, {})), "ok");
}

TEST(CommonShapes, FindLabelIgnoresAsciiCaseAndResumes) {
  const auto am = explanation::find_label("am");
  ASSERT_TRUE(am.has_value());
  EXPECT_EQ(am->name, "Am");
  EXPECT_EQ(am->frets, testing::frets_of("x 0 2 2 1 0"));
  EXPECT_EQ(explanation::find_label("AM"), am);
  EXPECT_EQ(explanation::find_label("CMAJ7")->frets, testing::frets_of("x 3 2 0 0 0"));
  EXPECT_FALSE(explanation::find_label("A m").has_value());
  EXPECT_FALSE(explanation::find_label("").has_value());

  // This overload takes the span by reference and moves it past the match, so a caller can
  // continue from there. After Am, 16 shapes remain, with A next.
  std::span<const CommonShape> rest = explanation::common_shapes();
  EXPECT_EQ(explanation::find_label(rest, "am"), am);
  EXPECT_EQ(rest.size(), 16u);
  EXPECT_EQ(rest.front().name, "A");
  // No second Am follows, and the failed search uses up the span instead of leaving it where it
  // was.
  EXPECT_FALSE(explanation::find_label(rest, "am").has_value());
  EXPECT_TRUE(rest.empty());

  const auto table = explanation::common_shapes();
  EXPECT_EQ(table.front().name, "C");
  EXPECT_EQ(table.back().name, "C7");
  EXPECT_EQ(table.back().frets, testing::frets_of("x 3 2 3 1 0"));
  // Each shape in the table must yield valid pitches in E standard; the solver tests build their
  // voicings from these labels.
  for (const CommonShape& s : table) {
    EXPECT_TRUE(pitch::sounding_pitches(testing::kStandard, s.frets).has_value()) << s.name;
  }
}

} // namespace
} // namespace fret
