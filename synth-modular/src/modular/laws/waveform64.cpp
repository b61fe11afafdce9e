/*
 * Generates sine, saw, pulse and triangle waves, and LFO values, from a double-precision phase.
 * The phase is a two-part sum measured against a period equal to the sample rate, and distances to
 * waveform edges are computed from both parts to avoid rounding. Setters clamp the frequency and
 * keep the triangle's integrator in step; next forms a sample and then advances the phase.
 */
#include "synth/modular/laws/waveform64.hpp"

#include <cmath>

#include "base/num.hpp"
#include "base/numbers.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {

namespace {

using base::kTwoPi;

// The unit part and the small polynomial part are kept apart so that pulse can add the large terms
// first.
struct Edge {
  double e = 0.0;
  double p = 0.0;
};

// The two-sided polynomial step of a jump at signed distance x.
Edge edge(double x, double dt) noexcept {
  // The sum is -(1 - g)^2 after the edge and (1 + g)^2 before it. Added to a jump from -1 to 1,
  // both sides meet at 0.
  if (dt > 0.0 && x >= 0.0 && x < dt) {
    const double g = x / dt;
    return {-1.0, (2.0 - g) * g};
  }
  if (dt > 0.0 && x > -dt && x < 0.0) {
    const double g = x / dt;
    return {1.0, (2.0 + g) * g};
  }
  return {};
}

// The phase relative to `x`, taken into (-0.5, 0.5].
double centred(const PhaseAccumulator64& phase, double x) noexcept {
  const double a = phase64::fraction_at(phase, x);
  // The distance is computed afresh from x + 1 instead of subtracting 1 from an already rounded
  // result.
  if (a > 0.5) return phase64::fraction_at(phase, x + 1.0);
  if (a < -0.5) return phase64::fraction_at(phase, x - 1.0);
  return a;
}

}  // namespace

// Returns phase / period - x. The product and difference carry a low part, and the remainder of
// the first quotient corrects it.
double phase64::fraction_at(const PhaseAccumulator64& a, double x) noexcept {
  const DoubleDouble product = DoubleDouble::two_product(x, a.period);
  const DoubleDouble n = DoubleDouble::add({a.hi, a.lo}, DoubleDouble::negate(product));
  const double q = n.hi / a.period;
  const double r = std::fma(-q, a.period, n.hi);
  return q + (r + n.lo) / a.period;
}

WaveformOscillator64 WaveformOscillator64::create(double sample_rate) noexcept {
  WaveformOscillator64 osc;
  osc.sample_rate = sample_rate;
  // The phase needs its period before restart_integrator, which divides by it.
  osc.phase = {0.0, 0.0, sample_rate};
  osc.set_frequency(0.0);
  osc.restart_integrator(0.0);
  return osc;
}

void WaveformOscillator64::set_frequency(float f) noexcept {
  const float bound = static_cast<float>(sample_rate) * 0.45f;
  if (!std::isfinite(f)) f = 440.0f;
  set_frequency(static_cast<double>(base::fmin(bound, base::fmax(f, 0.0f))));
}

void WaveformOscillator64::set_frequency(double f) noexcept {
  // The bound is rounded in float here too, so both overloads stop at the same top frequency.
  const double bound = static_cast<double>(static_cast<float>(sample_rate) * 0.45f);
  if (!std::isfinite(f)) f = 440.0;
  f = base::fmin(bound, base::fmax(f, 0.0));
  frequency = f;
  increment = f / sample_rate;
  // At 48000 Hz and 440 Hz the increment is about 0.00917, so the leak is a quarter of that,
  // 0.00229, not the floor of 1/7200.
  leak = base::fmax(1.0 / (0.15 * sample_rate), increment / 4.0);
}

void WaveformOscillator64::set_phase(float cycles) noexcept { set_phase(static_cast<double>(cycles)); }

void WaveformOscillator64::set_phase(double cycles) noexcept {
  const double fraction = sync_phase::wrapped(cycles);
  sync_phase::set_fraction(phase, fraction);
  restart_integrator(fraction);
}

void WaveformOscillator64::restart_integrator(double cycles) noexcept {
  // Seeds the integrator with the ideal triangle at this phase: -1 at 0, 0 at 0.25, 1 at 0.5 and 0
  // again at 0.75.
  integrator = phase64::fraction_at(phase, 0.5) <= 0.0 ? (cycles - 0.25) * 4.0 : (cycles - 0.75) * -4.0;
  compensation = 0.0;
}

