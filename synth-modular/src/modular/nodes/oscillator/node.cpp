/*
 * Runs an oscillator in one of several numeric variants: variant 0 uses the legacy
 * single-precision waveform state, and the others use the 64-bit oscillator. The variant is chosen
 * from the accuracy settings, stored at construction and tested by later calls. Double-valued
 * sampling accepts variants 2 and up, and setting the phase goes through restart both at
 * construction and afterwards.
 */
#include "synth/modular/nodes/oscillator/node.hpp"

#include <type_traits>

#include "synth/sync/laws/phase.hpp"

namespace synth {

namespace {

template <typename C>
double wide_sample(OscillatorState& state, std::span<const double> inputs, std::span<const C> controls) noexcept {
  if (inputs.size() < 4 || controls.size() < 5) base::invariant_failure_abort("oscillator reads 4 inputs and 5 controls");
  if (state.variant < 2) base::invariant_failure_abort("internal error: entered unreachable code: native oscillator variant");
  double f;
  // The control type selects the tuning path at compile time; inputs are double in both cases.
  if constexpr (std::is_same_v<C, double>) {
    f = tuning_law::frequency_input_wide(state.wide_tuning, inputs, controls);
  } else {
    f = tuning_law::frequency_input_mixed(state.wide_tuning, inputs, controls);
  }
  double w = static_cast<double>(controls[4]) + inputs[3];
  // This precedes the clamp so an infinite width becomes the neutral 0.5 and not one of the
  // limits. The limits are the floats 0.05 and 0.95 written out as doubles.
  if (!std::isfinite(w)) w = 0.5;
  w = base::fclamp(w, 0.05000000074505806, 0.949999988079071);
  state.precise.set_frequency(f);
  state.precise.width = w;
  double value = state.precise.next();
  // Variant 2 rounds the waveform to float before the level is applied, but the product stays
  // double.
  if (state.variant == 2) value = static_cast<double>(static_cast<float>(value));
  return value * static_cast<double>(controls[3]);
}

}  // namespace

std::uint8_t oscillator_node::variant_of(AccuracyLaw phase, OscillatorTuningLaw tuning,
                                         NumericPrecision precision) noexcept {
  // Binary64 overrides both laws. Otherwise legacy phase with legacy tuning gives 0, newer phase
  // gives 1 or 2 by tuning, and legacy phase with newer tuning has no implementation.
  if (precision == NumericPrecision::Binary64) return 3;
  if (phase == AccuracyLaw::LegacyF32) return tuning == OscillatorTuningLaw::LegacyF32 ? 0 : kUnembodiedVariant;
  return tuning == OscillatorTuningLaw::LegacyF32 ? 1 : 2;
}

float oscillator_node::wrap_phase(float cycles) noexcept {
  if (!std::isfinite(cycles)) return 0.0f;
  // fmod keeps the sign, so -0.25 becomes 0.75 after the addition. A tiny negative such as -1e-9
  // rounds to exactly 1 when 1 is added, and the last line turns that into 0 to keep the result
  // below 1.
  float t = std::fmod(cycles, 1.0f);
  if (t < 0.0f) t += 1.0f;
  return t < 1.0f ? t : 0.0f;
}

OscillatorState oscillator_node::construct(float sample_rate, std::uint8_t waveform, double start_phase,
                                           std::uint8_t variant) noexcept {
  const float rate = std::isfinite(sample_rate) ? base::fmax(sample_rate, 8000.0f) : 8000.0f;
  OscillatorState state;
  state.variant = variant;
  if (variant == 0) {
    // `make` installs min(0.45 x rate, 440) Hz at width 0.5.
    state.legacy = waveform::make(rate);
    state.legacy.kind = static_cast<Waveform>(waveform);
  } else {
    state.precise = WaveformOscillator64::create(static_cast<double>(rate));
    state.precise.set_frequency(static_cast<double>(base::fmin(0.45f * rate, 440.0f)));
    state.precise.width = 0.5;
    state.precise.set_shape(waveform);
  }
  // Comes last because restart branches on the variant and writes into the oscillator set up
  // above.
  restart(state, start_phase);
  return state;
}

void oscillator_node::restart(OscillatorState& state, double start_phase) noexcept {
  switch (state.variant) {
    case 0: {
      const float p = wrap_phase(static_cast<float>(start_phase));
      state.legacy.phase = p;
      // The integrator is set to the triangle value at the new phase: -1 at phase 0, 0 at 0.25 and
      // 1 at 0.5.
      state.legacy.integrator = 1.0f - 4.0f * std::fabs(p - 0.5f);
      return;
    }
    case 3: state.precise.set_phase(start_phase); return;
    // Variants 1 and 2 round the start phase to float first; variant 3 keeps all its bits.
    default: state.precise.set_phase(static_cast<float>(start_phase)); return;
  }
}

double oscillator_node::process_wide(OscillatorState& state, std::span<const double> inputs,
                                     std::span<const float> controls) noexcept {
  return wide_sample(state, inputs, controls);
}

double oscillator_node::process_wide(OscillatorState& state, std::span<const double> inputs,
                                     std::span<const double> controls) noexcept {
  return wide_sample(state, inputs, controls);
}

void oscillator_node::copy_from_checkpoint(OscillatorState& live, const OscillatorState& twin) noexcept {
  // The assignment below replaces the whole state, variant included, so both sides must already
  // use the same numerics.
  if (live.variant != twin.variant) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint oscillator numerics");
  }
  live = twin;
}

}  // namespace synth
