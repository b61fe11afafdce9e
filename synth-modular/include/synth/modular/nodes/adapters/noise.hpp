#pragma once
// The coloured and physical noise nodes: one `NoiseSource` per voice,
// shaped by the tilt shelves (`colored_noise`) or the physical spectrum
// (`physical_noise`), reseeded on a trigger and at note starts.
//
// Controls: 0 output level, 1 slope (dB/octave), 2 range start, 3 range
// end, 4 unity frequency (Hz), 5 note-start seed, 6 restart on note,
// 7 output offset. Inputs: 0 reseed trigger, 1 slope offset, 2..4 the
// frequency offsets in semitones, 5 level multiplier. Outputs: 0 scaled
// coloured signal, 1 coloured signal, 2 white signal.
#include <cstdint>
#include <span>

#include "synth/noise/source.hpp"

namespace synth {

// The node's shaping unit, fixed when the node is built: the source's
// physical spectrum or tilt shelves.
struct NoiseAdapter {
  NoiseSource source;

  static NoiseAdapter create(float rate, std::uint8_t sections, std::uint64_t seed, const NoiseSpectrumParams& params,
                             bool physical) noexcept;

  // Hands the node's current settings to the unit it holds, which
  // re-derives its filters only when the sanitised settings changed.
  void configure(const NoiseSpectrumParams& params) noexcept;
  bool physical() const noexcept { return std::holds_alternative<PhysicalSpectrum>(source.law()); }
};

struct NoiseNode {
  NoiseAdapter adapter;
  std::uint32_t salt = 0;
  bool trigger_latched = false;
};

namespace noise_node {

// slope = control 1 + input 1; start, end and unity = controls 2..4 x
// 2^(m / 12) with m inputs 2..4 held to +-192 semitones; binary32. An empty
// input span reads all inputs as 0.
NoiseSpectrumParams spectrum_params(std::span<const float> controls, std::span<const float> inputs) noexcept;

// The seed control truncated to an unsigned 32-bit value with saturation
// (negative and NaN 0).
std::uint32_t seed32(float control) noexcept;
// (salt << 32) | seed32(control).
std::uint64_t seed(std::uint32_t salt, float control) noexcept;

// At least 8 controls.
NoiseNode create(float rate, std::uint8_t sections, std::uint32_t salt, std::span<const float> controls,
                 bool physical) noexcept;

// One frame (at least 6 inputs, 8 controls, 3 outputs).
void process(NoiseNode& node, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;

// Voice reset, and a note start with "Restart history on note": retune from
// the controls with all inputs 0, reseed from control 5 and the salt, clear
// the latch.
void restart(NoiseNode& node, std::span<const float> controls) noexcept;

// Twins must hold the same law.
void copy_from_checkpoint(NoiseNode& live, const NoiseNode& twin);

}  // namespace noise_node

}  // namespace synth