void WaveformOscillator64::set_shape(std::uint8_t code) noexcept {
  constexpr auto kTriangle = static_cast<std::uint8_t>(Waveform::Triangle);
  // next updates the integrator just while the shape is Triangle, so it is stale on a switch to
  // it. Setting Triangle again keeps the running sum.
  if (code == kTriangle && shape != kTriangle) restart_integrator(sync_phase::fraction(phase));
  shape = code;
}

double WaveformOscillator64::pulse(const PhaseAccumulator64& phase, double w, double dt) noexcept {
  const double c = phase64::fraction_at(phase, w);
  const Edge rising = edge(centred(phase, 0.0), dt);
  double falling_x = c;
  if (c > 0.5) {
    falling_x = phase64::fraction_at(phase, w + 1.0);
  } else if (c < -0.5) {
    falling_x = phase64::fraction_at(phase, w - 1.0);
  }
  const Edge falling = edge(falling_x, dt);
  const double naive = c < 0.0 ? 1.0 : -1.0;
  // The unit-sized terms are summed before the small corrections, which keeps the low digits of
  // the latter.
  return (rising.e + naive - falling.e) + (rising.p - falling.p);
}

double WaveformOscillator64::next() noexcept {
  double value = 0.0;
  switch (static_cast<Waveform>(shape)) {
    case Waveform::Sine: {
      const double a = phase64::fraction_at(phase, 0.5);
      // Each branch keeps the sine argument within a quarter turn. Phase 0.9 gives a = 0.4, so it
      // is measured from 1 as -0.1.
      if (std::fabs(a) <= 0.25) {
        value = std::sin(-kTwoPi * a);
      } else {
        const double reduced = phase64::fraction_at(phase, a < 0.0 ? 0.0 : 1.0);
        value = std::sin(kTwoPi * reduced);
      }
      break;
    }
    case Waveform::Saw: {
      const double a = centred(phase, 0.0);
      const double dt = increment;
      if (dt > 0.0 && a >= 0.0 && a < dt) {
        const double t = a / dt;
        // This is the plain saw minus the edge polynomial, with the constants cancelled by hand;
        // both sides reach 0 at the wrap.
        value = std::fma(t, t, 2.0 * (a - t));
      } else if (dt > 0.0 && a > -dt && a < 0.0) {
        const double t = a / dt;
        value = -t * t + 2.0 * (a - t);
      } else {
        value = 2.0 * phase64::fraction_at(phase, 0.5);
      }
      break;
    }
    case Waveform::Pulse:
      value = pulse(phase, width, increment);
      break;
    case Waveform::Triangle: {
      const double s = pulse(phase, 0.5, increment);
      // Integrates a square wave: half a cycle at 4 times the increment moves the level by 2, from
      // -1 to 1. The leak drains any drift.
      const double d = std::fma(4.0 * increment, s, -(leak * integrator));
      const double y = d - compensation;
      const double sum = integrator + y;
      const double old = integrator;
      const double held = base::fclamp(sum, -2.0, 2.0);
      if (held == sum) {
        integrator = sum;
        compensation = (sum - old) - y;
      } else {
        // Held at a bound (or a NaN sum): the running error no longer applies.
        integrator = std::isnan(held) ? 0.0 : held;
        compensation = 0.0;
      }
      value = integrator;
      break;
    }
    default:
      break;
  }
  if (frequency != 0.0) sync_phase::advance_free(phase, frequency, 1.0);
  return base::fclamp(value, -1.0, 1.0);
}

float LfoPhase64::next_value() noexcept {
  double a;
  // A zero step holds the phase. Otherwise the value comes from the phase before the move, so the
  // first sample shows the starting phase.
  if (step != 0.0f || std::isnan(step)) {
    a = sync_phase::advance_free(phase, static_cast<double>(step), 1.0).fraction_before;
  } else {
    a = sync_phase::fraction(phase);
  }
  const double value = triangle == 1 ? 1.0 - 4.0 * std::fabs(a - 0.5) : std::sin(kTwoPi * a);
  return static_cast<float>(value);
}

}  // namespace synth
