/*
 * Checks the search layer under the driver piece by piece: visiting order, edge tables, route
 * solver and cancellation probes. Real chord shapes go through preparation, ordering, table
 * building and solving in that order, since each stage needs earlier results, and the routes are
 * compared with an exhaustive minimum. Crafted skips preparation and feeds the solver hand-written
 * costs, which makes ties and unreachable routes easy to set up. Evaluation counts are checked
 * exactly because the budgets are measured in the same units.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "fret/phrase/layout/ordering.hpp"
#include "fret/phrase/optimizer/driver.hpp"
#include "fret/phrase/plan/common_shapes.hpp"
#include "fret/phrase/search/solver.hpp"
#include "fret/phrase/tables/edges.hpp"
#include "fret/phrase/transition/transition.hpp"
#include "phrase/phrase_fixtures.hpp"

namespace fret {
namespace {

// Serves as the starting value of minimum searches, as a consultation count that is not reached,
// and as the table cost of an unusable transition.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<Voicing> common(std::initializer_list<std::string_view> names) {
  std::vector<Voicing> out;
  for (const auto name : names) {
    const auto found = explanation::find_label(name);
    EXPECT_TRUE(found.has_value()) << name;
    out.push_back(pitch::sounding_pitches(testing::kStandard, found->frets).value());
  }
  return out;
}

// Step voicings of allowed counts 5, 2 and 4.
std::vector<PhraseStep> five_two_four() {
  return {{std::nullopt, common({"C", "Am", "G", "Em", "F"})},
          {std::nullopt, common({"Dm", "D7"})},
          {std::nullopt, common({"G7", "E", "A7", "Bm"})}};
}

// Crafted stages: only the static costs of the profiles and the tables matter.
struct Crafted {
  PreparedPhrase prepared;
  // Tables follow phrase order, not visiting order: table p leads from step p to the next step,
  // with a row for each voicing it leaves and a column for each one it reaches.
  std::vector<EdgeTable> tables;
  PhraseOrder order;
  ArrangementOptions options;

  Crafted(std::vector<std::vector<std::uint64_t>> statics, std::vector<EdgeTable> t, bool looping)
      : tables(std::move(t)) {
    for (const auto& step : statics) {
      auto& profiles = prepared.profiles.emplace_back();
      auto& allowed = prepared.allowed.emplace_back();
      for (const std::uint64_t cost : step) {
        // The size before the push is the index the new profile is about to get, so allowed
        // positions and voicing indices coincide here.
        allowed.push_back(profiles.size());
        profiles.push_back(VoicingProfile{});
        profiles.back().static_cost = cost;
      }
    }
    options.looping = looping;
    // Needs the finished allowed lists, because the start of a loop is picked from their lengths.
    order = ordering::plan_order(statics.size(), prepared.allowed, looping);
  }

  std::expected<Route, PhraseError> solve(const CancelProbe& probe = {}) {
    SolverContext context{tables, prepared, order, options};
    return solver::best_route(context, probe);
  }
};

// Counts its consultations and answers yes from consultation `at` on.
struct CountingProbe {
  std::uint64_t calls = 0;
  std::uint64_t at = kMax;
  CancelProbe probe() {
    // The callback holds this object's address, so the CountingProbe must stay in place and
    // outlive the probe it hands out.
    return CancelProbe([this] { return ++calls >= at; });
  }
};

// Works out the cost of a route straight from profiles and transition costs, without tables, so
// that it can confirm the solver independently. The selection holds voicing indices, not positions
// in the allowed lists.
std::uint64_t total_of(const PreparedPhrase& prepared, const Selection& selection, bool looping,
                       const Weights& w) {
  const std::size_t n = selection.size();
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < n; ++s) total += prepared.profiles[s][selection[s]].static_cost;
  // A loop adds one more round: with three steps, p = 2 gives q = 3 % 3 = 0, the wrap to the first
  // step. Comparing p + 1 avoids subtracting from an unsigned n.
  for (std::size_t p = 0; p + 1 < n + (looping ? 1 : 0); ++p) {
    const std::size_t q = (p + 1) % n;
    total += transition::cost(prepared.profiles[p][selection[p]],
                              prepared.profiles[q][selection[q]], w);
  }
  return total;
}

TEST(PlanOrder, LoopingStartsAtTheFewestAllowedVoicings) {
  const std::vector<std::vector<std::size_t>> allowed{{0, 1, 2, 3, 4}, {0, 1}, {0, 1, 2, 3}};
  // Step 1 has two voicings against five and four, so the loop is entered there and runs through
  // step 2 to step 0. Without looping the order is the phrase itself, whatever the counts.
  EXPECT_EQ(ordering::plan_order(3, allowed, true), (PhraseOrder{{1, 2, 0}, 3, 1}));
  EXPECT_EQ(ordering::plan_order(3, allowed, false), (PhraseOrder{{0, 1, 2}, 2, 0}));
  const std::vector<std::vector<std::size_t>> equal{{0, 1}, {0, 1}, {0, 1}};
  EXPECT_EQ(ordering::plan_order(3, equal, true), (PhraseOrder{{0, 1, 2}, 3, 0}));
  const std::vector<std::vector<std::size_t>> tie_later{{0, 1, 2}, {0}, {0}};
  EXPECT_EQ(ordering::plan_order(3, tie_later, true).start, 1u);
}

TEST(Solver, LoopingFiveTwoFourIsExactAndCountsItsWork) {
  const auto steps = five_two_four();
  ArrangementOptions options;
  options.looping = true;
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  const PhraseOrder order = ordering::plan_order(3, prepared.allowed, true);
  ASSERT_EQ(order.order, (std::vector<std::size_t>{1, 2, 0}));
  ASSERT_TRUE(ordering::check_work(order, prepared.allowed, options).has_value());

  const auto tables = edges::build_edge_table(prepared, order, options, {}).value();
  // The tables hold 5 x 2 + 2 x 4 + 4 x 5 = 38 entries, the last product being the wrap from step
  // 2 to step 0.
  EXPECT_EQ(tables.evaluations, 38u);
  ASSERT_EQ(tables.tables.size(), 3u);
  EXPECT_EQ(tables.tables[0].columns, 2u);
  EXPECT_EQ(tables.tables[1].columns, 4u);
  EXPECT_EQ(tables.tables[2].columns, 5u);
  EXPECT_EQ(tables.tables[2].at(3, 4),
            transition::cost(prepared.profiles[2][3], prepared.profiles[0][4], options.weights));

  SolverContext context{tables.tables, prepared, order, options};
  const Route route = solver::best_route(context, {}).value();
  // From one start voicing at step 1, a solve takes 4 + 4 x 5 relaxations and 5 closings, 29 in
  // all, and there are two start voicings. Starting at step 0 would take 5 x (2 + 8 + 4) = 70.
  EXPECT_EQ(route.path_evaluations, 58u);

  // The exhaustive minimum over all 40 selections, wrap transition included.
  std::uint64_t best = kMax;
  for (std::size_t a = 0; a < 5; ++a)
    for (std::size_t b = 0; b < 2; ++b)
      for (std::size_t c = 0; c < 4; ++c)
        best = std::min(best, total_of(prepared, {a, b, c}, true, options.weights));
  EXPECT_EQ(route.cost, best);
  // Checks the traced selection as well; a right minimum with a wrong trace would pass the line
  // above.
  EXPECT_EQ(total_of(prepared, route.selection, true, options.weights), route.cost);
}

TEST(Solver, NonLoopingRouteMatchesExhaustiveSearch) {
  std::vector<PhraseStep> steps{{std::nullopt, common({"C", "G", "F", "Am"})},
                                {std::nullopt, common({"Em", "E7", "B"})},
                                {2, common({"A", "A7", "D", "Dm7"})},
                                {std::nullopt, common({"Bm", "G7", "Cmaj7"})}};
  const ArrangementOptions options;
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  const PhraseOrder order = ordering::plan_order(4, prepared.allowed, false);
  const auto tables = edges::build_edge_table(prepared, order, options, {}).value();
  EXPECT_EQ(tables.evaluations, 4u * 3 + 3 * 1 + 1 * 3);
  EXPECT_EQ(tables.tables[1].columns, 1u); // the locked step
  EXPECT_EQ(tables.tables[2].costs.size(), 3u);
  SolverContext context{tables.tables, prepared, order, options};
  const Route route = solver::best_route(context, {}).value();
  // Without a loop there is one solve, and it uses each table entry once: 12 + 3 + 3 = 18.
  EXPECT_EQ(route.path_evaluations, tables.evaluations);
  // The locked step has a single allowed position, 0, and the route has to translate it back to
  // voicing index 2.
  EXPECT_EQ(route.selection[2], 2u);

  std::uint64_t best = kMax;
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t d = 0; d < 3; ++d)
        best = std::min(best, total_of(prepared, {a, b, 2, d}, false, options.weights));
  EXPECT_EQ(route.cost, best);
  EXPECT_EQ(total_of(prepared, route.selection, false, options.weights), route.cost);
}

TEST(Solver, TwoStepTieTakesLowestLastPositionThenLowestFirst) {
  // Going from voicing 0 to 1 and from 1 to 0 both cost 1. The last step settles the tie first by
  // taking position 0, which is reached from position 1.
  Crafted crafted({{0, 0}, {0, 0}}, {EdgeTable{{5, 1, 1, 5}, 2}}, false);
  const Route route = crafted.solve().value();
  EXPECT_EQ(route.selection, (Selection{1, 0}));
  EXPECT_EQ(route.cost, 1u);
  EXPECT_EQ(route.path_evaluations, 4u);
}

TEST(Solver, LoopingTieKeepsTheEarlierStartChoice) {
  // Staying on voicing 0 or on voicing 1 throughout costs 0, and mixing them costs 18. An equal
  // cost from the second start choice must not replace the first.
  Crafted crafted({{0, 0}, {0, 0}}, {EdgeTable{{0, 9, 9, 0}, 2}, EdgeTable{{0, 9, 9, 0}, 2}},
                  true);
  const Route route = crafted.solve().value();
  EXPECT_EQ(route.selection, (Selection{0, 0}));
  EXPECT_EQ(route.cost, 0u);
  // Per solve: 2 relaxations from the single start choice, 2 closings.
  EXPECT_EQ(route.path_evaluations, 8u);
}

TEST(Solver, LoopingCountsTheStartStaticCostOnce) {
  // Start choice 1 is dearer on its own but closes cheaply.
  Crafted crafted({{1, 3}, {2}}, {EdgeTable{{4, 1}, 1}, EdgeTable{{10, 0}, 2}}, true);
  // The loop starts at step 1, which has one voicing. Selection 0, 0 costs 1 + 2 + 4 + 10 = 17 and
  // selection 1, 0 costs 6; adding the static cost of step 1 again at the closing would give 8.
  const Route route = crafted.solve().value();
  EXPECT_EQ(route.selection, (Selection{1, 0}));
  EXPECT_EQ(route.cost, 3u + 2 + 1 + 0);
}

TEST(Solver, EmptyLoopingStartHasNoRoute) {
  Crafted crafted({{0, 0}, {}, {0}}, {EdgeTable{{}, 0}, EdgeTable{{}, 1}, EdgeTable{{0, 0}, 2}},
                  true);
  // Step 1 has no voicings and thus the fewest, so it becomes the start. No start choice means no
  // solve, and the result is an error, not a route of cost zero.
  ASSERT_EQ(crafted.order.start, 1u);
  const auto route = crafted.solve();
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(display_text(route.error()),
            "No route satisfies the supplied physical transition constraints");
}

TEST(Solver, UnreachableClosingHasNoRoute) {
  // The one way back to the start costs kMax, which stands for unreachable and not for a very
  // large but usable cost.
  Crafted crafted({{0}, {0}}, {EdgeTable{{0}, 1}, EdgeTable{{kMax}, 1}}, true);
  const auto route = crafted.solve();
  ASSERT_FALSE(route.has_value());
  EXPECT_TRUE(route.error().is<PhraseError::NoRoute>());
}

TEST(Solver, PathBudgetIsAGuard) {
  const auto steps = five_two_four();
  ArrangementOptions options;
  options.looping = true;
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  const PhraseOrder order = ordering::plan_order(3, prepared.allowed, true);
  const auto tables = edges::build_edge_table(prepared, order, options, {}).value();

  // The tables are already built, so only the solver sees the lowered limit. It stops when a 58th
  // evaluation would be needed and reports BudgetReached, unlike check_work, which refuses up
  // front with BudgetExceeded.
  options.path_search_budget = 57;
  SolverContext short_context{tables.tables, prepared, order, options};
  const auto route = solver::best_route(short_context, {});
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error(), PhraseError(PhraseError::BudgetReached{ArrangementBudget::PathSearch, 57, 57}));

  options.path_search_budget = 58;
  SolverContext exact_context{tables.tables, prepared, order, options};
  EXPECT_TRUE(solver::best_route(exact_context, {}).has_value());
}

TEST(EdgeTables, BudgetOneBelowTheEntriesIsReached) {
  const auto steps = five_two_four();
  ArrangementOptions options;
  options.looping = true;
  // One short of the 38 entries, so the build ends in an error in place of partial tables.
  options.candidate_edge_budget = 37;
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  const PhraseOrder order = ordering::plan_order(3, prepared.allowed, true);
  const auto tables = edges::build_edge_table(prepared, order, options, {});
  ASSERT_FALSE(tables.has_value());
  EXPECT_EQ(display_text(tables.error()),
            "Phrase arrangement reached the CandidateEdges budget (37/37); no partial result was "
            "applied");
}

TEST(EdgeTables, ProbeIsConsultedBeforeEveryEntry) {
  const auto steps = five_two_four();
  ArrangementOptions options;
  options.looping = true;
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  const PhraseOrder order = ordering::plan_order(3, prepared.allowed, true);

  CountingProbe first;
  first.at = 1;
  const auto cancelled = edges::build_edge_table(prepared, order, options, first.probe());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(display_text(cancelled.error()), "Phrase arrangement was cancelled");

  CountingProbe never;
  ASSERT_TRUE(edges::build_edge_table(prepared, order, options, never.probe()).has_value());
  EXPECT_EQ(never.calls, 38u);
}

TEST(Solver, ProbeIsConsultedAtEverySolveRelaxationAndClosing) {
  const auto steps = five_two_four();
  ArrangementOptions options;
  options.looping = true;
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  const PhraseOrder order = ordering::plan_order(3, prepared.allowed, true);
  const auto tables = edges::build_edge_table(prepared, order, options, {}).value();

  CountingProbe counter;
  SolverContext context{tables.tables, prepared, order, options};
  ASSERT_TRUE(solver::best_route(context, counter.probe()).has_value());
  EXPECT_EQ(counter.calls, 58u + 2); // every path evaluation and the start of each solve

  // Each solve takes 1 + 29 consultations, so these are the opening of the first solve, its last
  // closing, and the last closing of the second solve.
  for (const std::uint64_t at : {1u, 30u, 60u}) {
    CountingProbe late;
    late.at = at;
    SolverContext again{tables.tables, prepared, order, options};
    const auto route = solver::best_route(again, late.probe());
    ASSERT_FALSE(route.has_value()) << at;
    EXPECT_TRUE(route.error().is<PhraseError::Cancelled>());
  }
}

TEST(CancelProbe, GenerationProbeStaysCancelled) {
  std::atomic<std::uint64_t> current{7};
  // The probe is tied to generation 7. Once consulted while the value is 8, it keeps answering yes
  // even when 7 comes back, so a superseded run cannot resume.
  const CancelProbe probe = CancelProbe::generation(current, 7);
  EXPECT_FALSE(probe.cancelled());
  current = 8;
  EXPECT_TRUE(probe.cancelled());
  current = 7;
  EXPECT_TRUE(probe.cancelled());

  std::atomic<bool> flag{false};
  // A flag probe has no such memory and follows the flag both ways.
  const CancelProbe plain = CancelProbe::flag(flag);
  EXPECT_FALSE(plain.cancelled());
  flag = true;
  EXPECT_TRUE(plain.cancelled());
  flag = false;
  EXPECT_FALSE(plain.cancelled());
  EXPECT_FALSE(CancelProbe{}.cancelled());
}

} // namespace
} // namespace fret
