/*
 * Divides an accuracy between stable and boundary panels and computes what each of the eight
 * Bernstein polynomials of degree 7 integrates to over a panel. bernstein_weights gives these
 * integrals as enclosures, and panel_tolerances turns them into one error allowance per moment, in
 * proportion to the weight. Lower ends are taken and the allowances rounded down, so that they err
 * on the small side.
 */
#include "synth/phase_reconstruction/integration/mass/weights.hpp"

namespace synth {

using dsp::Interval;

namespace {

// The interval of a NaN operand is the whole line.
Interval point_or_entire(double x) { return Interval::point(x); }

}  // namespace

std::optional<ToleranceSplit> mixture::interval_scales(double accuracy, double boundary_share,
                                                       std::uint32_t boundary_panel_limit) noexcept {
  const Interval x = point_or_entire(accuracy);
  const Interval y = point_or_entire(boundary_share);
  ToleranceSplit split;
  // With accuracy 0.01 and share 0.25, about 0.0075 goes to stable panels and 0.0025 to the
  // boundary, or 0.000625 each for a limit of four.
  split.stable_scale = Interval::mul(x, Interval::sub(Interval::point(1.0), y)).lower;
  split.boundary_total = Interval::mul(x, y).lower;
  split.boundary_each =
      Interval::div(Interval::point(split.boundary_total), Interval::point(static_cast<double>(boundary_panel_limit)))
          .lower;
  // The negated tests also refuse NaN.
  if (!(split.stable_scale > 0.0) || !(split.boundary_total > 0.0) || !(split.boundary_each > 0.0)) {
    return std::nullopt;
  }
  return split;
}

MassWeights mass::bernstein_weights(double b, double c) noexcept {
  MassWeights w{};
  if (b == c) return w;
  if (b == 0.0 && c == 1.0) {
    // Each Bernstein polynomial of degree 7 integrates to 1/8 over [0, 1].
    w.fill(Interval::point(0.125));
    return w;
  }
  MassWeights sums{};
  // Pass i runs seven trials, i with chance c and the rest with chance b; a[k] is then the chance
  // of k successes. The eight passes added up, times (c - b) / 8, give the integrals.
  for (int i = 0; i < 8; ++i) {
    std::array<Interval, 8> a{};
    a[0] = Interval::point(1.0);
    for (int j = 0; j < 7; ++j) {
      const double xj = j < i ? c : b;
      const Interval x = Interval::point(xj);
      const Interval p = dsp::clamp_ends(Interval::sub(Interval::point(1.0), x), 0.0, 1.0);
      // With x = 1 the trial is sure to succeed, so the entries just move up one place.
      if (p.upper == 0.0) {
        for (int m = j + 1; m >= 1; --m)
          a[m] = a[m - 1].upper == 0.0 ? Interval::zero() : dsp::clamp_ends(Interval::mul(x, a[m - 1]), 0.0, 1.0);
        a[0] = Interval::zero();
        continue;
      }
      // Runs downwards because entry m needs the old value of entry m - 1.
      for (int m = j + 1; m >= 0; --m) {
        Interval keep = a[m].upper == 0.0 ? Interval::zero() : Interval::mul(p, a[m]);
        Interval move = (m == 0 || a[m - 1].upper == 0.0) ? Interval::zero() : Interval::mul(x, a[m - 1]);
        if (xj == 0.0) move = Interval::zero();
        Interval next;
        if (keep.upper != 0.0 && move.upper != 0.0) {
          next = Interval::add(keep, move);
        } else if (keep.upper != 0.0) {
          next = keep;
        } else if (move.upper != 0.0) {
          next = move;
        } else {
          next = Interval::zero();
        }
        a[m] = dsp::clamp_ends(next, 0.0, 1.0);
      }
    }
    for (int k = 0; k < 8; ++k) {
      if (sums[k].upper == 0.0) {
        sums[k] = a[k];
      } else if (a[k].upper != 0.0) {
        sums[k] = Interval::add(sums[k], a[k]);
      }
    }
  }
  const Interval d = dsp::clamp_ends(Interval::sub(Interval::point(c), Interval::point(b)), 0.0, 1.0);
  const double e = d.lower * 0.125;
  const double f = d.upper * 0.125;
  Interval scale = (e != e || f != f) ? Interval::entire()
                                      : Interval{Interval::down(e < f ? e : f), Interval::up(e < f ? f : e)};
  return scale_weights(sums, scale);
}

MassWeights mass::scale_weights(const MassWeights& sums, Interval scale) noexcept {
  MassWeights w;
  for (std::size_t k = 0; k < 8; ++k) w[k] = clamped_weight_product(sums[k], scale);
  return w;
}

Interval mass::clamped_weight_product(Interval s, Interval q) noexcept {
  if (s.upper == 0.0 || q.upper == 0.0) return Interval::zero();
  const Interval p = Interval::mul(s, q);
  auto clamp = [](double v) {
    const double m = v > 0.0 ? v : 0.0;
    // No weight can exceed the integral over all of [0, 1], which is 1/8.
    return m < 0.125 ? m : 0.125;
  };
  return {clamp(p.lower), clamp(p.upper)};
}

std::array<double, 8> mass::panel_tolerances(const MassWeights& weights, double stable_scale) noexcept {
  std::array<double, 8> t;
  for (std::size_t k = 0; k < 8; ++k) t[k] = tolerance_share(weights[k], stable_scale);
  return t;
}

double mass::tolerance_share(Interval w, double s) noexcept {
  // Eight times the weight is the panel's share of the full integral; the whole range gives about
  // 1 and so nearly all of s.
  const double lo = 8.0 * w.lower;
  const double hi = 8.0 * w.upper;
  Interval e = (lo != lo || hi != hi) ? Interval::entire() : Interval{Interval::down(lo), Interval::up(hi)};
  double p = e.lower * s;
  double q = e.upper * s;
  // A NaN, as from zero times infinity, becomes minus infinity, a tolerance that no error can
  // meet.
  if (p != p) p = -Interval::kInf;
  if (q != q) q = -Interval::kInf;
  return Interval::down(p < q ? p : q);
}

}  // namespace synth
