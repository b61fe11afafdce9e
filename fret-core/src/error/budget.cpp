/*
 * Gives each arrangement budget the fixed name that error messages insert into their text.
 */
#include "fret/error/budget.hpp"

namespace fret {

std::string_view display_text(ArrangementBudget budget) noexcept {
  switch (budget) {
  case ArrangementBudget::CandidateEdges: return "CandidateEdges";
  case ArrangementBudget::PathSearch: return "PathSearch";
  }
  return "CandidateEdges";
}

} // namespace fret
