#include "synth/envelope/mseg/curve.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "base/cpu.hpp"
#include "synth/numeric/same_bits.hpp"

namespace synth {

namespace {

using DD = DoubleDouble;

#define CURVE_INLINE [[gnu::always_inline]] inline

constexpr double kSeriesLimit = 0.00390625;  // 1/256
constexpr double kScale = 0x1p512;

// expm1(x) / x, 1 at 0.
double relative_growth(double x) noexcept { return x == 0.0 ? 1.0 : std::expm1(x) / x; }

DD pair(double x) noexcept { return {x, 0.0}; }

using synth::same_bits;

bool same_pair(const DD& a, const DD& b) noexcept { return same_bits(a.hi, b.hi) && same_bits(a.lo, b.lo); }

// Pair products and sums with a single renormalisation, accurate to about
// 2^-104 where there is no cancellation, for the correction terms.
CURVE_INLINE DD quick_mul(DD a, DD b) noexcept {
  DD p = DD::two_product(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return DD::fast_two_sum(p.hi, p.lo);
}

CURVE_INLINE DD quick_mul_f64(DD a, double b) noexcept {
  DD p = DD::two_product(a.hi, b);
  p.lo += a.lo * b;
  return DD::fast_two_sum(p.hi, p.lo);
}

CURVE_INLINE DD quick_add(DD a, DD b) noexcept {
  const DD s = DD::two_sum(a.hi, b.hi);
  return DD::fast_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

// a / b: the quotient of the high parts corrected once by the exact
// remainder (a.hi - q b.hi is exact for q this close).
CURVE_INLINE DD quick_div(DD a, DD b) noexcept {
  const double q = a.hi / b.hi;
  const DD p = DD::two_product(q, b.hi);
  const double r = (((a.hi - p.hi) - p.lo) + a.lo) - q * b.lo;
  return DD::fast_two_sum(q, r / b.hi);
}

// The series of s(t) - t = -c t (1 - t) P(t) truncated after c^11.
// The terms decrease by at least 2^-8 each and hardly cancel, so the
// single-renormalisation operations keep every coefficient to about 2^-100,
// far beyond what the correction they feed needs.
CURVE_INLINE void set_up_series(CurveSegment& segment) noexcept {
  const DD c = pair(segment.curve);
  // E(c) = sum c^j / (j + 1)!, j = 0..13.
  DD term = pair(1.0);
  DD e = term;
  for (int j = 1; j <= 13; ++j) {
    term = quick_div(quick_mul(term, c), pair(static_cast<double>(j + 1)));
    e = quick_add(e, term);
  }
  // a_m = c^m / (m + 2)!, m = 1..11.
  std::array<DD, 12> a{};
  a[1] = quick_div(pair(0.5 * segment.curve), pair(3.0));
  for (int m = 2; m <= 11; ++m) a[m] = quick_div(quick_mul(a[m - 1], c), pair(static_cast<double>(m + 2)));
  DD tail{};
  for (int j = 11; j >= 1; --j) {
    tail = quick_add(tail, a[j]);
    segment.series[j] = quick_div(tail, e);
  }
  segment.series[0] = quick_div(quick_add(tail, pair(0.5)), e);
}

// Rounds a pair that the curve's correction did not move, with an exact
// half-ulp tie going to the curve's side (below: toward -inf).
CURVE_INLINE double round_toward_side(DD pair_value, bool below) noexcept {
  const DD v = DD::renormalize(pair_value);
  const int direction = below ? -1 : 1;
  if (std::fabs(v.hi) <= 0x1p-510) return DD::round_scaled_tiny(v, direction);
  double hi = v.hi;
  if (v.lo != 0.0) {
    const double neighbour = std::nextafter(hi, v.lo > 0.0 ? std::numeric_limits<double>::infinity()
                                                           : -std::numeric_limits<double>::infinity());
    const bool tie = neighbour - hi == 2.0 * v.lo;
    if (tie && ((below && v.lo < 0.0) || (!below && v.lo > 0.0))) hi = neighbour;
  }
  return hi * 0x1p-512;
}

// Below this size relative to the line, a correction may leave the line's
// pair unchanged, and the exact line and the tie rule decide.
constexpr double kNegligible = 0x1p-100;

// Whether rounding the pair to binary64 could depend on bits beyond its
// accuracy: the value lies within 2^-100 of a point halfway between two
// neighbours, or in the subnormal range of the scaled values.
CURVE_INLINE bool near_halfway(const DD& v, double margin) noexcept {
  const double magnitude = std::fabs(v.hi);
  if (!(magnitude > 0x1p-510)) return true;
  const std::uint64_t exponent_bits = std::bit_cast<std::uint64_t>(magnitude) & 0x7ff0000000000000ull;
  const double half_ulp = std::bit_cast<double>(exponent_bits) * 0x1p-53;
  const double low = std::fabs(v.lo);
  return std::fabs(low - half_ulp) <= margin || std::fabs(low - 0.5 * half_ulp) <= margin;
}

CURVE_INLINE double straight_value(const CurveSegment& s) noexcept {
  const double n = static_cast<double>(s.length);
  const double k = static_cast<double>(s.position);
  const double rest = static_cast<double>(s.length - s.position);
  const double start = s.start * kScale;
  const double end = s.end * kScale;
  const DD numerator = DD::add(DD::two_product(start, rest), DD::two_product(end, k));
  // The line by the stored reciprocal is accurate to about 2^-104; only a
  // value that close to a rounding boundary needs the exact quotient.
  const DD near_line = quick_mul(numerator, s.reciprocal);
  if (s.curve == 0.0) {
    if (!near_halfway(near_line, 0x1p-100 * std::fabs(near_line.hi))) return DD::to_f64_scaled(near_line);
    return DD::to_f64_scaled(DD::div(numerator, pair(n)));
  }

  // The correction is at most |c| / 4 <= 2^-10 of the span, so t and u by
  // the reciprocal, and the series terms from p5 on in binary64, keep it far
  // more accurate than the final rounding needs.
  const DD t = quick_mul_f64(s.reciprocal, k);
  const DD u = quick_mul_f64(s.reciprocal, rest);
  double tail = s.series[11].hi;
  for (int j = 10; j >= 5; --j) tail = tail * t.hi + s.series[j].hi;
  DD poly{tail, 0.0};
  for (int j = 4; j >= 0; --j) poly = quick_add(quick_mul(poly, t), s.series[j]);
  const DD difference = DD::two_sum(end, -start);
  const DD correction = quick_mul(quick_mul_f64(difference, -s.curve), quick_mul(quick_mul(t, u), poly));
  if (std::fabs(correction.hi) > kNegligible * std::fabs(near_line.hi)) {
    const DD result = quick_add(near_line, correction);
    const double margin = 0x1p-100 * std::fabs(result.hi) + 0x1p-96 * std::fabs(correction.hi);
    if (!near_halfway(result, margin)) return DD::to_f64_scaled(result);
  }
  const DD line = DD::div(numerator, pair(n));
  const DD result = DD::add(line, correction);
  if (same_pair(result, line)) {
    const bool below = (s.curve > 0.0 && s.start < s.end) || (s.curve < 0.0 && s.start > s.end);
    return round_toward_side(result, below);
  }
  return DD::to_f64_scaled(result);
}

CURVE_INLINE double curved_value(CurveSegment& s) noexcept {
  s.progress = quick_add(quick_add(s.progress, quick_mul_f64(s.progress, s.growth)), pair(s.first_increment));
  const DD p = s.progress;
  if (p.hi > 1.0 || (p.hi == 1.0 && p.lo >= 0.0)) return s.end;
  if (p.hi < 0.0 || (p.hi == 0.0 && p.lo <= 0.0)) return s.start;
  const double start = s.start * kScale;
  const DD difference = DD::two_sum(s.end * kScale, -start);
  return DD::to_f64_scaled(quick_add(quick_mul(p, difference), pair(start)));
}

CURVE_INLINE double next_value(CurveSegment& s) noexcept {
  if (s.position != std::numeric_limits<std::uint64_t>::max()) ++s.position;
  if (s.position >= s.length || same_bits(s.start, s.end)) return s.end;
  if (std::fabs(s.curve) <= kSeriesLimit) return straight_value(s);
  return curved_value(s);
}

CURVE_INLINE CurveSegment coefficients(double start, double end, std::uint64_t length, double curve) noexcept {
  CurveSegment s;
  s.start = start;
  s.end = end;
  s.length = length == 0 ? 1 : length;
  s.curve = curve;
  const double n = static_cast<double>(s.length);
  s.growth = std::expm1(curve / n);
  s.first_increment = 1.0 / n * relative_growth(curve / n) / relative_growth(curve);
  if (std::fabs(curve) <= kSeriesLimit) s.reciprocal = DD::div(pair(1.0), pair(n));
  if (curve != 0.0 && std::fabs(curve) <= kSeriesLimit) set_up_series(s);
  return s;
}

[[gnu::target("fma")]] CurveSegment coefficients_fma(double start, double end, std::uint64_t length,
                                                   double curve) noexcept {
  return coefficients(start, end, length, curve);
}
CurveSegment coefficients_portable(double start, double end, std::uint64_t length, double curve) noexcept {
  return coefficients(start, end, length, curve);
}

// The same steps with the fused multiply-add as an instruction rather than
// a library call; the results are the same bits.
[[gnu::target("fma")]] double next_value_fma(CurveSegment& s) noexcept { return next_value(s); }
double next_value_portable(CurveSegment& s) noexcept { return next_value(s); }

}  // namespace

CurveSegment mseg::segment_curve_coefficients(double start, double end, std::uint64_t length, double curve) noexcept {
  return base::cpu_features().fma ? coefficients_fma(start, end, length, curve)
                                  : coefficients_portable(start, end, length, curve);
}

double mseg::segment_curve_next(CurveSegment& s) noexcept {
  return base::cpu_features().fma ? next_value_fma(s) : next_value_portable(s);
}

}  // namespace synth
