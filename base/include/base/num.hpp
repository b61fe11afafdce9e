#pragma once
// NaN-aware min, max and clamp, a finite test, and float-to-integer casts that
// saturate.
// min/max of a NaN and a number give the number; clamp of a NaN stays NaN.
#include <cmath>
#include <concepts>
#include <limits>

namespace base {

template <std::floating_point F>
constexpr F fmin(F a, F b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

template <std::floating_point F>
constexpr F fmax(F a, F b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

template <std::floating_point F>
constexpr F fclamp(F value, F lo, F hi) noexcept {
  if (value != value) return value;
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// True unless the value is NaN or infinite (only then is value − value not 0).
template <std::floating_point F>
constexpr bool finite(F value) noexcept {
  return value - value == F(0);
}

// Float to integer: NaN gives 0, values beyond the range give the nearest bound,
// everything else truncates toward zero.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) noexcept {
  if (value != value) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  // The largest integer bound may round up when converted to F; compare against
  // the exact power of two just above it instead.
  constexpr F hi_exclusive = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  if (value <= lo) return std::numeric_limits<I>::min();
  if (value >= hi_exclusive) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

} // namespace base
