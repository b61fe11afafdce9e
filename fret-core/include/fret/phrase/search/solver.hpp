#pragma once
// The exact dynamic program over the edge tables, one solve per start choice
// of a looping phrase, closing the loop back onto the start choice.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "fret/phrase/arrangement.hpp"

namespace fret {

// Everything one run shares; the path-evaluation counter spans every solve.
struct SolverContext {
  const std::vector<EdgeTable>& tables;
  const PreparedPhrase& prepared;
  const PhraseOrder& order;
  const ArrangementOptions& options;
  std::uint64_t path_evaluations = 0;
};

// Route costs per position of one step; the maximum marks an unreachable one.
using Layer = std::vector<std::uint64_t>;
// Per position of one step, the best position of the previous step.
using BackList = std::vector<std::size_t>;

struct AdvancedLayer {
  Layer layer;
  BackList back;
};

struct ClosedLoop {
  bool found = false;
  std::uint64_t total = 0;
  std::size_t position = 0;
};

namespace advance {

// Relaxes order position k from the layer of position k - 1.
std::expected<AdvancedLayer, PhraseError> advance_step(SolverContext& context, std::size_t k,
                                                       const Layer& layer,
                                                       const CancelProbe& probe);

// The best finish of the last layer: back onto start choice c when looping.
std::expected<ClosedLoop, PhraseError> close_loop(SolverContext& context, std::size_t c,
                                                  const Layer& layer, const CancelProbe& probe);

} // namespace advance

namespace solver {

// One solve from start choice c; replaces `best` only with a strictly lower total.
std::expected<void, PhraseError> solve_phrase(SolverContext& context, std::size_t c,
                                              std::optional<Route>& best,
                                              const CancelProbe& probe);

std::expected<Route, PhraseError> best_route(SolverContext& context, const CancelProbe& probe);

} // namespace solver
} // namespace fret
