/*
 * Looks up the beats of a timing division by a floating-point index, aborting when the converted
 * index passes the table.
 */
#include "fx/node/timing_division.hpp"

#include <cstdint>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx {

double timing_division_beats(double index) noexcept {
  const auto i = base::saturating_cast<std::uint64_t>(index);
  if (i >= kTimingDivisions.size()) base::invariant_failure_abort("timing division index out of range");
  return kTimingDivisions[i].beats;
}

} // namespace fx
