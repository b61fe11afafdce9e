#pragma once
// Transition costs between every allowed voicing of a step and every allowed
// voicing of the next, each computed exactly once.
#include <expected>

#include "fret/phrase/arrangement.hpp"

namespace fret::edges {

// One table per transition in step order. Fails with `Cancelled`, or with
// `BudgetReached` before the evaluation that would exceed the edge budget;
// nothing built survives a failure.
std::expected<EdgeTables, PhraseError> build_edge_table(const PreparedPhrase& prepared,
                                                        const PhraseOrder& order,
                                                        const ArrangementOptions& options,
                                                        const CancelProbe& probe);

} // namespace fret::edges
