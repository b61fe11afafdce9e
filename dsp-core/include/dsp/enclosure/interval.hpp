#pragma once
// A closed interval of two doubles whose every computed end is stepped one
// representable value outward, so the exact result always lies inside.
// Undefined results (NaN ends, reversed pairs) become the whole line. Only the
// zero-aware operations keep an exact [0, 0].
#include <bit>
#include <cstdint>
#include <limits>

namespace dsp {

struct MidpointRadius {
  double midpoint;
  double radius;
};

struct Interval {
  double lower = 0.0;
  double upper = 0.0;

  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr double kTiny = std::numeric_limits<double>::denorm_min();

  static constexpr Interval entire() noexcept { return {-kInf, kInf}; }
  static constexpr Interval zero() noexcept { return {0.0, 0.0}; }
  // [x, x]; a NaN gives the whole line.
  static constexpr Interval point(double x) noexcept {
    return x == x ? Interval{x, x} : entire();
  }

  constexpr bool is_exact_zero() const noexcept { return lower == 0.0 && upper == 0.0; }
  constexpr bool is_finite() const noexcept {
    return lower - lower == 0.0 && upper - upper == 0.0;
  }

  // The adjacent representable value toward -inf / +inf, on the bit pattern.
  // Zero of either sign steps to the smallest subnormal; -inf (down) and
  // +inf (up) stay; NaN stays NaN.
  static constexpr double down(double v) noexcept {
    if (v != v || v == -kInf) return v;
    if (v == 0.0) return -kTiny;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return std::bit_cast<double>(v < 0.0 ? bits + 1 : bits - 1);
  }
  static constexpr double up(double v) noexcept {
    if (v != v || v == kInf) return v;
    if (v == 0.0) return kTiny;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return std::bit_cast<double>(v > 0.0 ? bits + 1 : bits - 1);
  }

  // The hull of two computed ends p and q (in either order), stepped one value
  // outward; a NaN end gives the whole line.
  static constexpr Interval outward(double p, double q) noexcept {
    if (p != p || q != q) return entire();
    return p <= q ? Interval{down(p), up(q)} : Interval{down(q), up(p)};
  }

  // Bounds |v| for every v in the interval.
  static constexpr double magnitude(Interval a) noexcept {
    if (a.lower >= 0.0) return a.upper;
    if (a.upper <= 0.0) return -a.lower;
    return -a.lower > a.upper ? -a.lower : a.upper;
  }

  static constexpr Interval add(Interval a, Interval b) noexcept {
    const double lo = a.lower + b.lower;
    const double hi = a.upper + b.upper;
    if (!(hi >= lo)) return entire();
    return {down(lo), up(hi)};
  }

  static constexpr Interval sub(Interval a, Interval b) noexcept {
    const double lo = a.lower - b.upper;
    const double hi = a.upper - b.lower;
    if (!(hi >= lo)) return entire();
    return {down(lo), up(hi)};
  }

  static constexpr Interval mul(Interval a, Interval b) noexcept {
    const double p1 = a.lower * b.lower;
    const double p2 = a.lower * b.upper;
    if (p1 != p1 || p2 != p2) return entire();
    const double p3 = b.lower * a.upper;
    const double p4 = b.upper * a.upper;
    if (p3 != p3 || p4 != p4) return entire();
    return {down(min4(p1, p2, p3, p4)), up(max4(p1, p2, p3, p4))};
  }

  static constexpr Interval div(Interval a, Interval b) noexcept {
    if (b.lower <= 0.0 && b.upper >= 0.0) return entire();
    const double q1 = a.lower / b.lower;
    const double q2 = a.lower / b.upper;
    if (q1 != q1 || q2 != q2) return entire();
    const double q3 = a.upper / b.lower;
    const double q4 = a.upper / b.upper;
    if (q3 != q3 || q4 != q4) return entire();
    return {down(min4(q1, q2, q3, q4)), up(max4(q1, q2, q3, q4))};
  }

