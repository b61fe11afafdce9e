#pragma once
// Bit-for-bit comparison of rendered samples: +0 and -0 differ, and a NaN
// equals only a NaN of the same pattern. `bits` gives a value's pattern,
// which a failed expectation prints.
#include <bit>
#include <cstdint>
#include <span>

namespace synth_test {

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

inline bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace synth_test
