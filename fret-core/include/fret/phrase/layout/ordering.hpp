#pragma once
// The solving order of a phrase and the exact work its search needs.
#include <cstddef>
#include <expected>
#include <vector>

#include "fret/phrase/arrangement.hpp"

namespace fret::ordering {

// A looping phrase starts at the step with the fewest allowed voicings (the
// first on a tie), so the solver runs as few solves as possible.
PhraseOrder plan_order(std::size_t steps, const std::vector<std::vector<std::size_t>>& allowed,
                       bool looping);

// The edge-table and path-search work of the exact search, saturating at the
// largest 64-bit value, against the budgets. Needs at least two steps.
std::expected<void, PhraseError> check_work(const PhraseOrder& order,
                                            const std::vector<std::vector<std::size_t>>& allowed,
                                            const ArrangementOptions& options);

} // namespace fret::ordering
