#pragma once
// Several guitar strings rendered side by side, one string to a vector lane:
// each string's output and every state end exactly as if each string had
// rendered on its own, in turn. A string whose fade-in, crossfade tail, choke
// or smoothers are moving renders on its own until they settle, and so does
// one whose loop has rung out.
#include <cstddef>
#include <cstdint>
#include <span>

namespace synth {

class GuitarStringSynth;

enum class GuitarLanePath : std::uint8_t {
  Scalar,  // each string's own render
  Sse2,    // four lanes in 128-bit registers
  Avx2,    // eight lanes in 256-bit registers
};

// The widest path this processor runs (as base::cpu_features reports it).
GuitarLanePath best_guitar_lane_path() noexcept;

// Adds `frames` frames of strings[i] into left[i] and right[i] (each at least
// that long), as strings[i]->render would. A path the processor lacks is
// replaced by the widest one it has. Any number of strings, in groups of
// eight (AVX2) or four (SSE2).
void render_guitar_strings(std::span<GuitarStringSynth* const> strings, std::span<float* const> left,
                           std::span<float* const> right, std::size_t frames, GuitarLanePath path) noexcept;

}  // namespace synth
