/*
 * Bounds everything beyond order 23 in a product of polynomials: a degree-7 polynomial composed
 * with a phase polynomial, times one to three amplitude polynomials. bounds re-centres a degree-7
 * polynomial at t0, and solve_amplitude_bounds takes coefficients of that shape, replaces them by
 * magnitudes and looks for a good radius. Each candidate radius goes through cauchy_tail_bound,
 * which does the interval arithmetic that the result rests on; the search itself uses plain
 * doubles because it only chooses candidates. A TailPowerCache can be passed through to reuse 24th
 * powers, and it serves the first b it is given.
 */
#include <bit>
#include <cstdint>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "dsp/periodic/cell_taylor.hpp"

namespace dsp::periodic {
namespace {

constexpr double kTwo30 = 1073741824.0;

using base::finite;

}  // namespace

// Returns e when rho is exactly 2^e with e from 0 to 30, otherwise -1. A power of two has an empty
// mantissa field, and the exponent field is biased by 1023: 8.0 stores 1026, which gives 3.
int power_of_two_index(double rho) noexcept {
  if (!(rho > 0.0) || !finite(rho)) return -1;
  const auto bits = std::bit_cast<std::uint64_t>(rho);
  if ((bits & 0x000FFFFFFFFFFFFFull) != 0) return -1;
  const int e = static_cast<int>(bits >> 52) - 1023;
  return e >= 0 && e <= 30 ? e : -1;
}

// Finds the smallest power of two, at least 1, that is strictly greater than b, so that b / rho
// stays below one. b = 5 gives 8 and b = 4 also gives 8; b of 2^30 or more gives nothing.
std::optional<double> start_radius(double b) noexcept {
  if (b < 1.0) return 1.0;
  double rho = 1.0;
  while (rho <= b && rho < kTwo30) rho *= 2.0;
  if (rho <= b) return std::nullopt;
  return rho;
}

// A full slot is returned without looking at q, so q must depend on b and k alone. That is why the
// cache binds to the first b, compared bit by bit, and computes directly for another b. k indexes
// state_ unchecked and must be a valid slot.
Interval TailPowerCache::power(double b, int k, Interval q) {
  if (!initialised_) {
    initialised_ = true;
    b_ = b;
  } else if (std::bit_cast<std::uint64_t>(b_) != std::bit_cast<std::uint64_t>(b)) {
    return cell_taylor::power24(q);
  }
  const auto slot = static_cast<std::size_t>(k);
  if (state_[slot] == Slot::Full) return powers_[slot];
  if (state_[slot] == Slot::Filling) base::invariant_failure("tail power slot filled re-entrantly");
  // Marking the slot before the computation lets a nested request for the same slot fail loudly
  // instead of reading a half-made value.
  state_[slot] = Slot::Filling;
  powers_[slot] = cell_taylor::power24(q);
  state_[slot] = Slot::Full;
  return powers_[slot];
}

namespace cell_taylor {
namespace {

constexpr Interval kOne{1.0, 1.0};

Interval mul(Interval a, Interval b) { return Interval::mul_or_zero(a, b); }
Interval add(Interval a, Interval b) { return Interval::add_or_identity(a, b); }

// Highest index that is not exact zero; 0 when only the constant (or nothing) is.
std::size_t effective_degree(std::span<const Interval> c) {
  for (std::size_t i = c.size(); i-- > 1;) {
    if (!c[i].is_exact_zero()) return i;
  }
  return 0;
}

bool all_zero(std::span<const Interval> c) {
  for (const Interval& v : c) {
    if (!v.is_exact_zero()) return false;
  }
  return true;
}

bool all_finite(std::span<const Interval> c) {
  for (const Interval& v : c) {
    if (!v.is_finite()) return false;
  }
  return true;
}

// Plain f64 value and derivative of a majorant polynomial at x.
struct ValueSlope {
  double value;
  double slope;
};
template <std::size_t N>
ValueSlope horner_with_slope(const std::array<double, N>& c, double x) {
  double v = c[N - 1], d = 0.0;
  for (std::size_t i = N - 1; i-- > 0;) {
    // The slope must be updated before the value because it needs the old v. For c = {1, 2, 3} at
    // x = 2, (v, d) runs (3, 0), (8, 3), (17, 14).
    d = d * x + v;
    v = v * x + c[i];
  }
  return {v, d};
}

// Outward Horner of a majorant at an interval point, zero-aware.
template <std::size_t N>
Interval interval_horner(const std::array<double, N>& c, Interval x) {
  Interval v = Interval::point(c[N - 1]);
  for (std::size_t i = N - 1; i-- > 0;) v = add(mul(v, x), Interval::point(c[i]));
  return v;
}

}  // namespace

Interval power24(Interval q) noexcept {
  Interval r = kOne;
  for (int i = 0; i < 24; ++i) r = mul(r, q);
  return r;
}

// Computes the coefficients w[k] of h^k in c(t0 + h). Non-finite coefficients or a t0 reaching
// outside [0, 1] give nothing, and an exact zero t0 copies the coefficients without rounding.
std::optional<CellTaylor> bounds(std::span<const double, 8> c, Interval t0) noexcept {
  for (double v : c) {
    if (!finite(v)) return std::nullopt;
  }
  if (!t0.is_finite() || t0.lower < 0.0 || t0.upper > 1.0) return std::nullopt;
  CellTaylor w{};
  if (t0.is_exact_zero()) {
    for (std::size_t i = 0; i < 8; ++i) w[i] = Interval::point(c[i]);
    return w;
  }
  w[0] = Interval::point(c[7]);
  for (int ci = 6, e = 1; ci >= 0; --ci, ++e) {
    // Each pass multiplies the polynomial so far by (t0 + h) and adds the next coefficient. k runs
    // downwards so that w[k - 1] still holds the previous pass, and w[0] goes last for the same
    // reason. For x^2 at t0 = 0.5 the result is 0.25, 1, 1.
    for (int k = e; k >= 1; --k) w[k] = add(w[k - 1], mul(t0, w[k]));
    w[0] = add(Interval::point(c[ci]), mul(t0, w[0]));
  }
  if (!all_finite(w)) return std::nullopt;
  return w;
}

// Cauchy's estimate limits the order-n coefficient by M / rho^n, where M is the majorant product
// at rho. Summing from n = 24 at distance b gives M * q^24 / (1 - q) with q = b / rho, so q must
// be provably below one. a_hat needs at least one row.
RadiusBound cauchy_tail_bound(const std::array<double, 8>& p_hat, const std::array<double, 20>& phi_hat,
                              std::span<const std::array<double, 20>> a_hat, double b, double rho,
                              TailPowerCache* cache) {
  const Interval q = Interval::div(Interval::point(b), Interval::point(rho));
  if (!finite(q.lower) || !finite(q.upper) || !(q.upper < 1.0)) return {};
  const Interval r = Interval::sub(kOne, q);
  if (!(r.lower > 0.0)) return {};
  const int k = power_of_two_index(rho);
  // The cache is used only when rho is a power of two with a slot, because then b and k determine
  // q.
  const Interval q24 = (cache && k >= 0 && b > 0.0 && finite(b) && b < rho) ? cache->power(b, k, q) : power24(q);

  const Interval x = interval_horner(phi_hat, Interval::point(rho));
  const Interval px = x.is_exact_zero() ? Interval::point(p_hat[0]) : interval_horner(p_hat, x);
  Interval amp = interval_horner(a_hat[0], Interval::point(rho));
  for (std::size_t j = 1; j < a_hat.size(); ++j) amp = mul(amp, interval_horner(a_hat[j], Interval::point(rho)));
  const Interval bound = Interval::mul(Interval::mul(px, Interval::div(q24, r)), amp);
  if (!x.is_finite() || !px.is_finite() || !amp.is_finite() || !finite(bound.lower)) return {};
  if (bound.upper == 0.0 || (bound.upper > 0.0 && finite(bound.upper))) return {true, bound.upper};
  return {};
}

// Needs m from 1 to 3, 20 coefficients per amplitude row, a finite positive b and a phase without
// a constant term. count reports how many distinct radii were tried, including those that gave no
// bound.
AmplitudeTailBound solve_amplitude_bounds(const CellTaylor& p, std::span<const Interval, 20> phi,
                                          std::span<const Interval> amplitudes, std::size_t m,
                                          double b, TailPowerCache* cache) {
  AmplitudeTailBound result;
  if (m < 1 || m > 3) return result;
  if (amplitudes.size() < 20 * m) base::invariant_failure("amplitude rows shorter than their count");
  const auto amps = amplitudes.first(20 * m);
  if (!all_finite(p) || !all_finite(phi) || !all_finite(amps)) return result;
  if (!phi[0].is_exact_zero() || !(b > 0.0) || !finite(b)) return result;

  std::size_t s = 0;
  bool zero_amplitude = false;
  for (std::size_t j = 0; j < m; ++j) {
    const auto row = amps.subspan(20 * j, 20);
    s += effective_degree(row);
    zero_amplitude = zero_amplitude || all_zero(row);
  }
  const std::size_t d_p = effective_degree(p), d_phi = effective_degree(phi);
  // The whole product has degree at most s + d_p * d_phi, so up to 23 the tail is exactly zero and
  // no radius is needed. Degrees 7 and 3 with constant amplitudes give 21 and stop here; 7 and 4
  // give 28 and go on.
  if (all_zero(p) || zero_amplitude || s + d_p * d_phi <= 23) return {true, 0.0, 0};

  std::array<double, 8> p_hat;
  std::array<double, 20> phi_hat;
  std::array<std::array<double, 20>, 3> a_hat{};
  for (std::size_t i = 0; i < 8; ++i) p_hat[i] = Interval::magnitude(p[i]);
  for (std::size_t i = 0; i < 20; ++i) phi_hat[i] = Interval::magnitude(phi[i]);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < 20; ++i) a_hat[j][i] = Interval::magnitude(amps[20 * j + i]);
  }
  const std::span<const std::array<double, 20>> a_rows(a_hat.data(), m);

