#pragma once
// The two constants of a curved segment's geometric recurrence: increments
// d(i + 1) = d(i) x (1 + g) from d0 sum to 1 over the segment, so after j of
// m steps the segment is (e^(k j / m) - 1) / (e^k - 1) of the way to its
// target (j / m for k = 0).
#include <cstdint>

namespace synth::envelope {

struct CurveStep {
  double g = 0.0;
  double d0 = 0.0;

  friend constexpr bool operator==(const CurveStep&, const CurveStep&) = default;
};

// A step count of 0 counts as 1; a curvature of zero (either sign) gives the
// straight pair (0, 1/m).
CurveStep curve_step(std::uint64_t steps, float curvature) noexcept;

}  // namespace synth::envelope
