/*
 * Computes intervals that enclose the sine and cosine of 2πx for x between a and b, where x is
 * counted in turns. The work is done at a: it is reduced to the nearest quarter turn, a Taylor
 * series with a remainder bound is summed in interval arithmetic, and the quadrant swaps and
 * negates the results. If b differs from a, both intervals are then widened by the farthest the
 * functions can move over that distance. A default-constructed result reports a refusal.
 */
#include "dsp/spectral_proof/trig.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace dsp::spectral_proof {
namespace {

// Exact values at 0, 1/4, 1/2 and 3/4 of a turn.
constexpr double kQuarterSine[4] = {0, 1, 0, -1};
constexpr double kQuarterCosine[4] = {1, 0, -1, 0};

// Infinity minus infinity is NaN, as is anything involving NaN, so the comparison fails for both.
bool finite(double v) { return v - v == 0.0; }

Interval clamp_unit(Interval a) { return clamp_ends(a, -1.0, 1.0); }

Interval neg(Interval a) { return Interval::neg_checked(a); }

Interval checked_quotient(Interval a, double d) {
  const Interval q = Interval::div(a, Interval::point(d));
  if (!q.is_finite() || q.lower > q.upper) {
    base::invariant_failure("trigonometric series term is not finite and ordered");
  }
  return q;
}

}  // namespace

PiEnclosure init_pi_enclosure() noexcept {
  // The bit patterns differ by one in the last place: these are the neighbouring doubles just
  // below and just above π.
  return {true, {std::bit_cast<double>(std::uint64_t{0x400921FB54442D18}),
                 std::bit_cast<double>(std::uint64_t{0x400921FB54442D19})}};
}

const PiEnclosure& pi_enclosure() noexcept {
  static const PiEnclosure pi = init_pi_enclosure();
  return pi;
}

bool two_pi(Interval& out) noexcept {
  const PiEnclosure& pi = pi_enclosure();
  if (!pi.present) return false;
  out = {Interval::down(2.0 * pi.value.lower), Interval::up(2.0 * pi.value.upper)};
  return true;
}

TrigBounds trig_bounds(double a, double b) {
  if (!finite(a) || !finite(b)) return {};
  const double f = a - std::trunc(a);
  // f lies strictly between −1 and 1, so g runs from −4 to 4. For a = −0.3, 4f is −1.2, g is −1
  // and h is −0.25; masking the low two bits turns −1 into quadrant 3, where the sine is −1.
  const std::int32_t g = base::saturating_cast<std::int32_t>(std::round(4.0 * f));
  const double h = g * 0.25;
  const unsigned quadrant = static_cast<std::uint32_t>(g) & 3u;

  Interval sine, cosine;
  // Exactly on a quarter turn the answer is known, so the intervals have no width.
  if (f == h) {
    sine = Interval::point(kQuarterSine[quadrant]);
    cosine = Interval::point(kQuarterCosine[quadrant]);
  } else {
    // t is at most an eighth of a turn, so theta stays within about ±0.79 and the series shrinks
    // quickly.
    const Interval t = Interval::sub(Interval::point(f), Interval::point(h));
    Interval tau;
    if (!two_pi(tau)) return {};
    const Interval theta = Interval::mul(t, tau);
    // The absolute value of theta is taken first. Multiplying an interval that straddles zero by
    // itself would give a square with a negative lower end.
    Interval mag;
    if (theta.lower >= 0.0) {
      mag = theta;
    } else if (theta.upper <= 0.0) {
      mag = {-theta.upper, -theta.lower};
    } else {
      mag = {0.0, base::fmax(-theta.lower, theta.upper)};
    }
    const Interval q = clamp_ends(Interval::mul(mag, mag), 0.0, 1.0);

    Interval sine_term = theta, sine_sum = theta;
    Interval cosine_term{1.0, 1.0}, cosine_sum{1.0, 1.0};
    // Each pass adds the next odd power to the sine and the next even one to the cosine. At i = 3
    // these are −θ³/6 and −θ²/2; the last pass reaches θ³¹ and θ³⁰.
    for (int i = 3; i <= 31; i += 2) {
      sine_term = neg(checked_quotient(Interval::mul(sine_term, q), double(i * (i - 1))));
      cosine_term = neg(checked_quotient(Interval::mul(cosine_term, q), double((i - 1) * (i - 2))));
      sine_sum = Interval::add(sine_sum, sine_term);
      cosine_sum = Interval::add(cosine_sum, cosine_term);
    }
    // The size of the first omitted term bounds the rest of the series. The step from θ³¹ to θ³³
    // divides by 32 · 33 = 1056, and from θ³⁰ to θ³² by 31 · 32 = 992.
    const double rs = Interval::magnitude(Interval::div(Interval::mul(sine_term, q), {1056, 1056}));
    const double rc = Interval::magnitude(Interval::div(Interval::mul(cosine_term, q), {992, 992}));
    // Written as a negated comparison so that NaN fails too.
    if (!(rs >= 0.0) || !(rc >= 0.0)) base::invariant_failure("trigonometric remainder is negative");
    const Interval s = clamp_unit(Interval::add(sine_sum, {-rs, rs}));
    const Interval c = clamp_unit(Interval::add(cosine_sum, {-rc, rc}));
    switch (quadrant) {
      case 0: sine = s; cosine = c; break;
      // A quarter turn further on, sin(π/2 + θ) = cos θ and cos(π/2 + θ) = −sin θ.
      case 1: sine = c; cosine = neg(s); break;
      case 2: sine = neg(s); cosine = neg(c); break;
      default: sine = neg(c); cosine = s; break;
    }
  }

  if (a != b) {
    // Neither function changes faster than 2π per turn, so moving from a to b shifts it by at most
    // 2π·w. For w = 0.01 the intervals grow by about 0.063 on both sides.
    const double w = Interval::sub(Interval::point(b), Interval::point(a)).upper;
    if (!finite(w) || w >= 0.25) {
      sine = cosine = {-1.0, 1.0};
    } else {
      Interval tau;
      if (!two_pi(tau)) return {};
      const double p = w * tau.lower, q = w * tau.upper;
      // NaN becomes infinity so that the next line refuses it. That line also refuses a b well
      // below a: at one turn below, c is about −6.28.
      const double c = (p != p || q != q) ? Interval::kInf : Interval::up(p > q ? p : q);
      if (!finite(c) || c < 0.0) return {};
      sine = clamp_unit(Interval::add(sine, {-c, c}));
      cosine = clamp_unit(Interval::add(cosine, {-c, c}));
    }
  }
  return {true, sine, cosine};
}

}  // namespace dsp::spectral_proof
