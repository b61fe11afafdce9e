/*
 * Sets up, restarts and copies an LFO state that carries a float phase and a higher-precision
 * phase side by side, so both must be reset together.
 */
#include "synth/modular/nodes/lfo/node.hpp"

namespace synth {

LfoState lfo_node::construct(float sample_rate, std::uint8_t shape, float rate_control, AccuracyLaw law) noexcept {
  LfoState state;
  state.law = law;
  state.shape = shape == 1 ? 1 : 0;
  state.sample_rate = std::isfinite(sample_rate) ? base::fmax(sample_rate, 8000.0f) : 8000.0f;
  const float r = rate_of(rate_control);
  state.phase = 0.0f;
  state.increment = r / state.sample_rate;
  // The precise phase steps by r against the sample rate, avoiding a rounded quotient: for r = 2
  // at 48000, step stays 2 while increment is the rounded 2/48000.
  state.precise.phase = {0.0, 0.0, static_cast<double>(state.sample_rate)};
  state.precise.step = r;
  state.precise.triangle = state.shape;
  return state;
}

void lfo_node::restart(LfoState& state) noexcept {
  state.phase = 0.0f;
  // hi = period x 0 and lo its exact rounding error: both 0.
  state.precise.phase.hi = 0.0;
  state.precise.phase.lo = 0.0;
}

void lfo_node::copy_from_checkpoint(LfoState& live, const LfoState& twin) noexcept {
  if (live.law != twin.law) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint LFO phase law");
  }
  // Copies everything, including shape and rate, once the laws agree.
  live = twin;
}

}  // namespace synth
