/*
 * Computes the slice moments of a uniformly moving carrier by summing its harmonics as intervals.
 * For each harmonic, the weighted coefficients of the components are merged, one table of
 * trigonometric moments is enclosed for the phase step of a slice, and a unit rotation is carried
 * from slice to slice to give each slice its start phase. The rotation is a rounded centre with an
 * error radius that grows at each step, so the slices must be walked in order from zero. The
 * results are raw enclosures; the caller adds the admission error and tests the accuracy.
 */
#include "synth/phase_reconstruction/integration/affine/harmonics.hpp"

#include <cmath>

#include "base/num.hpp"
#include "dsp/periodic/trig_moments.hpp"
#include "dsp/spectral_proof/trig.hpp"
#include "synth/phase_reconstruction/integration/mixture/route.hpp"

namespace synth {

using dsp::ComplexInterval;
using dsp::Interval;

namespace complex_interval {
namespace {

Interval product(Interval a, Interval b) noexcept { return Interval::mul_or_zero(a, b); }

// a + b, or a - b when `negate`, skipping exact [0, 0] terms.
Interval combine(Interval a, Interval b, bool negate) noexcept {
  // Returning the other operand unchanged keeps an exact value from being widened by an addition
  // of zero.
  if (b.is_exact_zero()) return a;
  if (a.is_exact_zero()) return negate ? Interval::neg_or_widen(b) : b;
  return negate ? Interval::sub(a, b) : Interval::add(a, b);
}

double magnitude(Interval j) noexcept { return Interval::magnitude(j); }

}  // namespace

// Each part of x and y enters twice, so the result is a rectangle that holds the true products but
// can be wider than their set.
ComplexInterval mul(const ComplexInterval& x, const ComplexInterval& y) noexcept {
  return {combine(product(x.re, y.re), product(x.im, y.im), true),
          combine(product(x.re, y.im), product(x.im, y.re), false)};
}

// Bounds the distance from any point of z to a + ib by the sum of the two coordinate distances,
// which is at least the straight-line distance: 3e-9 and 4e-9 give 7e-9, where the true distance
// is 5e-9. On failure out is left as it was.
bool distance_from(const ComplexInterval& z, double a, double b, double& out) noexcept {
  const double dr = magnitude(Interval::sub(z.re, Interval::point(a)));
  const double di = magnitude(Interval::sub(z.im, Interval::point(b)));
  const double d = Interval::add(Interval::point(dr), Interval::point(di)).upper;
  if (!(d == 0.0 || (d > 0.0 && std::isfinite(d)))) return false;
  out = d;
  return true;
}

}  // namespace complex_interval

namespace affine_harmonics {
namespace {

// Halving before adding keeps the sum of two very large ends from overflowing.
double midpoint(Interval j) noexcept { return 0.5 * j.upper + 0.5 * j.lower; }

// Stands for a point of the unit circle known to lie within radius of c + i s. The defaults are
// the exact identity rotation.
struct Rotation {
  double c = 1.0;
  double s = 0.0;
  double radius = 0.0;
};

// Midpoint and radius of e^(2 pi i x) for x between a and b (turns).
bool rotation(double a, double b, Rotation& r) noexcept {
  const auto t = dsp::spectral_proof::trig_bounds(a, b);
  if (!t.present) return false;
  r.c = midpoint(t.cosine);
  r.s = midpoint(t.sine);
  // Later steps rely on both centre coordinates lying in [-1, 1]; the cap of 4 below holds only
  // then.
  if (!std::isfinite(r.c) || !std::isfinite(r.s) || std::fabs(r.c) > 1.0 || std::fabs(r.s) > 1.0) return false;
  double d = 0.0;
  if (!complex_interval::distance_from({t.cosine, t.sine}, r.c, r.s, d)) return false;
  // Two numbers in [-1, 1] differ by at most 2, so the summed distance over both coordinates
  // cannot exceed 4 and a larger bound can be cut to that.
  r.radius = d < 4.0 ? d : 4.0;
  return true;
}

bool finite8(const std::array<Interval, 8>& m) noexcept {
  for (const auto& x : m)
    if (!x.is_finite()) return false;
  return true;
}

}  // namespace

AffineStatus integrate(RawSliceMoments& out, const AffineCarrierContext& context, const AffineCarrier& carrier,
                       const CarrierComponent* components, std::size_t count, std::uint64_t begin,
                       std::uint64_t end, PhaseMixtureWork& work) noexcept {
  // The whole array is cleared, so slices outside begin..end - 1 come back as zero.
  for (auto& slice : out) slice.fill(Interval::zero());
  const double peak = context.plan->wavetable->bounds().peak_bound;
  const double amplitude = std::fabs(carrier.amplitude);
  const double r = (amplitude == 0.0 || peak == 0.0)
                       ? 0.0
                       : Interval::mul(Interval::point(amplitude), Interval::point(peak)).upper;
  if (!std::isfinite(r)) return AffineStatus::declined();
  // The tolerance for the trigonometric tables is a sixteenth of the accuracy, divided by the
  // largest signal size when that is above 1. With accuracy 1.6e-5 and r = 2, share is 1e-6 and
  // tau is about 5e-7. Taking the lower end keeps the tolerance on the strict side.
  const double share = context.limits.accuracy * 0.0625;
  const double tau =
      Interval::div({Interval::down(share), Interval::up(share)}, Interval::point(r > 1.0 ? r : 1.0)).lower;
  if (!(tau > 0.0) || !std::isfinite(tau)) return AffineStatus::declined();
  if (!dsp::spectral_proof::pi_enclosure().present) return AffineStatus::declined();
  Interval two_pi{};
  if (!dsp::spectral_proof::two_pi(two_pi)) return AffineStatus::declined();
  // alpha is the advance per slice in turns and theta the same in radians: an advance of 8 turns
  // gives 0.25 and about pi / 2. A carrier at rest keeps exact zeros.
  const Interval alpha = carrier.advance == 0.0 ? Interval::zero()
                                                : Interval::div(Interval::point(carrier.advance), Interval::point(32.0));
  const Interval theta = carrier.advance == 0.0 ? Interval::zero() : Interval::mul(two_pi, alpha);
  if (!theta.is_finite() || !alpha.is_finite()) return AffineStatus::declined();

  // Components may have different harmonic counts. The loop runs to the largest, and shorter ones
  // drop out once h passes their count.
  std::uint64_t harmonics = 0;
  for (std::size_t c = 0; c < count; ++c)
    if (components[c].harmonics != nullptr && components[c].harmonics->count() > harmonics)
      harmonics = components[c].harmonics->count();

  for (std::uint64_t h = 1; h <= harmonics; ++h) {
    ComplexInterval ch{Interval::zero(), Interval::zero()};
    for (std::size_t c = 0; c < count; ++c) {
      const FrameHarmonics* f = components[c].harmonics;
      if (f == nullptr || f->count() < h) continue;
      // Coefficients start at harmonic 1, so harmonic h sits at index h - 1.
      const auto& pair = f->coefficients[h - 1];
      ch.re = Interval::add_or_identity(ch.re, Interval::mul_or_zero(components[c].weight, Interval::point(pair.re)));
      ch.im = Interval::add_or_identity(ch.im, Interval::mul_or_zero(components[c].weight, Interval::point(pair.im)));
    }
    if (!ch.re.is_finite() || !ch.im.is_finite()) return AffineStatus::declined();
    // Harmonics that cancel or are absent are skipped before they cost a table or a count in the
    // budget.
    if (ch.re.is_exact_zero() && ch.im.is_exact_zero()) continue;
    if (!work::bump(work.affine_harmonics))
      return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, begin, work);

    const double hd = static_cast<double>(h);
    const Interval h_theta = theta.is_exact_zero() ? Interval::zero() : Interval{theta.lower * hd, theta.upper * hd};
    // The table depends on the phase step alone, so one table serves all slices of this harmonic.
    const auto table = dsp::periodic::enclose_trig_product(h_theta, tau);
    // The terms are charged before convergence is tested, so a table that is then rejected still
    // counts.
    if (!work::add(work.affine_series_terms, table.terms))
      return AffineStatus::failed(PhaseMixtureFailure::WorkBudgetExceeded, begin, work);
    if (table.converged != 1) return AffineStatus::declined();

    Rotation now{};
    Rotation step{};
    if (!rotation(carrier.base.lower * hd, carrier.base.upper * hd, now)) return AffineStatus::declined();
    if (!rotation(alpha.lower * hd, alpha.upper * hd, step)) return AffineStatus::declined();
    const double e = step.radius;
    double q = now.radius;
    double ci = now.c;
    double si = now.s;
    // Slices before begin only turn the rotation. With begin = 4 and end = 6, slices 0 to 3
    // advance it, 4 and 5 are summed, and no advance follows 5.
    for (std::uint64_t i = 0; i < end; ++i) {
      if (i >= begin) {
        if (!std::isfinite(q) || q < 0.0) return AffineStatus::declined();
        const Interval spread{-q, q};
        // A bound on the distance also bounds each coordinate, so the true cosine and sine lie
        // within q of the centre. The clamp drops values a unit rotation cannot take.
        const ComplexInterval rho{Interval::shifted_clamp_unit(spread, ci), Interval::shifted_clamp_unit(spread, si)};
        const ComplexInterval w = complex_interval::mul(ch, rho);
        auto& slice = out[i];
        for (std::size_t k = 0; k < 8; ++k) {
          const Interval p = Interval::mul_or_zero(w.re, table.entries[k].re);
          const Interval n = Interval::mul_or_zero(w.im, table.entries[k].im);
          Interval term;
          // The term is the real part of w times the table entry. It is doubled below, which
          // counts harmonic h together with its conjugate at -h.
          if (n.is_exact_zero()) term = p;
          else if (p.is_exact_zero()) term = Interval::neg_or_widen(n);
          else term = Interval::sub(p, n);
          slice[k] = Interval::add_or_identity(slice[k], Interval::scale(term, 2.0));
        }
        if (!finite8(slice)) return AffineStatus::declined();
      }
      if (i + 1 < end) {
        const double cn = base::fclamp(ci * step.c - si * step.s, -1.0, 1.0);
        const double sn = base::fclamp(si * step.c + ci * step.s, -1.0, 1.0);
        // The same product in intervals shows how far the rounded and clamped centre cn + i sn is
        // from the exact product of the two centres; that distance is d.
        const ComplexInterval exact = complex_interval::mul({Interval::point(ci), Interval::point(si)},
                                                            {Interval::point(step.c), Interval::point(step.s)});
        double d = 0.0;
        if (!complex_interval::distance_from(exact, cn, sn, d)) return AffineStatus::declined();
        // The true rotations have length 1 and the step's centre has length at most 1 + e, so
        // multiplying them gives an error of at most q + e + q e, plus d for rounding. With q =
        // 0.001 and e = 0.002 this is 0.003002 + d.
        const double a = Interval::add(Interval::point(q), Interval::point(e)).upper;
        const double b = Interval::mul(Interval::point(q), Interval::point(e)).upper;
        const double next = Interval::add(Interval::add(Interval::point(a), Interval::point(b)), Interval::point(d)).upper;
        if (!std::isfinite(next)) return AffineStatus::declined();
        q = next < 4.0 ? next : 4.0;
        // Both new coordinates are computed from the old pair before either is replaced.
        ci = cn;
        si = sn;
      }
    }
  }
  return AffineStatus::integrated();
}

}  // namespace affine_harmonics
}  // namespace synth
