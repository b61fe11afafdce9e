/*
 * Limits how fast a signal follows its input, with separate rise and fall settings and a linear or
 * an exponential mode. Each process call refreshes the rates from controls and inputs, advances
 * the state by one sample, and writes the scaled value, the raw value and flags for rising,
 * falling and moving. The state works in double precision and caches a coefficient per direction,
 * which must be recomputed whenever the mode or that setting changes. A compensation term passes
 * from step to step and is zeroed whenever the value jumps.
 */
#include "synth/modular/nodes/adapters/slew.hpp"

#include <cmath>
#include <type_traits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/modular/control/control_law.hpp"

namespace synth {

namespace {

// The mode decides the default and the range because the unit differs: units per second when
// linear, milliseconds when exponential. The exponential minimum of 0.01 also keeps the divisor in
// coefficient above zero.
float sanitize_rise(SlewMode mode, double v) noexcept {
  return static_cast<float>(mode == SlewMode::Linear ? base::fsanitize(v, 24.0, 0.0, 1e9)
                                                     : base::fsanitize(v, 120.0, 0.01, 60000.0));
}

float sanitize_fall(SlewMode mode, double v) noexcept {
  return static_cast<float>(mode == SlewMode::Linear ? base::fsanitize(v, 36.0, 0.0, 1e9)
                                                     : base::fsanitize(v, 250.0, 0.01, 60000.0));
}

float sanitize_reset(double v) noexcept { return static_cast<float>(base::fsanitize(v, 0.0, -1e6, 1e6)); }

double clamped_target(double v) noexcept { return base::fsanitize(v, 0.0, -1e6, 1e6); }

// Units per sample, or the share of the distance covered per sample.
double coefficient(SlewMode mode, float setting, double rate) noexcept {
  if (mode == SlewMode::Linear) return static_cast<double>(setting) / rate;
  return -std::expm1(-1000.0 / (static_cast<double>(setting) * rate));
}

template <typename Signal, typename Control>
void run(SlewState& state, std::span<const Signal> inputs, std::span<const Control> controls,
         std::span<Signal> outputs) noexcept {
  if (inputs.size() < 6 || controls.size() < 6 || outputs.size() < 5) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled slew ports");
  }
  // The offsets add in the wider of the two precisions.
  using Sum = std::conditional_t<(sizeof(Signal) > sizeof(Control)), Signal, Control>;
  // Rates are set before the step so that a changed control or input already applies to this
  // sample.
  state.set_rates(static_cast<double>(static_cast<Sum>(controls[0]) + static_cast<Sum>(inputs[4])),
                  static_cast<double>(static_cast<Sum>(controls[1]) + static_cast<Sum>(inputs[5])),
                  static_cast<double>(controls[2]));
  const SlewStep s = state.step(static_cast<double>(inputs[0]), inputs[1] >= Signal(0.5), inputs[2] >= Signal(0.5),
                                inputs[3] >= Signal(0.5));
  outputs[0] = static_cast<Signal>(s.value * static_cast<double>(controls[4]) + static_cast<double>(controls[5]));
  outputs[1] = static_cast<Signal>(s.value);
  // The flags follow the actual change in value, so a jump from reset or bypass raises them as
  // well.
  outputs[2] = s.change > 0.0 ? Signal(1) : Signal(0);
  outputs[3] = s.change < 0.0 ? Signal(1) : Signal(0);
  outputs[4] = s.change != 0.0 ? Signal(1) : Signal(0);
}

}  // namespace

SlewState SlewState::create(double sample_rate, SlewMode mode, double rise, double fall, double reset_value) noexcept {
  SlewState state;
  // The mode is settled first, since sanitizing and the coefficients depend on it. A value other
  // than Exponential becomes Linear.
  state.mode = mode == SlewMode::Exponential ? SlewMode::Exponential : SlewMode::Linear;
  state.sample_rate = base::fsanitize(sample_rate, 48000.0, 1.0, 1536000.0);
  state.rise = sanitize_rise(state.mode, rise);
  state.fall = sanitize_fall(state.mode, fall);
  state.rise_coefficient = coefficient(state.mode, state.rise, state.sample_rate);
  state.fall_coefficient = coefficient(state.mode, state.fall, state.sample_rate);
  state.reset_value = sanitize_reset(reset_value);
  state.value = state.reset_value;
  return state;
}

void SlewState::set_rates(double rise_setting, double fall_setting, double reset_setting) noexcept {
  const float r = sanitize_rise(mode, rise_setting);
  const float f = sanitize_fall(mode, fall_setting);
  // Comparing the sanitized settings skips the division or expm1 while nothing has changed. The
  // reset value has no coefficient, so it is simply stored below.
  if (r != rise) {
    rise = r;
    rise_coefficient = coefficient(mode, rise, sample_rate);
  }
  if (f != fall) {
    fall = f;
    fall_coefficient = coefficient(mode, fall, sample_rate);
  }
  reset_value = sanitize_reset(reset_setting);
}

void SlewState::reconfigure(SlewMode new_mode, double rise_setting, double fall_setting, double reset_setting) noexcept {
  new_mode = new_mode == SlewMode::Exponential ? SlewMode::Exponential : SlewMode::Linear;
  if (new_mode == mode) {
    set_rates(rise_setting, fall_setting, reset_setting);
    return;
  }
  mode = new_mode;
  // Both settings and coefficients are redone even if the numbers match, because the same number
  // means something else in the new mode. The current value is kept, so the output does not jump.
  rise = sanitize_rise(mode, rise_setting);
  fall = sanitize_fall(mode, fall_setting);
  rise_coefficient = coefficient(mode, rise, sample_rate);
  fall_coefficient = coefficient(mode, fall, sample_rate);
  reset_value = sanitize_reset(reset_setting);
  compensation = 0.0;
}

// A reset edge wins over bypass, and bypass wins over hold. The returned change is measured from
// the value before the call.
SlewStep SlewState::step(double input, bool reset, bool bypass, bool hold) noexcept {
  const double old = value;
  if (reset) {
    // Only the first sample of a high reset jumps to the reset value; while it stays high, later
    // samples move towards the input again.
    if (reset_latch == 0) {
      reset_latch = 1;
      value = reset_value;
      compensation = 0.0;
      return {value, value - old};
    }
  } else {
    reset_latch = 0;
  }
  const double target = clamped_target(input);
  if (bypass) {
    value = target;
    compensation = 0.0;
  } else if (!hold) {
    // Direction is chosen anew on each step by comparing value and target; when they are equal the
    // rise coefficient is used.
    const double c = value <= target ? rise_coefficient : fall_coefficient;
    value = control_law::clamp_range_f64(c, mode, value, target, compensation);
  }
  return {value, value - old};
}

// Returns to the stored reset value but keeps mode, rates and coefficients. With the latch
// cleared, a reset input that is still high triggers again on the next step.
void SlewState::restart() noexcept {
  value = reset_value;
  compensation = 0.0;
  reset_latch = 0;
}

void slew_node::process(SlewState& state, std::span<const float> inputs, std::span<const float> controls,
                        std::span<float> outputs) noexcept {
  run<float, float>(state, inputs, controls, outputs);
}

void slew_node::process(SlewState& state, std::span<const double> inputs, std::span<const float> controls,
                        std::span<double> outputs) noexcept {
  run<double, float>(state, inputs, controls, outputs);
}

void slew_node::process(SlewState& state, std::span<const double> inputs, std::span<const double> controls,
                        std::span<double> outputs) noexcept {
  run<double, double>(state, inputs, controls, outputs);
}

}  // namespace synth
