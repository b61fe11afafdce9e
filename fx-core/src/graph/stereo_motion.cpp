/*
 * Moves a stereo signal with a phase-driven low-frequency oscillator, either as a tremolo with a
 * phase-shifted right channel or as an auto-pan, advancing the phase in [0, 1) once per frame.
 */
#include "fx/graph/stereo_motion.hpp"

#include <cmath>

#include "base/num.hpp"
#include "fx/tremolo/harmonic.hpp"

namespace fx {

double stereo_motion_rate(const StereoMotionState& state, double tempo_bpm) noexcept {
  const double beats = state.values[6];
  if (beats == 0.0) return state.values[0];
  // Tempo sync: 120 bpm with 4 beats per cycle gives 0.5 Hz.
  return base::fclamp(tempo_bpm / 60.0 / beats, 0.02, 30.0);
}

StereoFrame stereo_motion_process(StereoMotionState& state, float left, float right, double tempo_bpm) noexcept {
  const auto& v = state.values;
  const double rate = stereo_motion_rate(state, tempo_bpm);
  const double p = state.phase;
  double next = p + rate / static_cast<double>(state.sample_rate);
  if (next >= 1.0) next -= 1.0;
  // A non-finite rate would leave the phase unusable for good.
  state.phase = std::isfinite(next) && next >= 0.0 && next < 1.0 ? next : 0.0;

  const double depth = v[1];
  const double shape = v[2];
  const double symmetry = v[3];
  float gl;
  float gr;
  if (state.mode == 0) {
    double pr = std::fmod(p + v[4] / 360.0, 1.0);
    if (pr < 0.0) pr += 1.0;
    gl = tremolo_gain(p, symmetry, shape, depth);
    gr = tremolo_gain(pr, symmetry, shape, depth);
  } else {
    const double pan = base::fclamp(v[4] + depth * tremolo_shape(p, 0.0, symmetry, shape), -1.0, 1.0);
    const float pan32 = static_cast<float>(pan);
    // The clamp keeps both roots real; at centre both gains are 1, and their squares sum to 2.
    gl = std::sqrt(1.0f - pan32);
    gr = std::sqrt(1.0f + pan32);
  }
  const float m = static_cast<float>(v[5]);
  // Zero mix returns the input untouched, yet the phase has already advanced.
  if (m == 0.0f) return {left, right};
  return {left * (1.0f - m) + gl * left * m, right * (1.0f - m) + gr * right * m};
}

} // namespace fx
