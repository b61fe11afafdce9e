#pragma once
// The plain pitched source of a modular patch: one waveform at the tuning
// law's frequency, scaled by a level. Four state variants fixed when the
// patch is compiled: 0 drives the band-limited `WaveformOscillator` with the
// binary32 tuning law; 1 to 3 drive the exact binary64 phase of
// `WaveformOscillator64`, with the binary32 tuning law (1), the binary64
// tuning law (2) or binary64 throughout (3).
//
// Controls: 0 ratio, 1 transpose, 2 fine, 3 level, 4 pulse width, 5 note
// start phase, 6 restart on note. Inputs: 0 frequency, 1 pitch offset,
// 2 linear offset, 3 pulse-width offset.
#include <cmath>
#include <cstdint>
#include <span>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/instruments/oscillator/oscillator.hpp"
#include "synth/modular/laws/law_names.hpp"
#include "synth/modular/laws/tuning.hpp"
#include "synth/modular/laws/waveform64.hpp"

namespace synth {

struct OscillatorState {
  std::uint8_t variant = 0;
  // Variants 0 and 1.
  TuningCache tuning{};
  // Variants 2 and 3.
  WideTuningCache wide_tuning{};
  // Variant 0.
  WaveformOscillator legacy{};
  // Variants 1 to 3.
  WaveformOscillator64 precise{};
};

namespace oscillator_node {

// No variant embodies phase "legacy_f32" with tuning "binary64": the
// variant code such a node gets, which the compile plan refuses.
inline constexpr std::uint8_t kUnembodiedVariant = 4;

// The variant of the three node laws (`kUnembodiedVariant` for the one
// combination no variant embodies).
std::uint8_t variant_of(AccuracyLaw phase, OscillatorTuningLaw tuning, NumericPrecision precision) noexcept;

// The rate becomes 8000 when not finite, else at least 8000; a provisional
// min(0.45 x rate, 440) Hz; the waveform code 0..3; the start phase wrapped
// into [0, 1) (non-finite 0). Variant 3 reads the start phase in binary64,
// the others rounded to binary32.
OscillatorState construct(float sample_rate, std::uint8_t waveform, double start_phase, std::uint8_t variant) noexcept;

// A phase in cycles wrapped into [0, 1) in binary32: the fractional part,
// a negative remainder moved up by 1, a result of 1 replaced by 0 and a
// non-finite value 0.
float wrap_phase(float cycles) noexcept;

// The start phase at a voice reset or a restarting note: variant 3 takes it
// in binary64, variants 1 and 2 rounded to binary32, variant 0 wraps it
// and restarts its triangle integrator. Frequency and caches are kept.
void restart(OscillatorState& state, double start_phase) noexcept;

// One sample of the binary32 graph (at least 4 inputs and 5 controls).
[[gnu::always_inline]] inline float process(OscillatorState& state, std::span<const float> inputs,
                                            std::span<const float> controls) noexcept {
  if (inputs.size() < 4 || controls.size() < 5) base::invariant_failure_abort("oscillator reads 4 inputs and 5 controls");
  float w = controls[4] + inputs[3];
  if (!std::isfinite(w)) w = 0.5f;
  w = base::fclamp(w, 0.05f, 0.95f);
  float value;
  if (state.variant == 0) {
    waveform::set_frequency(state.legacy, tuning_law::frequency_input(state.tuning, inputs, controls));
    state.legacy.width = w;
    value = waveform::sample(state.legacy);
  } else {
    if (state.variant == 1) {
      state.precise.set_frequency(tuning_law::frequency_input(state.tuning, inputs, controls));
    } else {
      state.precise.set_frequency(tuning_law::frequency_input_binary64(state.wide_tuning, inputs, controls));
    }
    state.precise.width = static_cast<double>(w);
    value = static_cast<float>(state.precise.next());
  }
  return value * controls[3];
}

// One sample of the binary64 graph, variants 2 and 3 only: binary64
// arithmetic on binary32 controls (widened) or binary64 controls. Variant 2
// rounds the waveform value to binary32 before the level multiply.
double process_wide(OscillatorState& state, std::span<const double> inputs, std::span<const float> controls) noexcept;
double process_wide(OscillatorState& state, std::span<const double> inputs, std::span<const double> controls) noexcept;

// Twins must hold the same variant ("checkpoint oscillator numerics").
void copy_from_checkpoint(OscillatorState& live, const OscillatorState& twin) noexcept;

}  // namespace oscillator_node

}  // namespace synth
