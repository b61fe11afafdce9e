#pragma once
#include <cstdint>

namespace engine::audio {

// How a step's strings are sounded: strummed in order, picked one by one, or
// all at once.
enum class PlayStyle : std::uint8_t { Strum = 0, Arpeggio = 1, Together = 2 };

}  // namespace engine::audio
