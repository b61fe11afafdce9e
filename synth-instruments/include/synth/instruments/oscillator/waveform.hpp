#pragma once
// The four waveform kinds of the oscillators, one byte each.
#include <cstdint>

namespace synth {

enum class Waveform : std::uint8_t { Sine = 0, Saw = 1, Pulse = 2, Triangle = 3 };

}  // namespace synth
