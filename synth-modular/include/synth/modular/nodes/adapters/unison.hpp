#pragma once
// The unison node: a stack of 1..16 band-limited oscillators (the unison
// bank) with one pitch input, mixed to left and right.
//
// Controls (11 + 6n): 0 ratio, 1 transpose, 2 fine, 3 level, 4 pulse width,
// 5 note start phase, 6 restart on note, 7 detune (cents), 8 spread,
// 9 restart phase span, 10 normalisation exponent, then per oscillator
// ratio, fine, signed level, pan, restart phase offset and pulse-width
// offset. Inputs: 0 frequency, 1 pitch offset, 2 linear FM, 3 pulse-width
// modulation, 4 detune offset, 5 spread offset. Outputs (n + 2): left,
// right, then each oscillator alone.
#include <cstdint>
#include <span>

#include "synth/modular/laws/tuning.hpp"
#include "synth/unison/voice.hpp"

namespace synth {

struct UnisonNodeState {
  UnisonBank bank;
  TuningCache tuning{};
};

namespace unison_node {

// The controls record from controls 3..10 (at least 11 controls).
UnisonControls controls_of(std::span<const float> controls) noexcept;
// Oscillator k < min((controls - 11) / 6, 16) from controls 11 + 6k ..
// 16 + 6k; the others keep their defaults.
UnisonBank::Parameters parameters_of(std::span<const float> controls) noexcept;

// Allocates the bank (the preparing thread); the oscillators start at
// their note-start phases.
UnisonNodeState construct(float rate, Waveform waveform, std::size_t count, std::span<const float> controls);

// One sample (at least 6 inputs; exactly count + 2 outputs).
void process(UnisonNodeState& state, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;

// The note-start phase reset from the controls' targets: the phase
// offsets, note start phase and span; the other fields at their defaults.
void restart(UnisonNodeState& state, std::span<const float> targets) noexcept;

void copy_from_checkpoint(UnisonNodeState& live, const UnisonNodeState& twin);

}  // namespace unison_node

}  // namespace synth
