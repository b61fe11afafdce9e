/*
 * Finds the cheapest route through the phrase, one voicing per step, by dynamic programming over
 * layers. A layer holds the lowest cost of reaching each allowed candidate of one step, and back
 * lists remember which predecessor gave that cost. A looping phrase is solved once for each start
 * candidate, since the closing edge must return to the candidate the route began with. All of
 * these runs share the context's evaluation counter, so the path budget limits the whole search
 * and not a single run.
 */
#include "fret/phrase/search/solver.hpp"

#include "fret/phrase/alignment/alignment.hpp"

namespace fret {

namespace {

// The budget is compared before the counter moves, so a budget of 3 admits three evaluations and
// refuses the fourth, and a budget of 0 refuses the first. Cancellation is tested first and wins
// when both apply.
std::expected<void, PhraseError> count_path_evaluation(SolverContext& context,
                                                       const CancelProbe& probe) {
  if (probe.cancelled()) return std::unexpected(PhraseError::Cancelled{});
  const std::uint64_t budget = context.options.path_search_budget;
  if (context.path_evaluations == budget) {
    return std::unexpected(PhraseError::BudgetReached{ArrangementBudget::PathSearch, budget, budget});
  }
  ++context.path_evaluations;
  return {};
}

} // namespace

namespace advance {

// Computes the layer for the k-th visited step from the layer of the one before, so k must be at
// least 1. Positions in both layers index the allowed lists, not the voicings themselves. A
// candidate without a usable predecessor stays kUnreachable in both cost and back list.
std::expected<AdvancedLayer, PhraseError> advance_step(SolverContext& context, std::size_t k,
                                                       const Layer& layer,
                                                       const CancelProbe& probe) {
  const std::size_t prev = context.order.order[k - 1];
  const std::size_t cur = context.order.order[k];
  // The table belongs to the step the edge leaves from, with its rows matching layer and its
  // columns matching allowed. The visiting order must therefore follow the phrase from each step
  // to its successor.
  const EdgeTable& table = context.tables[prev];
  const auto& allowed = context.prepared.allowed[cur];
  const auto& profiles = context.prepared.profiles[cur];

  AdvancedLayer out;
  out.layer.assign(allowed.size(), kUnreachable);
  out.back.assign(allowed.size(), kUnreachable);
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    const std::uint64_t own = profiles[allowed[i]].static_cost;
    std::uint64_t best = kUnreachable;
    std::size_t from = static_cast<std::size_t>(kUnreachable);
    for (std::size_t j = 0; j < layer.size(); ++j) {
      // Skipping unreachable entries before the count keeps them from using up budget, and before
      // the sum keeps the sentinel out of the arithmetic.
      if (layer[j] == kUnreachable) continue;
      if (auto counted = count_path_evaluation(context, probe); !counted) {
        return std::unexpected(counted.error());
      }
      const std::uint64_t e = table.at(j, i);
      if (e == kUnreachable) continue;
      // With 5 to reach j, 3 for the edge and 2 for the candidate itself, the new cost is 10.
      const std::uint64_t candidate = layer[j] + e + own;
      // The strict comparison keeps the lowest j when costs tie, which makes the result
      // repeatable.
      if (candidate < best) {
        best = candidate;
        from = j;
      }
    }
    out.layer[i] = best;
    out.back[i] = from;
  }
  return out;
}

// Picks the end position of the route. Without looping that is the cheapest entry of the last
// layer, and c plays no part. With looping the edge from the last step back to start candidate c
// is added first, so a dearer layer entry can still win: 10 + 1 beats 8 + 4.
std::expected<ClosedLoop, PhraseError> close_loop(SolverContext& context, std::size_t c,
                                                  const Layer& layer, const CancelProbe& probe) {
  ClosedLoop best;
  if (!context.options.looping) {
    for (std::size_t g = 0; g < layer.size(); ++g) {
      if (layer[g] == kUnreachable) continue;
      if (!best.found || layer[g] < best.total) best = {true, layer[g], g};
    }
    return best;
  }
  const std::size_t last = context.order.order.back();
  const EdgeTable& table = context.tables[last];
  for (std::size_t g = 0; g < layer.size(); ++g) {
    const std::uint64_t h = layer[g];
    if (h == kUnreachable) continue;
    if (auto counted = count_path_evaluation(context, probe); !counted) {
      return std::unexpected(counted.error());
    }
    const std::uint64_t e = table.at(g, c);
    if (e == kUnreachable) continue;
    // The start candidate's static cost is already in h from the first layer, so only the edge is
    // added.
    const std::uint64_t total = h + e;
    if (!best.found || total < best.total) best = {true, total, g};
  }
  return best;
}

} // namespace advance

namespace solver {

// Solves one run and replaces best only when the new route is strictly cheaper. Finding no route
// isn't an error here, as another start candidate may still succeed.
std::expected<void, PhraseError> solve_phrase(SolverContext& context, std::size_t c,
                                              std::optional<Route>& best,
                                              const CancelProbe& probe) {
  if (probe.cancelled()) return std::unexpected(PhraseError::Cancelled{});
  const PhraseOrder& order = context.order;
  const std::size_t n = order.order.size();
  const auto& start_allowed = context.prepared.allowed[order.start];
  const auto& start_profiles = context.prepared.profiles[order.start];

  Layer layer(start_allowed.size(), kUnreachable);
  for (std::size_t p = 0; p < start_allowed.size(); ++p) {
    // A looping run leaves just candidate c reachable, which guarantees that the route closes on
    // the voicing it started from. Otherwise all start candidates compete in a single run.
    if (!context.options.looping || p == c) layer[p] = start_profiles[start_allowed[p]].static_cost;
  }
  std::vector<BackList> back(n);
  for (std::size_t k = 1; k < n; ++k) {
    auto advanced = advance::advance_step(context, k, layer, probe);
    if (!advanced) return std::unexpected(advanced.error());
    layer = std::move(advanced->layer);
    back[k] = std::move(advanced->back);
  }
  auto closed = advance::close_loop(context, c, layer, probe);
  if (!closed) return std::unexpected(closed.error());
  if (!closed->found || (best && closed->total >= best->cost)) return {};

  Route route;
  route.selection.assign(n, 0);
  route.cost = closed->total;
  std::size_t idx = closed->position;
  // Walks from the last visited step to the first, turning each allowed position into a voicing
  // index stored under the step's own number. back[0] is never filled, hence the guard on j.
  for (std::size_t j = n; j-- > 0;) {
    const std::size_t s = order.order[j];
    route.selection[s] = context.prepared.allowed[s][idx];
    if (j > 0) idx = back[j][idx];
  }
  best = std::move(route);
  return {};
}

std::expected<Route, PhraseError> best_route(SolverContext& context, const CancelProbe& probe) {
  std::optional<Route> best;
  std::size_t choices = 1;
  if (context.options.looping) {
    choices = context.prepared.allowed[context.order.start].size();
    if (choices == 0) return std::unexpected(PhraseError::NoRoute{});
  }
  for (std::size_t c = 0; c < choices; ++c) {
    if (auto solved = solver::solve_phrase(context, c, best, probe); !solved) {
      return std::unexpected(solved.error());
    }
  }
  if (!best) return std::unexpected(PhraseError::NoRoute{});
  best->path_evaluations = context.path_evaluations;
  return std::move(*best);
}

} // namespace solver
} // namespace fret
