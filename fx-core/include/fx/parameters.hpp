#pragma once
// Parameter values as a processor applies them: a non-finite value takes its
// fallback and the result is then held inside the parameter's range.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/num.hpp"

namespace fx {

struct ParameterRange {
  double min;
  double max;
  double fallback;
};

inline double sanitised_parameter(double value, double fallback, double lo, double hi) noexcept {
  return base::fclamp(std::isfinite(value) ? value : fallback, lo, hi);
}

inline bool bitwise_equal(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Writes every value sanitised against its range to `out`; true when any of
// them differs in its bits from the one in `stored`. All four spans have the
// same length.
inline bool sanitise_parameters(std::span<const double> values, std::span<const ParameterRange> ranges,
                                std::span<const double> stored, std::span<double> out) noexcept {
  bool any = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = sanitised_parameter(values[i], ranges[i].fallback, ranges[i].min, ranges[i].max);
    any = any || !bitwise_equal(out[i], stored[i]);
  }
  return any;
}

} // namespace fx
