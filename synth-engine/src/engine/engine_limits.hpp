#pragma once
// What the engine's sources share: the largest track and master gain, and
// counters that stop at their largest value.
#include <cstdint>

namespace synth {

inline constexpr float kMaximumGain = 4.0f;

inline void add_saturating(std::uint32_t& total, std::uint32_t amount) noexcept {
  if (__builtin_add_overflow(total, amount, &total)) total = UINT32_MAX;
}

}  // namespace synth
