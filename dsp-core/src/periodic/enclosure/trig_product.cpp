/*
 * Encloses, for j from 0 to 7, the integral over [0, 1] of the degree-7 Bernstein polynomial j
 * times exp(i * theta * t). enclose_trig_product sums the power series in theta for all eight
 * entries together, starting from 1/8 each. After each round trig_tail_check bounds the terms
 * still to come, and the loop ends once every widened part is narrow enough.
 */
#include "dsp/periodic/trig_moments.hpp"

#include "base/num.hpp"

namespace dsp::periodic {
namespace {

using base::finite;

// |[lo, hi]| as an interval.
Interval abs_interval(Interval a) {
  if (a.lower >= 0.0) return a;
  if (a.upper <= 0.0) return {-a.upper, -a.lower};
  return {0.0, -a.lower > a.upper ? -a.lower : a.upper};
}

// Tests the half-width against the tolerance. The ends are halved before they are added so that
// the midpoint cannot overflow, and the distances are rounded up.
bool part_within(Interval a, double tolerance) {
  if (!a.is_finite()) return false;
  const double m = 0.5 * a.upper + 0.5 * a.lower;
  if (!finite(m)) return false;
  double r = 0.0;
  if (a.lower != a.upper) {
    const double e = Interval::up(m - a.lower);
    const double f = Interval::up(a.upper - m);
    r = e > f ? e : f;
  }
  return finite(r) && r <= tolerance;
}

}  // namespace

// Each later term is at most r = rho / (n + 1) times the one before, because (n + 1 + j) / (n + 9)
// is below one for j up to 7. The remainder is thus at most a * r / (1 - r), with |re| + |im|
// standing in for the modulus a. For rho = 2 and n = 3, r is about 0.5 and the remainder about a.
bool trig_tail_check(const std::array<ComplexInterval, 8>& terms, std::array<ComplexInterval, 8>& sums,
                     double rho, std::uint32_t n, double tolerance) noexcept {
  const double r = Interval::div(Interval::point(rho), Interval::point(double(n) + 1.0)).upper;
  if (!finite(r) || r < 0.0 || r >= 1.0) return false;
  const Interval rest = Interval::sub({1.0, 1.0}, {r, r});
  if (!(rest.lower > 0.0)) return false;
  std::array<ComplexInterval, 8> widened;
  for (std::size_t j = 0; j < 8; ++j) {
    const double a = Interval::add_or_identity(abs_interval(terms[j].re), abs_interval(terms[j].im)).upper;
    const double m = Interval::div(Interval::mul({a, a}, {r, r}), rest).upper;
    if (!finite(m) || m < 0.0) return false;
    widened[j].re = Interval::add(sums[j].re, {-m, m});
    widened[j].im = Interval::add(sums[j].im, {-m, m});
    if (!part_within(widened[j].re, tolerance) || !part_within(widened[j].im, tolerance)) return false;
  }
  // sums is replaced only after all eight entries pass, so a failed check leaves the running sums
  // free of tail widening for the next round.
  sums = widened;
  return true;
}

TrigMoments enclose_trig_product(Interval theta, double tolerance) noexcept {
  TrigMoments out;
  if (!theta.is_finite() || !(tolerance > 0.0) || !finite(tolerance)) return out;
  if (theta.is_exact_zero()) {
    out.converged = 1;
    for (auto& e : out.entries) e = {{0.125, 0.125}, {0.0, 0.0}};
    return out;
  }
  const double rho = Interval::magnitude(theta);
  std::array<ComplexInterval, 8> terms, sums;
  for (auto& t : terms) t = {{0.125, 0.125}, {0.0, 0.0}};
  sums = terms;
  if (trig_tail_check(terms, sums, rho, 0, tolerance)) {
    out = {1, sums, 1};
    return out;
  }
  for (std::uint32_t n = 1; n <= 127; ++n) {
    for (std::uint32_t j = 0; j < 8; ++j) {
      // Term n of entry j is the previous term times i * theta * (n + j) / (n * (n + 8)); for n =
      // 1 and j = 0 the fraction is 1/9.
      const Interval f = Interval::div(Interval::point(double(n + j)), Interval::point(double(n * (n + 8))));
      const Interval phi = f.is_exact_zero() ? Interval::zero() : Interval::mul(theta, f);
      // Multiplying by i * phi swaps the parts and negates one. Both new parts must be computed
      // before terms[j] is overwritten.
      const Interval re = Interval::neg_or_widen(Interval::mul_or_zero(phi, terms[j].im));
      const Interval im = Interval::mul_or_zero(phi, terms[j].re);
      if (!re.is_finite() || !im.is_finite() || re.lower > re.upper) return {0, {}, n + 1};
      terms[j] = {re, im};
      sums[j].re = Interval::add_or_identity(sums[j].re, re);
      sums[j].im = Interval::add_or_identity(sums[j].im, im);
      if (!sums[j].re.is_finite() || !sums[j].im.is_finite()) return {0, {}, n + 1};
    }
    if (trig_tail_check(terms, sums, rho, n, tolerance)) return {1, sums, n + 1};
  }
  out.terms = 128;
  return out;
}

}  // namespace dsp::periodic
