/*
 * Derives a growth factor and increment that, applied repeatedly, carry progress from 0 to 1 in
 * the given steps.
 */
#include "synth/envelope/curve_step.hpp"

#include <cmath>

namespace synth {

envelope::CurveStep envelope::curve_step(std::uint64_t steps, float curvature) noexcept {
  const double m = steps == 0 ? 1.0 : static_cast<double>(steps);
  // Zero curvature would make the general formula 0 / 0.
  if (curvature == 0.0f) return {0.0, 1.0 / m};
  const double k = curvature;
  const double g = std::expm1(k / m);
  return {g, g / std::expm1(k)};
}

}  // namespace synth
