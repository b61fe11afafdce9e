#pragma once
// Settings fields as the models take them: a non-finite value takes its
// default, then the value is clamped to its range.
#include <concepts>

#include "base/num.hpp"

namespace base {

// A non-finite value (NaN or infinite) takes `fallback`, then the value is
// clamped to lo..hi.
template <std::floating_point F>
constexpr F fsanitize(F value, F fallback, F lo, F hi) noexcept {
  if (!(value - value == F(0))) value = fallback;  // NaN or infinite
  return fclamp(value, lo, hi);
}

}  // namespace base
