#pragma once
// The range every modular signal is held to: a non-finite value becomes 0,
// the others are clamped to [-1e6, 1e6]. Inline: the node dispatchers apply
// it to every output of every node.
#include <cmath>

#include "base/num.hpp"

namespace synth {

// The common case, a value already in range, takes one comparison.
inline float sanitize_signal(float value) noexcept {
  if (std::fabs(value) <= 1e6f) return value;
  return std::isfinite(value) ? std::copysign(1e6f, value) : 0.0f;
}
inline double sanitize_signal(double value) noexcept {
  return std::isfinite(value) ? base::fclamp(value, -1e6, 1e6) : 0.0;
}

}  // namespace synth
