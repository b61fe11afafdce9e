/*
 * Steps a segment from start to end along expm1(c t) / expm1(c), one sample per call. The
 * coefficients are worked out once; segment_curve_next then moves the position and picks a path.
 * Near-zero curves are computed afresh from the position as a line plus a small correction, larger
 * ones by a running recurrence in progress, which depends on one call per sample.
 */
#include "synth/envelope/mseg/curve.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace synth {

namespace {

using DD = DoubleDouble;

constexpr double kSeriesLimit = 0.00390625;  // 1/256
// Endpoints are scaled up so that the low halves of small products do not underflow; the results
// are scaled back by 2^-512.
constexpr double kScale = 0x1p512;

// expm1(x) / x, 1 at 0.
double relative_growth(double x) noexcept { return x == 0.0 ? 1.0 : std::expm1(x) / x; }

DD pair(double x) noexcept { return {x, 0.0}; }

bool same_bits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_pair(const DD& a, const DD& b) noexcept { return same_bits(a.hi, b.hi) && same_bits(a.lo, b.lo); }

// The series of s(t) - t = -c t (1 - t) P(t) truncated after c^11.
void set_up_series(CurveSegment& segment) noexcept {
  const DD c = pair(segment.curve);
  // E(c) = sum c^j / (j + 1)!, j = 0..13.
  DD term = pair(1.0);
  DD e = term;
  for (int j = 1; j <= 13; ++j) {
    term = DD::div(DD::mul(term, c), pair(static_cast<double>(j + 1)));
    e = DD::add(e, term);
  }
  // a_m = c^m / (m + 2)!, m = 1..11.
  std::array<DD, 12> a{};
  a[1] = DD::div(pair(0.5 * segment.curve), pair(3.0));
  for (int m = 2; m <= 11; ++m) a[m] = DD::div(DD::mul(a[m - 1], c), pair(static_cast<double>(m + 2)));
  DD tail{};
  // Going down from 11 keeps tail equal to the sum of a_m for m >= j, the coefficient of t^j
  // before the division by E.
  for (int j = 11; j >= 1; --j) {
    tail = DD::add(tail, a[j]);
    segment.series[j] = DD::div(tail, e);
  }
  segment.series[0] = DD::div(DD::add_f64(tail, 0.5), e);
}

// Rounds a pair that the curve's correction did not move, with an exact
// half-ulp tie going to the curve's side (below: toward -inf).
double round_toward_side(DD pair_value, bool below) noexcept {
  const DD v = DD::renormalize(pair_value);
  const int direction = below ? -1 : 1;
  // 2^-510 scaled back is 2^-1022, the smallest normal double, so below it the scaling itself
  // could round a second time.
  if (std::fabs(v.hi) <= 0x1p-510) return DD::round_scaled_tiny(v, direction);
  double hi = v.hi;
  if (v.lo != 0.0) {
    const double neighbour = std::nextafter(hi, v.lo > 0.0 ? std::numeric_limits<double>::infinity()
                                                           : -std::numeric_limits<double>::infinity());
    // hi = 1 and lo = -2^-54 is a tie with 1 - 2^-53: below takes that neighbour, otherwise 1
    // stays.
    const bool tie = neighbour - hi == 2.0 * v.lo;
    if (tie && ((below && v.lo < 0.0) || (!below && v.lo > 0.0))) hi = neighbour;
  }
  return hi * 0x1p-512;
}

double straight_value(const CurveSegment& s) noexcept {
  const double n = static_cast<double>(s.length);
  const double k = static_cast<double>(s.position);
  const double rest = static_cast<double>(s.length - s.position);
  const double start = s.start * kScale;
  const double end = s.end * kScale;
  const DD numerator = DD::add(DD::two_product(start, rest), DD::two_product(end, k));
  const DD line = DD::div(numerator, pair(n));
  if (s.curve == 0.0) return DD::to_f64_scaled(line);

  const DD t = DD::div(pair(k), pair(n));
  const DD u = DD::div(pair(rest), pair(n));
  DD poly = s.series[11];
  for (int j = 10; j >= 0; --j) poly = DD::add(DD::mul(poly, t), s.series[j]);
  const DD difference = DD::two_sum(end, -start);
  DD correction = DD::mul(difference, pair(-s.curve));
  correction = DD::mul(DD::mul(DD::mul(correction, t), u), poly);
  const DD result = DD::add(line, correction);
  // The correction was too small to change the pair, but its sign still tells on which side of the
  // line the true value lies.
  if (same_pair(result, line)) {
    // A positive curve lags the line, so a rising segment runs below it; a negative curve leads,
    // so a falling one does.
    const bool below = (s.curve > 0.0 && s.start < s.end) || (s.curve < 0.0 && s.start > s.end);
    return round_toward_side(result, below);
  }
  return DD::to_f64_scaled(result);
}

double curved_value(CurveSegment& s) noexcept {
  // p becomes p * e^(c/n) + first_increment. With length 2 and curve 2 ln 2, growth is 1 and the
  // first increment 1/3, so p goes from 0 to 1/3.
  s.progress = DD::add_f64(DD::add(s.progress, DD::mul(s.progress, pair(s.growth))), s.first_increment);
  const DD p = s.progress;
  if (p.hi > 1.0 || (p.hi == 1.0 && p.lo >= 0.0)) return s.end;
  if (p.hi < 0.0 || (p.hi == 0.0 && p.lo <= 0.0)) return s.start;
  const double start = s.start * kScale;
  const DD difference = DD::two_sum(s.end * kScale, -start);
  return DD::to_f64_scaled(DD::add_f64(DD::mul(p, difference), start));
}

}  // namespace

CurveSegment mseg::segment_curve_coefficients(double start, double end, std::uint64_t length, double curve) noexcept {
  CurveSegment s;
  s.start = start;
  s.end = end;
  s.length = length == 0 ? 1 : length;
  s.curve = curve;
  const double n = static_cast<double>(s.length);
  s.growth = std::expm1(curve / n);
  s.first_increment = 1.0 / n * relative_growth(curve / n) / relative_growth(curve);
  if (curve != 0.0 && std::fabs(curve) <= kSeriesLimit) set_up_series(s);
  return s;
}

double mseg::segment_curve_next(CurveSegment& s) noexcept {
  // Stops at the maximum, as wrapping to 0 would start the segment again.
  if (s.position != std::numeric_limits<std::uint64_t>::max()) ++s.position;
  if (s.position >= s.length || same_bits(s.start, s.end)) return s.end;
  if (std::fabs(s.curve) <= kSeriesLimit) return straight_value(s);
  return curved_value(s);
}

}  // namespace synth
