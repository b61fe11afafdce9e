#pragma once
// Unevaluated sums of two doubles (high + low, exactly) built from
// error-free transformations. Values that must keep a meaningful low part
// at tiny magnitudes are stored multiplied by 2^512 and scaled back only
// when read (`to_f64_scaled`), with a correctly rounded read-back of results
// that land in the subnormal range.
//
// The operations are small, straight-line and called per sample on the
// audio thread, so they live here inline. The build keeps
// -ffp-contract=off, so every `a * b` and `a + b` below rounds on its own
// and `std::fma` is the only fused operation. They are forced inline so that
// callers compiled for processors with fused multiply-add get the
// instruction instead of a library call.
#include <cmath>

#define SYNTH_DD_INLINE [[gnu::always_inline]] inline

namespace synth {

struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;

  friend constexpr bool operator==(const DoubleDouble&, const DoubleDouble&) = default;

  // s = a + b rounded and its exact error.
  SYNTH_DD_INLINE static DoubleDouble two_sum(double a, double b) noexcept {
    const double s = a + b;
    const double bb = s - a;
    const double e = (a - (s - bb)) + (b - bb);
    return {s, e};
  }

  // The same for |a| >= |b| (or a == 0), in three operations.
  SYNTH_DD_INLINE static DoubleDouble fast_two_sum(double a, double b) noexcept {
    const double s = a + b;
    return {s, b - (s - a)};
  }

  // p = a * b rounded and its exact error by a fused multiply-add; a zero
  // factor has error 0.
  SYNTH_DD_INLINE static DoubleDouble two_product(double a, double b) noexcept {
    const double p = a * b;
    if (a == 0.0 || b == 0.0) return {p, 0.0};
    return {p, std::fma(a, b, -p)};
  }

  SYNTH_DD_INLINE static DoubleDouble renormalize(DoubleDouble v) noexcept { return two_sum(v.hi, v.lo); }

  SYNTH_DD_INLINE static DoubleDouble negate(DoubleDouble v) noexcept { return {-v.hi, -v.lo}; }

  // (a.hi + a.lo) + b with a single renormalisation: the cheap form used by
  // the phase accumulators, whose low part only ever holds rounding errors.
  SYNTH_DD_INLINE static DoubleDouble add_quick(DoubleDouble a, double b) noexcept {
    const DoubleDouble s = two_sum(a.hi, b);
    return fast_two_sum(s.hi, s.lo + a.lo);
  }

  SYNTH_DD_INLINE static DoubleDouble add(DoubleDouble accumulator, DoubleDouble value) noexcept {
    if (accumulator.hi == 0.0 && accumulator.lo == 0.0 && value.hi == 0.0 && value.lo == 0.0) return {};
    const DoubleDouble v = renormalize(value);
    const DoubleDouble s = two_sum(accumulator.hi, v.hi);
    const DoubleDouble e = two_sum(s.lo, accumulator.lo + v.lo);
    const DoubleDouble r = two_sum(s.hi, e.hi);
    return two_sum(r.hi, r.lo + e.lo);
  }

  SYNTH_DD_INLINE static DoubleDouble accumulate(DoubleDouble accumulator, DoubleDouble value) noexcept {
    return add(accumulator, value);
  }

  // accumulator + a x b, the product taken exactly (its rounded value and
  // the fused multiply-add error).
  SYNTH_DD_INLINE static DoubleDouble accumulate_product(DoubleDouble accumulator, double a, double b) noexcept {
    return add(accumulator, two_product(a, b));
  }

  SYNTH_DD_INLINE static DoubleDouble add_f64(DoubleDouble accumulator, double x) noexcept {
    return add(accumulator, {x, 0.0});
  }

  SYNTH_DD_INLINE static DoubleDouble mul(DoubleDouble a, DoubleDouble b) noexcept {
    const DoubleDouble x = renormalize(a);
    const DoubleDouble y = renormalize(b);
    DoubleDouble sum = two_product(x.hi, y.hi);
    sum = add(sum, two_product(x.hi, y.lo));
    sum = add(sum, two_product(x.lo, y.hi));
    return add(sum, two_product(x.lo, y.lo));
  }

  // a x b for a plain binary64 b: the two partial products of `mul` that
  // are not zero.
  SYNTH_DD_INLINE static DoubleDouble mul_f64(DoubleDouble a, double b) noexcept {
    const DoubleDouble x = renormalize(a);
    return add(two_product(x.hi, b), two_product(x.lo, b));
  }

  SYNTH_DD_INLINE static DoubleDouble div(DoubleDouble a, DoubleDouble b) noexcept {
    const double d = b.hi + b.lo;
    DoubleDouble q{(a.hi + a.lo) / d, 0.0};
    for (int round = 0; round < 2; ++round) {
      const DoubleDouble r = renormalize(add(a, negate(mul(q, b))));
      q = add_f64(q, r.hi / d);
      q = add_f64(q, r.lo / d);
    }
    return q;
  }

  // The binary64 nearest to 2^-512 x (hi + lo) for results in the subnormal
  // range, rounded exactly. An exact tie goes up for a positive direction,
  // down for a negative one and to even for 0.
  SYNTH_DD_INLINE static double round_scaled_tiny(DoubleDouble pair, int direction) noexcept {
    constexpr double kUp = 0x1p562;
    const double x = pair.hi * kUp;
    double h = std::nearbyint(x);
    const DoubleDouble m = two_sum(x - h, pair.lo * kUp);
    if (m.hi > 0.5) {
      h += 1.0;
    } else if (m.hi < -0.5) {
      h -= 1.0;
    } else if (m.hi == 0.5 || m.hi == -0.5) {
      const double below = m.hi > 0.0 ? h : h - 1.0;
      if (m.lo > 0.0) {
        h = below + 1.0;
      } else if (m.lo < 0.0) {
        h = below;
      } else if (direction > 0) {
        h = below + 1.0;
      } else if (direction < 0) {
        h = below;
      } else {
        h = std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
      }
    }
    const double magnitude = std::ldexp(std::fabs(h), -1074);
    const bool negative = h != 0.0 ? h < 0.0 : std::signbit(pair.hi);
    return negative ? -magnitude : magnitude;
  }

  // Reads back a pair stored as 2^512 x v.
  SYNTH_DD_INLINE static double to_f64_scaled(DoubleDouble pair) noexcept {
    const DoubleDouble v = renormalize(pair);
    if (!(std::fabs(v.hi) <= 0x1p-510)) return v.hi * 0x1p-512;
    return round_scaled_tiny(v, 0);
  }

  SYNTH_DD_INLINE static double unscaled_value(DoubleDouble pair) noexcept { return to_f64_scaled(pair); }
};

}  // namespace synth

#undef SYNTH_DD_INLINE
