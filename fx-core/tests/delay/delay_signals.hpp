#pragma once
// Signals for measuring delay lines: reproducible noise, the smoothstep
// weight of a 24 ms crossfade and the read it gives.
#include <cstdint>
#include <vector>

namespace fx::testing {

inline std::vector<float> noise(std::size_t n, std::uint32_t seed = 12345u) {
  std::vector<float> out(n);
  std::uint32_t s = seed;
  for (float& x : out) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<double>(s >> 8) / 16777216.0 - 0.5);
  }
  return out;
}

// The crossfade weight at step k of a crossfade of `length` samples.
inline double smoothstep(std::size_t k, std::size_t length) {
  const double u = static_cast<double>(k) / static_cast<double>(length);
  return static_cast<float>((3.0 - 2.0 * u) * u * u);
}

// The read expected at sample n when a crossfade of `length` samples from
// `old_read` to `new_read` starts at sample `change`.
inline double crossfade_read(std::size_t n, std::size_t change, std::size_t length, double old_read, double new_read) {
  if (n < change) return old_read;
  const std::size_t k = n - change;
  return k < length ? old_read + smoothstep(k, length) * (new_read - old_read) : new_read;
}

} // namespace fx::testing
