#pragma once
// Sample checks four floats at a time, shared by the WAV sink and the WAV
// export: a magnitude is the sample's bits with the sign bit cleared, so a
// NaN or an infinity is the only magnitude above the largest finite float.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace engine::audio::four {

using Floats = float __attribute__((vector_size(16)));
using Bits = std::int32_t __attribute__((vector_size(16)));

// The magnitudes of the four samples from `at`.
inline Floats magnitude(const float* at) noexcept {
  Bits bits;
  std::memcpy(&bits, at, sizeof bits);
  bits &= 0x7FFFFFFF;
  Floats magnitude;
  std::memcpy(&magnitude, &bits, sizeof magnitude);
  return magnitude;
}

// Whether every sample is finite; every one is looked at, four at a time.
inline bool all_finite(std::span<const float> samples) noexcept {
  const float* p = samples.data();
  const std::size_t n = samples.size();
  Bits finite = Bits{} - 1;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) finite &= magnitude(p + i) <= std::numeric_limits<float>::max();
  bool all = finite[0] & finite[1] & finite[2] & finite[3];
  for (; i < n; ++i) all &= std::isfinite(p[i]);
  return all;
}

}  // namespace engine::audio::four
