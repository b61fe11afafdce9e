/*
 * Encloses the values of a periodic piecewise polynomial over a range of phase.
 * enclose_phase_range splits the range where it crosses an integer, enclose_within_period maps
 * each part onto the frame's equal segments, and segment_polynomial evaluates every segment
 * touched; the results are merged into one hull. An empty optional means that no enclosure was
 * produced, so callers need a fallback.
 */
#include "dsp/periodic/hull.hpp"

#include <cmath>
#include <cstdint>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace dsp::periodic::hull {
namespace {

// Infinity minus itself is NaN, so the comparison fails for infinities as well as for NaN.
bool finite(double v) { return v - v == 0.0; }

}  // namespace

Interval segment_polynomial(const Segment& c, Interval u) noexcept {
  Interval v = Interval::mul(Interval::point(c[7]), u);
  for (int k = 6; k >= 1; --k) v = Interval::mul(Interval::add(v, Interval::point(c[k])), u);
  return Interval::add(v, Interval::point(c[0]));
}

// Scales the offset from base by the segment count and clamps it to [0, n]. With 8 segments and
// base 0, the range 0.3 to 0.45 becomes about 2.4 to 3.6 and touches segments 2 and 3. An empty
// frame is an invariant failure.
std::optional<Interval> enclose_within_period(Frame frame, double x, double y, double base) {
  if (frame.empty()) base::invariant_failure("periodic frame without segments");
  const std::size_t n = frame.size();
  const double nf = static_cast<double>(n);
  const Interval t = Interval::sub({x, y}, Interval::point(base));
  const Interval s = Interval::outward(t.lower * nf, t.upper * nf);
  const double hi = base::fmin(nf, base::fmax(0.0, s.upper));
  const double lo = base::fmin(nf, base::fmax(0.0, s.lower));
  const auto trunc_hi = base::saturating_cast<std::uint64_t>(hi);
  const std::uint64_t j_hi = std::min<std::uint64_t>(n - 1, trunc_hi);
  const std::uint64_t j_lo = std::min<std::uint64_t>(n - 1, base::saturating_cast<std::uint64_t>(lo));
  // A range touching five or more segments is declined.
  if (j_hi >= j_lo && j_hi - j_lo >= 4) return std::nullopt;

  bool any = false;
  Interval hull{};
  auto take = [&](Interval v) {
    if (!any) {
      hull = v;
      any = true;
    } else {
      hull = {base::fmin(hull.lower, v.lower), base::fmax(hull.upper, v.upper)};
    }
  };
  if (trunc_hi >= j_lo) {
    for (std::uint64_t j = j_lo; j <= j_hi; ++j) {
      if (j >= n) base::invariant_failure("segment index beyond the frame");
      const double jf = static_cast<double>(j);
      const double l = base::fmax(lo, jf);
      const double h = base::fmin(hi, jf + 1.0);
      if (!finite(l) || !finite(h) || l > h) return std::nullopt;
      // Clamping removes the outward rounding that could push the local coordinate outside its
      // segment.
      const Interval u = clamp_ends(Interval::sub({l, h}, Interval::point(jf)), 0.0, 1.0);
      take(segment_polynomial(frame[j], u));
    }
  }
  // The end of the period is also the start of the next, so the first segment's starting value
  // must be in the hull too.
  if (hi >= nf) take(segment_polynomial(frame[0], {0.0, 0.0}));
  if (!any) return std::nullopt;
  return hull;
}

std::optional<Interval> enclose_phase_range(Frame frame, double a, double b) {
  const double c = std::floor(a), d = std::floor(b);
  if (c == d) return enclose_within_period(frame, a, b, c);
  // Exactly one integer boundary may be crossed. For 1.9 to 2.1 the parts are 1.9 to 2 with base 1
  // and 2 to 2.1 with base 2, and both must succeed.
  if (d - c == 1.0 && finite(a) && finite(d) && finite(b) && a <= d) {
    const auto r1 = enclose_within_period(frame, a, d, c);
    const auto r2 = enclose_within_period(frame, d, b, d);
    if (r1 && r2) return Interval{base::fmin(r1->lower, r2->lower), base::fmax(r1->upper, r2->upper)};
  }
  return std::nullopt;
}

}  // namespace dsp::periodic::hull
