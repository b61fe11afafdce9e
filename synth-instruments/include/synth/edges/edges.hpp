#pragma once
// The trigger readers the clocked nodes share: a Schmitt trigger with rise
// and fall levels, and the half-level reset edge.
#include <cmath>
#include <cstdint>

namespace synth::edges {

struct Crossing {
  bool rising = false;
  bool falling = false;
};

// A signal that is absent or not finite sets the state low without an
// edge. From low, a value at or above `rise` goes high (rising); from high,
// a value below `fall` goes low (falling). The levels are binary32 in every
// width.
template <typename T>
[[gnu::always_inline]] inline Crossing schmitt(bool present, T value, float rise, float fall,
                                               std::uint8_t& high) noexcept {
  Crossing c;
  if (!present || !std::isfinite(value)) {
    high = 0;
  } else if (high == 0) {
    if (value >= static_cast<T>(rise)) high = c.rising = true;
  } else if (value < static_cast<T>(fall)) {
    high = 0;
    c.falling = true;
  }
  return c;
}

// A rising crossing of 0.5, latched until the signal falls below 0.5; an
// absent or non-finite signal clears the latch.
template <typename T>
[[gnu::always_inline]] inline bool half_edge(bool present, T value, std::uint8_t& latch) noexcept {
  return schmitt(present, value, 0.5f, 0.5f, latch).rising;
}

}  // namespace synth::edges
