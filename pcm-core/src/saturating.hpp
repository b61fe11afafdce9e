#pragma once
// Frame positions and counters that stop at the largest 64-bit value instead
// of wrapping round.
#include <cstdint>
#include <limits>

namespace pcm {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

}  // namespace pcm
