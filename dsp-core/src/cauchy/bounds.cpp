/*
 * Computes a Cauchy-type upper bound for a series tail: c times the rows' majorants, times exp(2
 * pi d A(rho)), times (b/rho)^m / (1 - b/rho), for some rho above b. bounds() checks its input,
 * settles the cases with no tail and searches for good radii in plain double arithmetic;
 * bound_at_radius() then evaluates each candidate with outward rounding. Each radius that succeeds
 * gives a valid bound, so the search affects only how tight the smallest one is. A plan in the
 * context, when present, supplies reusable phase values.
 */
#include "dsp/cauchy/bounds.hpp"

namespace dsp::cauchy {
namespace {

constexpr double kTwo30 = 1073741824.0;
// Integers up to 2^53 convert to double exactly, so the cast of d in bounds() loses nothing.
constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;

// Infinity minus itself and NaN minus itself are both NaN, so the comparison fails for them.
bool finite(double v) { return v - v == 0.0; }

double up(double v) { return Interval::up(v); }

// acc * rho for rho > 0, outward; an exact zero stays.
Interval times_radius(Interval acc, double rho) {
  if (acc.is_exact_zero()) return acc;
  return Interval::outward(acc.lower * rho, acc.upper * rho);
}

// sum_{i = from}^{19} m_i rho^i without the factor rho^from.
Interval outward_horner(const Magnitudes& m, double rho, std::size_t from) {
  Interval acc = Interval::zero();
  for (std::size_t i = 20; i-- > from;) {
    acc = Interval::add_or_identity(times_radius(acc, rho), Interval::point(m[i]));
  }
  return acc;
}

struct ValueSlope {
  double value;
  double slope;
};
// The slope must be updated first because it needs the value from before this step. For 1 + 2x +
// 3x^2 at x = 2 the value runs 3, 8, 17 and the slope 0, 3, 14. Rounding is not directed, so the
// results may steer the radius search but not enter a bound.
ValueSlope horner_with_slope(const Magnitudes& c, double x) {
  double v = c[19], d = 0.0;
  for (std::size_t i = 19; i-- > 0;) {
    d = d * x + v;
    v = v * x + c[i];
  }
  return {v, d};
}

// An empty row counts as zero, which lets a phase with a single coefficient pass as constant in
// bounds().
bool all_exact_zero(std::span<const Interval> row) {
  for (const Interval& v : row) {
    if (!v.is_exact_zero()) return false;
  }
  return true;
}

// 1 + the index of the last coefficient that is not exact zero.
std::size_t used_length(std::span<const Interval> row) {
  for (std::size_t i = row.size(); i-- > 0;) {
    if (!row[i].is_exact_zero()) return i + 1;
  }
  return 0;
}

}  // namespace

// Leaves out the constant coefficient; the last product restores the factor rho that the Horner
// sum omits. Magnitudes {5, 1, 2} at rho = 2 give (1 + 2 * 2) * 2 = 10 before rounding.
Interval phase_majorant_uncached(double rho, const Magnitudes& magnitudes) noexcept {
  return Interval::mul_or_zero(outward_horner(magnitudes, rho, 1), {rho, rho});
}

// Yields the sum of i * m_i * rho^i, which is rho times the majorant's derivative: the pass for i
// = 0 adds nothing but still multiplies by rho. Magnitudes {5, 1, 2} at rho = 2 run 4, 9, 18.
double derivative_sum_uncached(double rho, const Magnitudes& magnitudes) noexcept {
  double sum = 0.0;
  for (std::size_t i = 20; i-- > 0;) sum = sum * rho + double(i) * magnitudes[i];
  return sum;
}

Magnitudes coefficient_magnitudes(const Interval* phi, std::size_t count) noexcept {
  Magnitudes m{};
  for (std::size_t i = 0; i < count && i < 20; ++i) m[i] = Interval::magnitude(phi[i]);
  return m;
}

Magnitudes row_magnitude(std::span<const Interval> row) noexcept {
  return coefficient_magnitudes(row.data(), row.size());
}

std::array<Magnitudes, 3> row_magnitudes(std::span<const std::span<const Interval>> rows,
                                         std::size_t n) noexcept {
  std::array<Magnitudes, 3> out{};
  for (std::size_t j = 0; j < n && j < 3 && j < rows.size(); ++j) out[j] = row_magnitude(rows[j]);
  return out;
}

// Halves x until it is at most 1/16, sums the Taylor series there with each step rounded up, then
// squares once per halving. For x = 1 that is four halvings and four squarings. An overflow while
// squaring gives no bound.
std::optional<double> exp_upper_bound(double x) noexcept {
  if (!finite(x) || x < 0.0 || x > 1024.0) return std::nullopt;
  if (x == 0.0) return 1.0;
  int halvings = 0;
  while (x > 0.0625) {
    x *= 0.5;
    ++halvings;
  }
  double term = 1.0, sum = 1.0;
  for (int k = 1; k <= 12; ++k) {
    term = up(up(term * x) / k);
    sum = up(sum + term);
  }
  term = up(up(term * x) / 13);
  // From the 13th term on, each term is at most x/14 times the one before, so a geometric series
  // covers the remainder. The divisor is rounded down to keep the quotient an upper bound.
  sum = up(sum + up(term / Interval::down(1.0 - up(x / 14))));
  for (int i = 0; i < halvings; ++i) {
    sum = up(sum * sum);
    if (!finite(sum)) return std::nullopt;
  }
  if (!finite(sum) || !(sum >= 1.0)) return std::nullopt;
  return sum;
}

RadiusBound bound_at_radius(const Magnitudes& phase, const std::array<Magnitudes, 3>& rows,
                            std::size_t n, double c, std::uint64_t d, Interval two_pi_d, double b,
                            double rho, const Context& context) {
  if (rho <= b) return {};
  const Interval a = context.plan ? phase_plan::phase_majorant(*context.plan, rho, phase)
                                  : phase_majorant_uncached(rho, phase);
  Interval p = outward_horner(rows[0], rho, 0);
  for (std::size_t j = 1; j < n; ++j) p = Interval::mul_or_zero(p, outward_horner(rows[j], rho, 0));
  const auto x = context.plan ? phase_plan::exp_bound_cached(*context.plan, rho, d, two_pi_d, a)
                              : exp_upper_bound(Interval::mul_or_zero(two_pi_d, a).upper);
  if (!x) return {};
  const Interval q = Interval::div({b, b}, {rho, rho});
  const Interval s = Interval::sub({1.0, 1.0}, q);
  // Rounding can bring the lower end of 1 - b/rho down to zero when rho is barely above b, and the
  // division below needs it positive.
  if (!(s.lower > 0.0)) return {};
  Interval qm{1.0, 1.0};
  const int k = periodic::power_of_two_index(rho);
  // Stored powers are used only for m = 24 at a radius with a power-of-two index; otherwise q is
  // multiplied in m times.
  if (context.powers && context.m == 24 && b > 0.0 && finite(b) && k >= 0 && rho > b) {
    qm = context.powers->power(b, k, q);
  } else {
    for (std::uint32_t i = 0; i < context.m; ++i) qm = Interval::mul_or_zero(qm, q);
  }
  const Interval cp = Interval::mul_or_zero({c, c}, p);
  const Interval tail = Interval::mul_or_zero({*x, *x}, Interval::div(qm, s));
  const double bound = Interval::mul_or_zero(cp, tail).upper;
  if (!finite(bound) || bound < 0.0) return {};
  return {true, bound};
}

PhaseTailBound bounds(std::span<const Interval> phi, std::span<const std::span<const Interval>> rows,
                      double c, std::uint64_t d, double b, const Context& context) {
  const std::size_t count = phi.size(), n = rows.size();
  if (count < 1 || count > 20 || n < 1 || n > 3) return {};
  for (const Interval& v : phi) {
    if (!v.is_finite()) return {};
  }
  for (const auto& row : rows) {
    if (row.empty() || row.size() > 20) return {};
    for (const Interval& v : row) {
      if (!v.is_finite()) return {};
    }
  }
  if (!finite(c) || c < 0.0 || d > kTwo53 || !finite(b) || b < 0.0) return {};
  if (context.m < 1 || context.m > 64) return {};

  if (c == 0.0 || b == 0.0) return {true, 0.0};
  for (const auto& row : rows) {
    if (all_exact_zero(row)) return {true, 0.0};
  }
  // With a constant phase only the product of the rows remains, a polynomial of finite degree.
  // Used lengths 8, 8 and 7 total 23 and give degree 20, so for m = 24 there is no tail.
  if (d == 0 || all_exact_zero(phi.subspan(1))) {
    std::size_t total = 0;
    for (const auto& row : rows) total += used_length(row);
    if (total < context.m) return {true, 0.0};
  }

  // A plan must have been made from this same phi, because its magnitudes replace those of the
  // argument.
  const Magnitudes phase = context.plan ? phase_plan::magnitudes(*context.plan)
                                        : coefficient_magnitudes(phi.data(), count);
  const std::array<Magnitudes, 3> row_mags = row_magnitudes(rows, n);

  Interval two_pi;
  if (!spectral_proof::two_pi(two_pi)) return {};
  const double df = static_cast<double>(d);
  const Interval two_pi_d = Interval::outward(two_pi.lower * df, two_pi.upper * df);
  if (!two_pi_d.is_finite()) return {};
  const double big_d = two_pi_d.upper;

  const std::optional<double> start = periodic::start_radius(b);
  if (!start) return {};
  const double rho0 = *start;

  double s_radius = rho0, u = rho0;
  // g is rho times the derivative of the logarithm of exponential and rows, while rho^-m
  // contributes -m. As long as g stays at or below m at the doubled radius, the bound is still
  // falling there, apart from the 1 / (1 - b/rho) factor, so the radius moves up. On exit u is
  // twice s_radius.
  for (;;) {
    u = 2.0 * s_radius;
    if (s_radius >= kTwo30) break;
    double g = big_d * (context.plan ? phase_plan::derivative_sum(*context.plan, u, phase)
                                     : derivative_sum_uncached(u, phase));
    for (std::size_t j = 0; j < n; ++j) {
      const ValueSlope a = horner_with_slope(row_mags[j], u);
      if (a.value > 0.0) g += u * a.slope / a.value;
    }
    if (!finite(g) || g > double(context.m)) break;
    s_radius = u;
  }

  PhaseTailBound result;
  double tried[5];
  int evaluated = 0;
  // Skips a radius already tried, and keeps the smallest bound. The array `tried` has one place
  // for each of the five calls below, so another call needs a larger array.
  auto evaluate = [&](double rho) {
    for (int i = 0; i < evaluated; ++i) {
      if (tried[i] == rho) return;
    }
    tried[evaluated++] = rho;
    const RadiusBound r = bound_at_radius(phase, row_mags, n, c, d, two_pi_d, b, rho, context);
    if (r.success && (!result.present || r.bound < result.bound)) result = {true, r.bound};
  };
  // Tries the start and the neighbours of the radius found, capped at 2^30. With rho0 = 2 and
  // s_radius = 16 these are 2, 8, 16, 32 and 64. If none succeeds, the result stays absent.
  evaluate(rho0);
  evaluate(s_radius / 2.0 > rho0 ? s_radius / 2.0 : rho0);
  evaluate(s_radius);
  evaluate(u < kTwo30 ? u : kTwo30);
  evaluate(4.0 * s_radius < kTwo30 ? 4.0 * s_radius : kTwo30);
  return result;
}

}  // namespace dsp::cauchy