  const auto rho0 = start_radius(b);
  if (!rho0) return result;
  constexpr double kLimit = 1073741824.0;
  double s_radius = *rho0, u = *rho0;
  // Apart from the factor 1 / (1 - q), the bound varies as M(rho) / rho^24, which falls while rho
  // * M' / M is below 24. The loop therefore doubles the radius until that growth rate g passes 24
  // or a value overflows, leaving s_radius as the last accepted radius and u as the last one
  // examined.
  while (s_radius < kLimit) {
    u = 2.0 * s_radius;
    const ValueSlope ph = horner_with_slope(phi_hat, u);
    const double w = ph.value;
    const ValueSlope pw = horner_with_slope(p_hat, w);
    // By the chain rule the composition's growth rate is the product of the two separate rates.
    // The guard avoids dividing by zero.
    double g = (pw.value > 0.0 && w > 0.0) ? (u * ph.slope / ph.value) * (w * pw.slope / pw.value) : 0.0;
    for (const auto& row : a_rows) {
      const ValueSlope av = horner_with_slope(row, u);
      if (av.value > 0.0) g += u * av.slope / av.value;
    }
    if (!finite(w) || !finite(pw.value) || !finite(g) || g > 24.0) break;
    s_radius = u;
  }

  double tried[5];
  std::uint32_t count = 0;
  // Skips radii already tried and keeps the smallest successful bound. There are at most five
  // calls, which is what tried has room for.
  auto evaluate = [&](double rho) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (tried[i] == rho) return;
    }
    tried[count++] = rho;
    const RadiusBound r = cauchy_tail_bound(p_hat, phi_hat, a_rows, b, rho, cache);
    if (r.success && (!result.present || r.bound < result.bound)) {
      result.present = true;
      result.bound = r.bound;
    }
  };
  evaluate(*rho0);
  // The candidates surround the search result. With b = 3 and a stop at u = 32, they are 4, 8, 16,
  // 32 and 64.
  evaluate(s_radius / 2.0 > *rho0 ? s_radius / 2.0 : *rho0);
  evaluate(s_radius);
  const double up = u < kLimit ? u : kLimit;
  if (up != s_radius) evaluate(up);
  const double four = 4.0 * s_radius < kLimit ? 4.0 * s_radius : kLimit;
  if (four != s_radius) evaluate(four);
  result.count = count;
  return result;
}

}  // namespace cell_taylor
}  // namespace dsp::periodic
