#pragma once
// Engines of guitar-string tracks for the engine's tests and benchmarks: one
// track per open key, string index counting from the lowest.
#include <cstdint>
#include <span>

#include "synth/engine/engine.hpp"

namespace synth_test {

// The standard six open strings, lowest first.
inline constexpr std::uint8_t kStandardOpenKeys[6] = {40, 45, 50, 55, 59, 64};

synth::EngineSettings guitar_string_tracks(std::span<const std::uint8_t> open_keys);
synth::SynthEngine guitar_string_engine(float rate, std::span<const std::uint8_t> open_keys = kStandardOpenKeys);

}  // namespace synth_test
