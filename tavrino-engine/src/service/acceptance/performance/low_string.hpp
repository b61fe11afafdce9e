#pragma once
// The note the loop and sample-rate cases play: the low string (index 0) at
// its standard open pitch, E2 (MIDI 40), at level 0.8.
#include <cstdint>

namespace engine::acceptance::cases {

inline constexpr std::uint8_t kLowString = 0;
inline constexpr std::uint8_t kLowPitch = 40;
inline constexpr float kLevel = 0.8f;

}  // namespace engine::acceptance::cases
