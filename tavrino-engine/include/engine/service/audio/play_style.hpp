/*
 * A one-byte choice of play style, carried in export options.
 */
#pragma once
#include <cstdint>

namespace engine::audio {

// A zero-initialised value is Strum, also the ExportOptions default.
enum class PlayStyle : std::uint8_t { Strum = 0, Arpeggio = 1, Together = 2 };

} // namespace engine::audio
