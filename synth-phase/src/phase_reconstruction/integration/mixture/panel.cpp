/*
 * Interval arithmetic on groups of eight moments, used to bound errors and to decide whether a
 * result is tight enough to accept. Bounds are taken from upper ends or rounded outward, so
 * rounding makes an error look larger and not smaller. Values that cannot be bounded turn into an
 * infinite interval, an infinite bound, an empty optional or a false result. BoundaryBudget builds
 * on the radii of the moments and keeps running totals between calls.
 */
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"

#include "base/invariant.hpp"
#include "enclosure.hpp"

namespace synth {

using dsp::Interval;

namespace {

// Each end times a positive scalar, the lower moved down and the upper up.
Interval scale_ends(Interval a, double s) noexcept {
  const double lo = a.lower * s;
  const double hi = a.upper * s;
  // NaN comes from a NaN end or from zero times infinity. The entire line is then the only
  // enclosure left.
  if (lo != lo || hi != hi) return Interval::entire();
  return {Interval::down(lo), Interval::up(hi)};
}

}  // namespace

namespace interval {

// Takes the larger of the two products, so s may be negative: [-3, 2] times -1 gives 3 and -2, and
// the result lies just above 3. The cursor moves on by one interval even when the result is
// infinite.
double upper_scaled(const Interval*& cursor, double s) noexcept {
  const Interval w = *cursor;
  ++cursor;
  const double p = w.lower * s;
  const double q = w.upper * s;
  if (p != p || q != q) return Interval::kInf;
  return Interval::up(q > p ? q : p);
}

}  // namespace interval

namespace completion {

// Bounds the error as tolerance * g + |amplitude| * (variation + factor * slope), with g =
// magnitude + variation, plus a roundoff term and kTiny. With |amplitude| 2, tolerance 0.1,
// magnitude 1, variation 0.5, factor 3 and slope 0.01, g is 1.5 and the bound is just over 0.15 +
// 2 * 0.53 = 1.21.
std::optional<double> reader_error_bound(Interval slope, Interval amplitude_tolerance, Interval amplitude_range,
                                         double magnitude, double variation, double factor) noexcept {
  const Interval abs_c = magnitude_interval(amplitude_range);
  const Interval h = Interval::point(variation);
  const Interval g = Interval::add(Interval::point(magnitude), h);
  const Interval u = scale_ends(Interval::mul(Interval::add(abs_c, amplitude_tolerance), g), kUnitRoundoff);
  const Interval e =
      Interval::add(Interval::mul(amplitude_tolerance, g),
                    Interval::mul(abs_c, Interval::add(h, Interval::mul(Interval::point(factor), slope))));
  const double bound = Interval::add(e, Interval::add(u, Interval::point(Interval::kTiny))).upper;
  if (!finite(bound) || !(bound >= 0.0)) return std::nullopt;
  return bound;
}

std::optional<Moments8> widen_by_errors(const Moments8& sums, const std::array<double, 8>& errors) noexcept {
  Moments8 out{};
  for (std::size_t k = 0; k < 8; ++k) {
    const double e = errors[k];
    // A negative error would turn {-e, e} into an interval with its ends swapped.
    if (!finite(e) || e < 0.0) return std::nullopt;
    out[k] = Interval::add(sums[k], {-e, e});
  }
  // Finite errors can still overflow a sum, so the widened results are tested as well; one bad
  // moment discards all eight.
  for (const Interval& m : out) {
    if (!m.is_finite()) return std::nullopt;
  }
  return out;
}

}  // namespace completion

namespace moments8 {

std::array<double, 8> midpoints(const Moments8& moments) noexcept {
  std::array<double, 8> out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = Interval::midpoint_radius(moments[k]).midpoint;
  return out;
}

std::array<double, 8> radii(const Moments8& moments) noexcept {
  std::array<double, 8> out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = Interval::midpoint_radius(moments[k]).radius;
  return out;
}

Moments8 scale(Interval q, const Moments8& weights) noexcept {
  Moments8 out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = Interval::mul(q, weights[k]);
  return out;
}

std::optional<std::array<double, 8>> finite_values(const std::array<double, 8>& values) noexcept {
  for (double v : values) {
    if (!finite(v)) return std::nullopt;
  }
  return values;
}

Moments8 from_points(const std::array<double, 8>& values) noexcept {
  Moments8 out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = Interval::point(values[k]);
  return out;
}

std::array<double, 8> upper_products(const Moments8& weights, double s) noexcept {
  std::array<double, 8> out{};
  const Interval* cursor = weights.data();
  // The call itself steps the cursor, so it must run exactly once per k to stay level with out.
  for (std::size_t k = 0; k < 8; ++k) out[k] = interval::upper_scaled(cursor, s);
  return out;
}

}  // namespace moments8

// Returns the upper end of the interval sum, so accumulated rounding never understates what has
// been spent.
double BoundaryBudget::admitted_sum(const std::array<double, 8>& radii, std::size_t k) const noexcept {
  if (k >= 8) base::invariant_failure_abort("boundary budget moment index out of range");
  return Interval::add(Interval::point(accumulated[k]), Interval::point(radii[k])).upper;
}

// Admits a group only if the count, each radius and each running sum stay within their limits.
// With each 0.4 and total 1.0, radii of 0.4 and 0.4 pass, and a following 0.3 is turned down
// because the sum would be about 1.1.
bool BoundaryBudget::admit(const Moments8& moments) noexcept {
  if (admitted >= limit) return false;
  for (const Interval& m : moments) {
    if (!m.is_finite()) return false;
  }
  const std::array<double, 8> r = moments8::radii(moments);
  std::array<double, 8> sums{};
  for (std::size_t k = 0; k < 8; ++k) sums[k] = admitted_sum(r, k);
  for (std::size_t k = 0; k < 8; ++k) {
    // Written as a negated comparison so that a NaN radius is rejected too.
    if (!(r[k] <= each)) return false;
  }
  for (std::size_t k = 0; k < 8; ++k) {
    if (!finite(sums[k]) || sums[k] > total) return false;
  }
  // State changes only after every test has passed, so a rejected group costs nothing.
  accumulated = sums;
  ++admitted;
  return true;
}

}  // namespace synth
