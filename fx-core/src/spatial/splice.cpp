/*
 * Finds the position near an expected one where a signal best matches the stretch starting at the
 * current position. A reference of 32 spaced reads is taken once, and every candidate is scored
 * against it. The search runs from a coarse grid over the window to a fine grid around the winner,
 * then fits a parabola between grid points.
 */
#include "fx/spatial/splice.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx::detune {

SpliceReference SpliceReference::read(const SpliceReader& reader, double current, double sample_rate) noexcept {
  SpliceReference ref;
  // At 48 kHz this is 12 samples, so the 32 reads span 372 samples.
  ref.spacing = sample_rate * 0.008 * 0.03125;
  for (std::size_t k = 0; k < 32; ++k) {
    ref.samples[k] = static_cast<double>(reader(current + static_cast<double>(k) * ref.spacing));
    ref.energy += ref.samples[k] * ref.samples[k];
  }
  return ref;
}

double SpliceReference::score(const SpliceReader& reader, double position, double expected,
                              SpliceWindow window) const noexcept {
  double cross = 0.0, power = 0.0;
  for (std::size_t k = 0; k < 32; ++k) {
    const double s = static_cast<double>(reader(position + static_cast<double>(k) * spacing));
    cross += samples[k] * s;
    power += s * s;
  }
  // The first term is 1 for an identical stretch and falls when shape or level differs; the small
  // distance penalty settles near ties in favour of expected.
  return 2.0 * cross / (power + energy) - 0.002 * std::fabs((position - expected) / (window.max - window.min));
}

double find_splice(const SpliceReader& reader, double current, SpliceWindow window, double expected,
                   double sample_rate) noexcept {
  // The negated comparison also stops on NaN bounds.
  if (!(window.min <= window.max)) base::invariant_failure_abort("splice search window is not ordered");
  const SpliceReference ref = SpliceReference::read(reader, current, sample_rate);
  // Near silence offers nothing to match, and leaving here keeps the divisor in score above zero.
  if (ref.energy < 1e-8) return expected;

  double best = expected;
  double best_score = ref.score(reader, expected, expected, window);
  const double coarse = (window.max - window.min) / 48.0;
  for (int j = 0; j <= 48; ++j) {
    const double p = window.min + j * coarse;
    const double s = ref.score(reader, p, expected, window);
    if (s > best_score) {
      best = p;
      best_score = s;
    }
  }
  const double fine = coarse * 0.125;
  const double winner = best;
  // Seven eighths of a coarse step each way stops short of the neighbouring grid points; winner
  // stays the centre while best moves.
  for (int q = -7; q <= 7; ++q) {
    const double p = base::fclamp(winner + q * fine, window.min, window.max);
    const double s = ref.score(reader, p, expected, window);
    if (s > best_score) {
      best = p;
      best_score = s;
    }
  }
  if (window.min + fine <= best && best <= window.max - fine) {
    const double below = ref.score(reader, best - fine, expected, window);
    const double above = ref.score(reader, best + fine, expected, window);
    // Scores 0.90, 0.98 and 0.94 give a curvature of -0.12 and a shift of 0.17 fine steps toward
    // the higher neighbour. A flat or upward curve has no peak to move to.
    const double curvature = below - 2.0 * best_score + above;
    if (curvature < -1e-9) best += fine * base::fclamp(0.5 * (below - above) / curvature, -0.5, 0.5);
  }
  return best;
}

} // namespace fx::detune
