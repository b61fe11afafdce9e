#pragma once
// The largest value of the cursor's 64-bit clocks and counters: one that would
// pass it ends the clock (ClockExhausted) instead of wrapping round.
#include <cstdint>
#include <limits>

namespace rhythm {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace rhythm