  static constexpr Interval mul_or_zero(Interval a, Interval b) noexcept {
    if (a.is_exact_zero() || b.is_exact_zero()) return zero();
    return mul(a, b);
  }

  static constexpr Interval add_or_identity(Interval a, Interval b) noexcept {
    if (a.is_exact_zero()) return b;
    if (b.is_exact_zero()) return a;
    return add(a, b);
  }

  static constexpr Interval scale(Interval a, double s) noexcept {
    if (a.is_exact_zero() || s == 0.0) return zero();
    return outward(a.lower * s, a.upper * s);
  }

  // For operands with non-negative ends (powers of values in [0, 1]).
  static constexpr Interval mul_nonnegative(Interval a, Interval b) noexcept {
    if (a.upper == 0.0 || b.upper == 0.0) return zero();
    const double p1 = a.lower * b.lower;
    const double p2 = a.lower * b.upper;
    const double p3 = b.lower * a.upper;
    const double p4 = b.upper * a.upper;
    if (p1 != p1 || p2 != p2 || p3 != p3 || p4 != p4) return {0.0, kInf};
    const double lo = down(min4(p1, p2, p3, p4));
    const double hi = up(max4(p1, p2, p3, p4));
    return {lo < 0.0 ? 0.0 : lo, hi < 0.0 ? 0.0 : hi};
  }

  // Exact negation; the operand must be finite and ordered.
  static Interval neg_checked(Interval a);

  // Exact negation of a finite ordered interval; anything else is widened
  // one step outward (NaN gives the whole line).
  static constexpr Interval neg_or_widen(Interval a) noexcept {
    if (a.lower != a.lower || a.upper != a.upper) return entire();
    if (a.is_finite() && a.lower <= a.upper) return {-a.upper, -a.lower};
    return outward(-a.lower, -a.upper);
  }

  static constexpr MidpointRadius midpoint_radius(Interval a) noexcept {
    const double m = 0.5 * a.upper + 0.5 * a.lower;
    const double e = sub(point(m), point(a.lower)).upper;
    const double f = sub(point(a.upper), point(m)).upper;
    const double r = e != e ? f : (f > e ? f : e);
    return {m, r};
  }

  // point(x) + offset with each end clamped into [-1, 1].
  static constexpr Interval shifted_clamp_unit(Interval offset, double x) noexcept {
    const Interval s = add(point(x), offset);
    return {clamp_unit_signed(s.lower), clamp_unit_signed(s.upper)};
  }

  // Element k = mul_or_zero(s, v[k]).
  static constexpr void mul_each8(const Interval (&v)[8], Interval s, Interval (&out)[8]) noexcept {
    for (int k = 0; k < 8; ++k) out[k] = mul_or_zero(s, v[k]);
  }

  friend constexpr bool operator==(Interval, Interval) noexcept = default;

 private:
  static constexpr double min4(double a, double b, double c, double d) noexcept {
    const double x = b < a ? b : a;
    const double y = d < c ? d : c;
    return y < x ? y : x;
  }
  static constexpr double max4(double a, double b, double c, double d) noexcept {
    const double x = a < b ? b : a;
    const double y = c < d ? d : c;
    return x < y ? y : x;
  }
  static constexpr double clamp_unit_signed(double v) noexcept {
    const double lo = v > -1.0 ? v : -1.0;  // NaN gives -1, as max(-1, NaN)
    return lo < 1.0 ? lo : 1.0;
  }
};

// Clamps both ends into [lo, hi] (a NaN end becomes the bound it is compared with).
constexpr Interval clamp_ends(Interval a, double lo, double hi) noexcept {
  auto c = [&](double v) {
    const double m = v > lo ? v : lo;
    return m < hi ? m : hi;
  };
  return {c(a.lower), c(a.upper)};
}

}  // namespace dsp
