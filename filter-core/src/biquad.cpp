/*
 * Turns a frequency, gain, Q and kind into five normalised coefficients. The design functions
 * share one preparation step whose wide clamps keep the arithmetic finite, while biquad_from_rate
 * and biquad_checked first apply narrower limits and store the sanitised values beside the
 * coefficients. biquad_checked compares new values with the stored ones, so values and
 * coefficients must change together. A filter has to start from biquad_from_rate, since a
 * default-constructed one holds pass-through coefficients whatever its other fields say.
 */
#include "filter/biquad.hpp"

#include <cmath>
#include <numbers>

#include "base/num.hpp"

namespace filter {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Prepared {
  double w0;
  double alpha;
  double c;
  double a;  // 10^(gain/40)
};

// Step 2 and 3 of every design: the design's own clamps, then the angles.
Prepared prepare(double frequency, double gain_db, double q, double rate) noexcept {
  const double r = base::fmax(rate, 1.0);
  const double f_lo = base::fmax(1e-6 * r, 1e-4);
  const double f_hi = 0.499 * r;
  // Below half the rate w0 stays under π, so its sine and alpha are positive and the a0 of each
  // design is above zero when normalize divides by it. For 1000 Hz at 48000 and Q 0.707, w0 is
  // about 0.1309 and alpha about 0.0923.
  const double f = base::fclamp(frequency, f_lo, f_hi);
  const double qq = base::fclamp(q, 1e-4, 1e4);
  const double g = base::fclamp(gain_db, -120.0, 120.0);
  Prepared p;
  p.w0 = kTwoPi * f / r;
  p.alpha = std::sin(p.w0) / (2.0 * qq);
  p.c = std::cos(p.w0);
  // The square root of the linear gain, since the bell and the shelves reach a² at full effect: 6
  // dB gives a about 1.413 and a² about 1.995.
  p.a = std::pow(10.0, g / 40.0);
  return p;
}

BiquadCoefficients normalize(double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

bool finite(double v) noexcept { return std::isfinite(v); }

BiquadKind sanitize_kind(BiquadKind kind) noexcept {
  return static_cast<std::uint8_t>(kind) <= 4 ? kind : BiquadKind::Peaking;
}

struct Sanitized {
  double frequency;
  double gain;
  double q;
  BiquadKind kind;
};

Sanitized sanitize(const BiquadParameters& p, double rate) noexcept {
  const double f_hi = 0.45 * rate;
  const double f = finite(p.frequency) ? p.frequency : 1000.0;
  const double g = finite(p.gain) ? p.gain : 0.0;
  const double q = finite(p.q) ? p.q : 0.707;
  return {base::fmin(f_hi, base::fmax(20.0, f)), base::fclamp(g, -24.0, 24.0),
          base::fclamp(q, 0.1, 24.0), sanitize_kind(p.kind)};
}

double sanitize_rate(float sample_rate) noexcept {
  const double r = std::isfinite(sample_rate) ? static_cast<double>(sample_rate) : 48000.0;
  return base::fclamp(r, 8000.0, 384000.0);
}

}  // namespace

BiquadCoefficients peaking(double frequency, double gain_db, double q, double rate) noexcept {
  // The default result has b0 = 1 and zeros elsewhere, so a non-finite argument yields a filter
  // that passes its input unchanged.
  if (!finite(frequency) || !finite(rate) || !finite(q) || !finite(gain_db)) return {};
  const Prepared p = prepare(frequency, gain_db, q, rate);
  return normalize(1.0 + p.alpha * p.a, -2.0 * p.c, 1.0 - p.alpha * p.a, 1.0 + p.alpha / p.a,
                   -2.0 * p.c, 1.0 - p.alpha / p.a);
}

BiquadCoefficients low_shelf(double frequency, double gain_db, double q, double rate) noexcept {
  if (!finite(frequency) || !finite(rate) || !finite(q) || !finite(gain_db)) return {};
  const Prepared p = prepare(frequency, gain_db, q, rate);
  const double a = p.a;
  const double c = p.c;
  const double s = 2.0 * std::sqrt(a) * p.alpha;
  // At zero frequency the b terms sum to 4a²(1 − c) and the a terms to 4(1 − c), which gives the
  // shelf gain a²; at half the rate the ratio is 1.
  return normalize(a * ((a + 1.0) - (a - 1.0) * c + s), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                   a * ((a + 1.0) - (a - 1.0) * c - s), (a + 1.0) + (a - 1.0) * c + s,
                   -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - s);
}

BiquadCoefficients high_shelf(double frequency, double gain_db, double q, double rate) noexcept {
  if (!finite(frequency) || !finite(rate) || !finite(q) || !finite(gain_db)) return {};
  const Prepared p = prepare(frequency, gain_db, q, rate);
  const double a = p.a;
  const double c = p.c;
  const double s = 2.0 * std::sqrt(a) * p.alpha;
  // The low shelf mirrored in frequency: the sign of c flips throughout, and b1 and a1 change sign
  // as well.
  return normalize(a * ((a + 1.0) + (a - 1.0) * c + s), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                   a * ((a + 1.0) + (a - 1.0) * c - s), (a + 1.0) - (a - 1.0) * c + s,
                   2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - s);
}

BiquadCoefficients lowpass(double frequency, double q, double rate) noexcept {
  if (!finite(frequency) || !finite(rate) || !finite(q)) return {};
  const Prepared p = prepare(frequency, 0.0, q, rate);
  // Numerator and denominator both sum to 2(1 − c), which gives unity at zero frequency, and the
  // 1, 2, 1 weights cancel at half the rate.
  return normalize((1.0 - p.c) / 2.0, 1.0 - p.c, (1.0 - p.c) / 2.0, 1.0 + p.alpha, -2.0 * p.c,
                   1.0 - p.alpha);
}

BiquadCoefficients highpass(double frequency, double q, double rate) noexcept {
  if (!finite(frequency) || !finite(rate) || !finite(q)) return {};
  const Prepared p = prepare(frequency, 0.0, q, rate);
  return normalize((1.0 + p.c) / 2.0, -(1.0 + p.c), (1.0 + p.c) / 2.0, 1.0 + p.alpha, -2.0 * p.c,
                   1.0 - p.alpha);
}

BiquadCoefficients biquad_coefficients(const BiquadParameters& p, double rate) noexcept {
  switch (sanitize_kind(p.kind)) {
    case BiquadKind::LowShelf: return low_shelf(p.frequency, p.gain, p.q, rate);
    case BiquadKind::HighShelf: return high_shelf(p.frequency, p.gain, p.q, rate);
    case BiquadKind::Lowpass: return lowpass(p.frequency, p.q, rate);
    case BiquadKind::Highpass: return highpass(p.frequency, p.q, rate);
    case BiquadKind::Peaking:
    default: return peaking(p.frequency, p.gain, p.q, rate);
  }
}

BiquadFilter biquad_from_rate(float sample_rate, const BiquadParameters& parameters) noexcept {
  BiquadFilter filter;
  filter.sample_rate = sanitize_rate(sample_rate);
  const Sanitized s = sanitize(parameters, filter.sample_rate);
  // Designed without a comparison: the default fields already read 1000 Hz, 0 dB, Q 0.707 and
  // Peaking, so biquad_checked would see no change for those values and leave the default
  // coefficients in place.
  filter.coefficients = biquad_coefficients({s.frequency, s.gain, s.q, s.kind}, filter.sample_rate);
  filter.frequency = s.frequency;
  filter.gain = s.gain;
  filter.q = s.q;
  filter.kind = s.kind;
  return filter;
}

bool biquad_checked(BiquadFilter& filter, const BiquadParameters& parameters) noexcept {
  const Sanitized s = sanitize(parameters, filter.sample_rate);
  // Comparing after the clamps means that 30 dB followed by 40 dB is no change, as both are stored
  // as 24.
  if (s.frequency == filter.frequency && s.gain == filter.gain && s.q == filter.q && s.kind == filter.kind) {
    return false;
  }
  filter.coefficients = biquad_coefficients({s.frequency, s.gain, s.q, s.kind}, filter.sample_rate);
  filter.frequency = s.frequency;
  filter.gain = s.gain;
  filter.q = s.q;
  filter.kind = s.kind;
  return true;
}

bool biquad_is_silent(const BiquadFilter& filter) noexcept {
  for (const double v : filter.state) {
    if (v != 0.0) return false;
  }
  return true;
}

}  // namespace filter
