/*
 * Computes interval bounds on rounding errors and the weights for blending two entries. A weight
 * is an affine form, slope and offset, with both parts held as intervals. Interval ends stand for
 * what the exact value may be, so the steps here follow the floating-point operations they bound.
 */
#include "synth/wavetable/reconstruction/mixture.hpp"

namespace synth::mixture {
namespace {

using dsp::Interval;
constexpr double kUnit = 0x1p-53;

bool usable(Interval v) { return v.is_finite() && v.lower <= v.upper; }

}  // namespace

// The unit roundoff of binary64, 2^-53, times x, plus an absolute term that does not shrink with
// x.
Interval rounding_bound(double x) noexcept {
  return Interval::add_or_identity(Interval::mul_or_zero(Interval::point(x), Interval::point(kUnit)),
                                   Interval::point(Interval::kTiny));
}

Interval fraction_rounding(Interval magnitude, double low, double width) noexcept {
  // No error where the fraction is pinned to an end: with low 2 and width 4, [0, 2] lies at 0 and
  // [6, 9] at 1.
  if (magnitude.upper <= low || width <= magnitude.lower - low) return Interval::zero();
  const double spread = Interval::magnitude(Interval::sub(magnitude, Interval::point(low)));
  Interval r = Interval::add(Interval::mul(Interval::point(spread), Interval::point(kUnit)),
                             Interval::point(Interval::kTiny));
  // The error of the subtraction is scaled by the division; the next step adds the rounding of the
  // division itself.
  r = Interval::div(r, Interval::point(width));
  r = Interval::add(r, Interval::add(Interval::point(kUnit), Interval::point(Interval::kTiny)));
  return dsp::clamp_ends(r, 0.0, 1.0);
}

WeightPair pair_weights(std::uint64_t i, std::uint64_t j, std::uint8_t tag, double t) noexcept {
  WeightPair out;
  const AffineWeight one{Interval::zero(), Interval::point(1.0), tag};
  auto alone = [&](std::uint64_t index) {
    out.entries[0] = {index, one};
    out.entries[1] = {0, AffineWeight{}};
    out.count = 1;
    return out;
  };
  if (i == j) return alone(j);
  // Written as a negation so that a NaN t also selects i alone.
  if (!(t > 0.0)) return alone(i);
  if (t >= 1.0) return alone(j);
  // For t = 0.25, i weighs about 0.75 and j 0.25.
  out.entries[0] = {i, {Interval::point(-0.0), Interval::sub(Interval::point(1.0), Interval::point(t)), tag}};
  out.entries[1] = {j, {Interval::zero(), Interval::point(t), tag}};
  out.count = 2;
  return out;
}

AffineWeight complement_weight(const AffineWeight& weight) noexcept {
  if (!usable(weight.slope) || !usable(weight.offset)) return {weight.slope, weight.offset, kWeightMissing};
  // Negating an interval swaps its ends: a slope of [1, 3] becomes [-3, -1].
  return {Interval{-weight.slope.upper, -weight.slope.lower},
          Interval::sub(Interval::point(1.0), weight.offset), weight.tag};
}

}  // namespace synth::mixture
