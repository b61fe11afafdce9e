#pragma once
// The binary64 waveform law of the accurate oscillators and LFOs: a phase
// kept as a double-double count of Hz x samples that wraps at the sample
// rate, so it never drifts over a long note, and band-limited shapes read
// from it with two-sided polynomial steps.
#include <cstdint>

#include "synth/instruments/oscillator/waveform.hpp"
#include "synth/sync/laws/phase.hpp"

namespace synth {

// hi + lo in [0, period); advanced by `sync_phase::advance_free`.
using PhaseAccumulator64 = PhaseAccumulator;

namespace phase64 {
// (hi + lo - x x period) / period with compensated sums and a fused
// correction of the quotient: the phase in cycles minus x, unclamped.
double fraction_at(const PhaseAccumulator64& phase, double x) noexcept;
}  // namespace phase64

struct WaveformOscillator64 {
  double sample_rate = 48000.0;
  PhaseAccumulator64 phase{0.0, 0.0, 48000.0};
  double frequency = 0.0;
  double increment = 0.0;
  double width = 0.5;
  double integrator = 0.0;
  double compensation = 0.0;
  double leak = 0.0;
  std::uint8_t shape = static_cast<std::uint8_t>(Waveform::Sine);

  // Phase 0 with a period of `sample_rate`, frequency 0.
  static WaveformOscillator64 create(double sample_rate) noexcept;

  // Non-finite gives 440; then held to 0..0.45 x rate (the bound in binary32).
  void set_frequency(float f) noexcept;
  void set_frequency(double f) noexcept;
  // The fractional part of `cycles` (non-finite gives 0); the triangle
  // integrator restarts at the naive triangle for that phase.
  void set_phase(float cycles) noexcept;
  void set_phase(double cycles) noexcept;
  void set_shape(std::uint8_t code) noexcept;

  // The current sample in [-1, 1], then one sample of phase.
  double next() noexcept;

  // The band-limited pulse of width w at the phase, with steps dt wide.
  static double pulse(const PhaseAccumulator64& phase, double w, double dt) noexcept;

 private:
  void restart_integrator(double cycles) noexcept;
};

struct LfoPhase64 {
  PhaseAccumulator64 phase{0.0, 0.0, 48000.0};
  // Hz added each sample; 0 keeps the phase where it is.
  float step = 0.0f;
  // 1 triangle, 0 sine.
  std::uint8_t triangle = 0;

  // The shape at the phase before the step, then the step.
  float next_value() noexcept;
};

}  // namespace synth
