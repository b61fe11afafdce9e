#pragma once
// Entry to phrase arrangement: request checks, profiling, the exact search
// and the explained plan.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "fret/phrase/arrangement.hpp"
#include "fret/phrase/plan/plan.hpp"

namespace fret::driver {

// The first failure among: no steps, too many steps, budgets beyond their
// supported bounds, then per step no voicings, too many, a missing lock.
std::expected<void, PhraseError> check_budgets(const std::vector<PhraseStep>& steps,
                                               const ArrangementOptions& options,
                                               std::size_t step_limit);

// Checks and profiles every voicing of every step; the result points into
// `steps`, which must outlive it.
std::expected<PreparedPhrase, PhraseError> prepare_steps(const std::vector<PhraseStep>& steps,
                                                         const ArrangementOptions& options,
                                                         const CancelProbe& probe);

std::expected<PhrasePlan, PhraseError> optimize_phrase(const std::vector<PhraseStep>& steps,
                                                       const ArrangementOptions& options,
                                                       const CancelProbe& probe,
                                                       std::size_t step_limit);

} // namespace fret::driver
