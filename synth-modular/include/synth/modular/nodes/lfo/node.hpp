#pragma once
// The free-running low-frequency oscillator of one voice, at most 40 Hz: a
// sine or a triangle times a depth plus an offset. Under the "legacy_f32"
// phase law a binary32 accumulator; under "accurate" the exact binary64
// phase of `LfoPhase64`, which does not drift over long notes.
//
// Controls: 0 rate (Hz), 1 depth, 2 offset, 3 restart on note.
#include <cmath>
#include <cstdint>
#include <span>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/modular/laws/law_names.hpp"
#include "synth/modular/laws/waveform64.hpp"

namespace synth {

struct LfoState {
  AccuracyLaw law = AccuracyLaw::LegacyF32;
  // 0 sine, 1 triangle.
  std::uint8_t shape = 0;
  // "legacy_f32": sample rate, phase in [0, 1) and increment per sample.
  float sample_rate = 8000.0f;
  float phase = 0.0f;
  float increment = 0.0f;
  // "accurate": the phase over a period of the sample rate, stepped by the
  // rate in Hz.
  LfoPhase64 precise{};
};

namespace lfo_node {

// Rate: 1 when not finite, then 0..40 Hz.
[[gnu::always_inline]] inline float rate_of(float control) noexcept {
  return base::fclamp(std::isfinite(control) ? control : 1.0f, 0.0f, 40.0f);
}

// The sample rate becomes 8000 when not finite, else at least 8000; the
// phase starts at 0. A shape other than 1 is the sine.
LfoState construct(float sample_rate, std::uint8_t shape, float rate_control, AccuracyLaw law) noexcept;

// The wave at the current phase, then one step of phase.
[[gnu::always_inline]] inline float tick(LfoState& state) noexcept {
  if (state.law == AccuracyLaw::Accurate) return state.precise.next_value();
  const float p = state.phase;
  const float value = state.shape == 1 ? 1.0f - 4.0f * std::fabs(p - 0.5f) : std::sin(6.2831855f * p);
  float next = p + state.increment;
  if (next >= 1.0f) next -= 1.0f;
  state.phase = next;
  return value;
}

// The rate set-up, then one value times depth plus offset (at least three
// controls).
[[gnu::always_inline]] inline float process(LfoState& state, std::span<const float> controls) noexcept {
  if (controls.size() < 3) base::invariant_failure_abort("lfo reads three controls");
  const float r = rate_of(controls[0]);
  if (state.law == AccuracyLaw::Accurate) {
    state.precise.step = r;
  } else {
    state.increment = r / state.sample_rate;
  }
  return tick(state) * controls[1] + controls[2];
}

// Phase back to 0 (a voice reset, and a note start with "Restart on note").
void restart(LfoState& state) noexcept;

// Twins must share the phase law ("checkpoint LFO phase law").
void copy_from_checkpoint(LfoState& live, const LfoState& twin) noexcept;

}  // namespace lfo_node

}  // namespace synth
