/*
 * Builds the affine weights that a blend of two entries uses, and bounds the rounding error in a
 * computed blend fraction. Weights are slope times input plus offset, held as intervals, with a
 * tag for the input they depend on.
 */
#include "synth/wavetable/reconstruction/mixture.hpp"

namespace synth::mixture {
namespace {

using dsp::Interval;
constexpr double kUnit = 0x1p-53;

bool usable_interval(Interval v) { return v.is_finite() && v.lower <= v.upper; }

}  // namespace

// Bounds one rounding of a value of size x: a relative part of 2^-53 plus the absolute kTiny.
Interval rounding_bound(double x) noexcept {
  return Interval::add_or_identity(Interval::mul_or_zero(Interval::point(x), Interval::point(kUnit)),
                                   Interval::point(Interval::kTiny));
}

Interval fraction_rounding(Interval magnitude, double low, double width) noexcept {
  const Interval e = Interval::sub(magnitude, Interval::point(low));
  // Entirely below or beyond the blend the fraction is clamped to 0 or 1, so no rounding error
  // remains.
  if (magnitude.upper <= low || width <= e.lower) return Interval::zero();
  Interval r = Interval::div(rounding_bound(Interval::magnitude(e)), Interval::point(width));
  // One rounding of the quotient itself, 2^-53 enclosed.
  r = Interval::add(r, Interval::add(Interval{1.1102230246251564e-16, 1.1102230246251568e-16},
                                     Interval::point(Interval::kTiny)));
  return dsp::clamp_ends(r, 0.0, 1.0);
}

WeightPair pair_weights(std::uint64_t i, std::uint64_t j, std::uint8_t tag, double t) noexcept {
  WeightPair out;
  const AffineWeight one{Interval::zero(), Interval::point(1.0), tag};
  // Two different entries blend unless the fraction is exactly 0 or 1; a
  // NaN fraction blends with unbounded weights.
  if (i != j && t != 0.0 && t != 1.0) {
    // The slope of -0.0 matches what complement_weight yields for the other entry's zero slope.
    out.entries[0] = {i, {Interval::point(-0.0), Interval::sub(Interval::point(1.0), Interval::point(t)), tag}};
    out.entries[1] = {j, {Interval::zero(), Interval::point(t), tag}};
    out.count = 2;
    return out;
  }
  out.entries[0] = {t == 0.0 ? i : j, one};
  out.entries[1] = {0, AffineWeight{}};
  out.count = 1;
  return out;
}

AffineWeight complement_weight(const AffineWeight& weight) noexcept {
  if (!usable_interval(weight.slope) || !usable_interval(weight.offset)) return {weight.slope, weight.offset, kWeightMissing};
  const Interval offset =
      weight.offset.is_exact_zero() ? Interval::point(1.0) : Interval::sub(Interval::point(1.0), weight.offset);
  // Negation swaps the ends: slope [2, 3] becomes [-3, -2].
  return {Interval{-weight.slope.upper, -weight.slope.lower}, offset, weight.tag};
}

}  // namespace synth::mixture
