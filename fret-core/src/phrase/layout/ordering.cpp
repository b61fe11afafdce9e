/*
 * Decides where the search through a phrase starts and whether its work fits the budgets.
 * plan_order fixes the step order and the number of transitions, and check_work then estimates the
 * evaluations from the choices per step, before any are made.
 */
#include "fret/phrase/layout/ordering.hpp"

#include <limits>

#include "base/invariant.hpp"

namespace fret::ordering {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Overflow becomes the maximum instead of wrapping to a small number that would slip under a
// budget.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

} // namespace

PhraseOrder plan_order(std::size_t steps, const std::vector<std::vector<std::size_t>>& allowed,
                       bool looping) {
  PhraseOrder o;
  if (looping) {
    o.transitions = steps;
    // A loop can start anywhere, so it starts at the step with the fewest choices, which is the
    // multiplier in check_work. Ties keep the earliest step.
    for (std::size_t s = 1; s < steps; ++s) {
      if (allowed[s].size() < allowed[o.start].size()) o.start = s;
    }
  } else {
    o.transitions = steps == 0 ? 0 : steps - 1;
  }
  o.order.reserve(steps);
  // Four steps starting at 2 give the order 2, 3, 0, 1.
  for (std::size_t i = 0; i < steps; ++i) o.order.push_back((o.start + i) % steps);
  return o;
}

std::expected<void, PhraseError> check_work(const PhraseOrder& order,
                                            const std::vector<std::vector<std::size_t>>& allowed,
                                            const ArrangementOptions& options) {
  const std::size_t n = order.order.size();
  if (n < 2) base::invariant_failure("the work check of a phrase needs at least two steps");
  auto a = [&](std::size_t step) -> std::uint64_t { return allowed[step].size(); };

  std::uint64_t edges = 0;
  for (std::size_t t = 0; t < order.transitions; ++t) {
    // The modulo closes a loop from the last step to the first. Sizes 3, 2 and 4 give 6 + 8 = 14
    // edges, or 26 when looping.
    edges = sat_add(edges, sat_mul(a(t), a((t + 1) % n)));
  }
  if (edges > options.candidate_edge_budget) {
    return std::unexpected(PhraseError::BudgetExceeded{ArrangementBudget::CandidateEdges, edges,
                                                       options.candidate_edge_budget});
  }

  std::uint64_t paths = edges;
  if (options.looping) {
    const auto& o = order.order;
    // A loop is charged once per choice at the start step. Sizes 3, 2 and 4 start at step 1: the
    // inner edges are 4 * 3 = 12, the links to the start add 4 and 3, and two solves make 38.
    std::uint64_t per_solve = 0;
    for (std::size_t k = 2; k < n; ++k) per_solve = sat_add(per_solve, sat_mul(a(o[k - 1]), a(o[k])));
    per_solve = sat_add(per_solve, a(o[1]));
    per_solve = sat_add(per_solve, a(o[n - 1]));
    paths = sat_mul(a(order.start), per_solve);
  }
  if (paths > options.path_search_budget) {
    return std::unexpected(PhraseError::BudgetExceeded{ArrangementBudget::PathSearch, paths,
                                                       options.path_search_budget});
  }
  return {};
}

} // namespace fret::ordering
