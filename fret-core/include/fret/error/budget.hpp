#pragma once
// The two work budgets of phrase arrangement, named by the errors that
// report a budget exceeded or reached.
#include <cstdint>
#include <string_view>

namespace fret {

enum class ArrangementBudget : std::uint8_t { CandidateEdges, PathSearch };

std::string_view display_text(ArrangementBudget budget) noexcept;

} // namespace fret
