/*
 * Computes the transition cost between allowed candidates of neighbouring steps and stores it as
 * one table per transition. The tables are in phrase order, so table t leads from step t to the
 * next one, and the last wraps to step 0 when there are as many transitions as steps. A single
 * counter runs across all tables and is checked against the edge budget.
 */
#include "fret/phrase/tables/edges.hpp"

#include "fret/phrase/transition/transition.hpp"

namespace fret::edges {

std::expected<EdgeTables, PhraseError> build_edge_table(const PreparedPhrase& prepared,
                                                        const PhraseOrder& order,
                                                        const ArrangementOptions& options,
                                                        const CancelProbe& probe) {
  const std::size_t n = order.order.size();
  const std::uint64_t budget = options.candidate_edge_budget;
  EdgeTables out;
  out.tables.reserve(order.transitions);
  for (std::size_t t = 0; t < order.transitions; ++t) {
    const std::size_t from = t;
    const std::size_t to = (t + 1) % n;
    const auto& rows = prepared.allowed[from];
    const auto& columns = prepared.allowed[to];
    const auto& from_profiles = prepared.profiles[from];
    const auto& to_profiles = prepared.profiles[to];

    EdgeTable table;
    table.columns = columns.size();
    // Costs are stored row by row: with 3 columns, row 1 and column 2 land at index 5. Rows and
    // columns are positions in the allowed lists, while r and c are the voicing indices found
    // there.
    table.costs.reserve(rows.size() * columns.size());
    for (const std::size_t r : rows) {
      const VoicingProfile& a = from_profiles[r];
      for (const std::size_t c : columns) {
        if (probe.cancelled()) return std::unexpected(PhraseError::Cancelled{});
        // Checked before the cost is computed, so exactly budget evaluations can succeed.
        if (out.evaluations == budget) {
          return std::unexpected(
              PhraseError::BudgetReached{ArrangementBudget::CandidateEdges, budget, budget});
        }
        table.costs.push_back(transition::cost(a, to_profiles[c], options.weights));
        ++out.evaluations;
      }
    }
    out.tables.push_back(std::move(table));
  }
  return out;
}

} // namespace fret::edges
