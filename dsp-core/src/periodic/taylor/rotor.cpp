/*
 * Does arithmetic on unit complex numbers held as a centre with an error radius. rotor_of_phase
 * makes such a ball from a phase range, rotor_product multiplies two of them, and
 * rotor_to_intervals turns one into a box for interval code. The centres are ordinary doubles, so
 * every rounding or clamping of a centre has to be paid for in the radius.
 */
#include "base/invariant.hpp"
#include "base/num.hpp"
#include "dsp/periodic/taylor.hpp"
#include "dsp/spectral_proof/trig.hpp"

namespace dsp::periodic::taylor {
namespace {

using base::finite;

// A centre with both parts in [-1, 1] lies at most 1 + sqrt(2), about 2.42, from any point of the
// unit circle, so a radius of 4 already covers the circle.
double cap4(double v) { return base::fmin(4.0, v); }

double clamp_signed_unit(double v) { return base::fmin(1.0, base::fmax(-1.0, v)); }

// Upper end of |a - [p, p]| with outward rounding.
double distance_to_point(Interval a, double p) { return Interval::magnitude(Interval::sub(a, Interval::point(p))); }

// a * [lo, hi] for a point a.
Interval point_times(double a, Interval v) {
  // An exact zero on either side gives exact zero at once, which also keeps zero times infinity
  // from producing NaN.
  if (a == 0.0 || v.is_exact_zero()) return Interval::zero();
  if (!finite(a)) return Interval::mul({a, a}, v);
  return Interval::outward(a * v.lower, a * v.upper);
}

}  // namespace

// Forms (x * re - y * im) and (x * im + y * re). Exact zero products are passed over so that they
// cause no extra rounding.
ComplexInterval point_times_complex_interval(double x, double y, ComplexInterval ci) noexcept {
  const Interval xr = point_times(x, ci.re), yi = point_times(y, ci.im);
  const Interval xi = point_times(x, ci.im), yr = point_times(y, ci.re);
  ComplexInterval out;
  if (xr.is_exact_zero()) {
    out.re = Interval::neg_or_widen(yi);
  } else if (yi.is_exact_zero()) {
    out.re = xr;
  } else {
    out.re = Interval::sub(xr, yi);
  }
  out.im = Interval::add_or_identity(xi, yr);
  return out;
}

RotorBall rotor_from_intervals(ComplexInterval ci) noexcept {
  const double x = 0.5 * ci.re.upper + 0.5 * ci.re.lower;
  const double y = 0.5 * ci.im.upper + 0.5 * ci.im.lower;
  const double dx = distance_to_point(ci.re, x), dy = distance_to_point(ci.im, y);
  // The sum of the two half-widths is at least the distance from the centre to a corner of the
  // box.
  return {x, y, cap4(Interval::add({dx, dx}, {dy, dy}).upper)};
}

std::optional<RotorBall> rotor_of_phase(double scale_lo, double scale_hi, Interval theta) {
  const double c = theta.lower, d = theta.upper;
  const double e = 0.5 * d + 0.5 * c;
  if (!finite(e)) return std::nullopt;
  // v bounds how far the phase can lie from the midpoint e. The centre is evaluated at e alone,
  // and the spread is added to the radius through the scales.
  const double v = base::fmax(Interval::magnitude(Interval::sub({e, e}, {c, d})),
                              Interval::magnitude(Interval::sub({d, d}, {e, e})));
  const auto trig = spectral_proof::trig_bounds(e, e);
  if (!trig.present) return std::nullopt;
  RotorBall ball = rotor_from_intervals({trig.cosine, trig.sine});
  // If the spread is not finite or a product is NaN, the radius stays at 4, the trivial bound.
  double w = 4.0;
  const double p = scale_lo * v, q = scale_hi * v;
  if (finite(v) && p == p && q == q) w = cap4(Interval::up(p > q ? p : q));
  ball.radius = cap4(Interval::add({ball.radius, ball.radius}, {w, w}).upper);
  return ball;
}

// For unit rotors with errors ra and rb, the product is off by at most ra + rb + ra * rb: two
// radii of 0.01 give 0.0201, before the rounding error of the centre.
RotorBall rotor_product(RotorBall a, RotorBall b) noexcept {
  const ComplexInterval exact =
      point_times_complex_interval(a.x, a.y, {Interval::point(b.x), Interval::point(b.y)});
  const double x = clamp_signed_unit(a.x * b.x - a.y * b.y);
  const double y = clamp_signed_unit(a.y * b.x + a.x * b.y);
  // Measuring the clamped centre against the interval product charges both rounding and clamping
  // to the radius.
  const double e_re = distance_to_point(exact.re, x), e_im = distance_to_point(exact.im, y);
  const Interval g = Interval::add({a.radius, a.radius}, {b.radius, b.radius});
  const double rr = a.radius * b.radius;
  const Interval p{Interval::down(rr), Interval::up(rr)};
  const double e = Interval::add({e_re, e_re}, {e_im, e_im}).upper;
  const Interval total = Interval::add(Interval::add(g, p), {e, e});
  return {x, y, cap4(total.upper)};
}

// The parts of a unit rotor cannot leave [-1, 1], so clamping the box loses no possible value. A
// negative or non-finite radius is an invariant failure.
ComplexInterval rotor_to_intervals(RotorBall ball) {
  if (!finite(ball.radius) || ball.radius < 0.0) base::invariant_failure("rotor radius is not finite and non-negative");
  const Interval r{-ball.radius, ball.radius};
  return {clamp_ends(Interval::add(Interval::point(ball.x), r), -1.0, 1.0),
          clamp_ends(Interval::add(Interval::point(ball.y), r), -1.0, 1.0)};
}

}  // namespace dsp::periodic::taylor
