/*
 * Encloses a control trajectory over one step x in [0, 1], where node j sits at j - 9, and bounds
 * the rounding error of evaluating it as node values times Lagrange products. validate rejects
 * non-finite input, derives a range and an error per channel, and folds the offset channel,
 * divided by 2 pi, into the phase. expand_midpoint then reads the same trajectory through the
 * stored pointer and rewrites it as interval polynomial coefficients about x = 1/2, so the source
 * trajectory must outlive the result.
 */
#include <cmath>
#include <cstdio>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"
#include "enclosure.hpp"

namespace synth {
namespace {

using dsp::Interval;

// The absolute part of each rounding bound; it keeps the bound positive when the relative part
// vanishes.
constexpr double kTiny = Interval::kTiny;
using base::kTwoPi;
// Positions within a node. Records and error bounds use another order: phase, frequency,
// amplitude, position.
constexpr std::size_t kPhase = 0;
constexpr std::size_t kOffset = 1;
constexpr std::size_t kAmplitude = 2;
constexpr std::size_t kPosition = 3;
constexpr std::size_t kFrequency = 4;

// Upper ends of the outward-rounded point operations.
double up_add(double a, double b) noexcept { return Interval::add(Interval::point(a), Interval::point(b)).upper; }
double up_mul(double a, double b) noexcept { return Interval::mul(Interval::point(a), Interval::point(b)).upper; }
double up_div(double a, double b) noexcept { return Interval::div(Interval::point(a), Interval::point(b)).upper; }
// up(up(u * a) + eta): the rounding error bound of one operation of result a.
double rounding(double a) noexcept { return up_add(up_mul(kUnitRoundoff, a), kTiny); }
double mag(Interval a) noexcept { return Interval::magnitude(a); }

// [min, max] of the two end products, each moved one step outward.
Interval scaled_range(Interval p, double v) noexcept {
  const double a = p.lower * v;
  const double b = p.upper * v;
  // An infinite end times a zero v gives NaN, which would make the comparison below pick
  // meaningless ends.
  if (a != a || b != b) return Interval::entire();
  return a <= b ? Interval{Interval::down(a), Interval::up(b)} : Interval{Interval::down(b), Interval::up(a)};
}

// What validate knows of one channel over the step: an enclosure of its exact value, and a bound
// on how far the evaluated value can stray from it.
struct ChannelRange {
  Interval range;
  double error;
};

}  // namespace

// Compares each node with the first by ==, so 0.0 and -0.0 count as equal, while a NaN makes the
// channel non-constant. A channel index past the end aborts.
bool ControlTrajectory::is_channel_constant(std::size_t channel) const noexcept {
  if (channel >= kTrajectoryChannels) {
    char text[80];
    std::snprintf(text, sizeof text, "trajectory channel %zu out of range for 5 channels", channel);
    base::invariant_failure_abort(text);
  }
  const double first = nodes[0][channel];
  if (first != first) return false;
  for (const auto& node : nodes) {
    if (!(node[channel] == first)) return false;
  }
  return true;
}

std::optional<CardinalTrajectory> CardinalTrajectory::validate(const ControlTrajectory& trajectory) noexcept {
  for (const auto& node : trajectory.nodes) {
    for (const double v : node) {
      if (!finite(v)) return std::nullopt;
    }
  }
  const bool uniform = trajectory.uniform_advance != 0;
  if (uniform && !finite(trajectory.advance)) return std::nullopt;

  CardinalTrajectory out;
  out.trajectory = &trajectory;
  for (std::size_t c = 0; c < kTrajectoryChannels; ++c) out.constant[c] = trajectory.is_channel_constant(c);
  // A uniform phase is linear in x and needs no Lagrange products. When the other channels are
  // constant as well, the tables below stay zero and are not read.
  const bool phase_settled = out.constant[kPhase] || uniform;
  bool all_settled = phase_settled;
  for (std::size_t c = 1; c < kTrajectoryChannels; ++c) all_settled = all_settled && out.constant[c];

  // Ranges of L_i over the step and the error of evaluating them as products.
  std::array<Interval, kTrajectoryNodes> ranges{};
  std::array<double, kTrajectoryNodes> errors{};
  if (!all_settled) {
    for (std::size_t i = 0; i < kTrajectoryNodes; ++i) {
      Interval p{1.0, 1.0};
      double e = 0.0;
      for (std::size_t j = 0; j < kTrajectoryNodes; ++j) {
        if (j == i) continue;
        // Multiplies the factors (x - s_j) / (i - j) with x as the whole interval [0, 1]. For i =
        // 9 and j = 8, s_j is -1, so d is about [1, 2] and, divided by 1, so is the factor.
        const double sj = static_cast<double>(j) - 9.0;
        const Interval d = Interval::sub({0.0, 1.0}, Interval::point(sj));
        const double delta_sub = rounding(mag(d));
        const double diff = static_cast<double>(i) - static_cast<double>(j);
        const Interval f = Interval::div(d, Interval::point(diff));
        const double g = std::fabs(diff);
        const double a = up_div(delta_sub, g);
        const double q = up_div(up_add(mag(d), delta_sub), g);
        const double delta_f = up_add(a, rounding(q));
        // The product error is |p| df + |f| e + e df plus the rounding of the product itself. With
        // |p| = 2, e = 0.1, |f| = 3 and df = 0.2 the first three give 0.4 + 0.3 + 0.02 = 0.72,
        // which is 2.1 * 3.2 - 6.
        const double x1 = up_mul(mag(p), delta_f);
        const double x2 = up_add(x1, up_mul(mag(f), e));
        const double x3 = up_add(x2, up_mul(e, delta_f));
        const double y = rounding(up_mul(up_add(mag(p), e), up_add(mag(f), delta_f)));
        e = up_add(x3, y);
        p = Interval::mul(p, f);
      }
      ranges[i] = p;
      errors[i] = e;
    }
  }

  std::array<ChannelRange, kTrajectoryChannels> channels{};
  for (std::size_t c = 0; c < kTrajectoryChannels; ++c) {
    if (out.constant[c]) {
      channels[c] = {Interval::point(trajectory.nodes[0][c]), 0.0};
      continue;
    }
    if (c == kPhase && uniform) {
      const double adv = trajectory.advance;
      // The advance times x sweeps from 0 to adv, so the sign decides which end moves: adv = -0.25
      // gives about [-0.25, 0].
      const Interval h{Interval::down(adv < 0.0 ? adv : 0.0), Interval::up(adv > 0.0 ? adv : 0.0)};
      const Interval r = Interval::add(Interval::point(trajectory.nodes[9][kPhase]), h);
      const double v = rounding(mag(h));
      const double w = rounding(up_add(mag(r), v));
      channels[c] = {r, up_add(v, w)};
      continue;
    }
    Interval r{0.0, 0.0};
    double err = 0.0;
    for (std::size_t k = 0; k < kTrajectoryNodes; ++k) {
      const double v = trajectory.nodes[k][c];
      const Interval term_range = scaled_range(ranges[k], v);
      // Each term carries the error of its Lagrange product scaled by |v|, plus the rounding of
      // the multiplication. Each partial sum then adds its own rounding, so the bound belongs to a
      // summation in node order.
      const double cc = up_mul(std::fabs(v), errors[k]);
      const double ff = rounding(up_add(mag(term_range), cc));
      const double term = up_add(cc, ff);
      r = Interval::add(r, term_range);
      const double h = up_add(err, term);
      const double gg = rounding(up_add(mag(r), h));
      err = up_add(h, gg);
    }
    channels[c] = {r, err};
  }

  const Interval r0 = channels[kPhase].range;
  const double e0 = channels[kPhase].error;
  const Interval r1 = channels[kOffset].range;
  const double e1 = channels[kOffset].error;
  // Phase and offset merge here: the offset error shrinks by 2 pi, then the roundings of the
  // division and of the final addition are added.
  const Interval a = Interval::add(r0, Interval::div(r1, Interval::point(kTwoPi)));
  const double b = up_div(e1, kTwoPi);
  const double w = rounding(up_div(up_add(mag(r1), e1), kTwoPi));
  const double d = up_add(e0, up_add(b, w));
  const double phase_bound = up_add(d, rounding(up_add(mag(a), d)));

  out.error_bounds = {phase_bound, channels[kFrequency].error, channels[kAmplitude].error,
                      channels[kPosition].error};
  for (const double bound : out.error_bounds) {
    if (!finite(bound) || !(bound >= 0.0)) return std::nullopt;
  }
  return out;
}

// Merges the offset into the phase one power at a time, which works because the sum is linear in
// the coefficients. An exactly zero offset leaves the phase coefficient as it is, with no added
// width.
CoefficientRecord CardinalTrajectory::reduced_coefficient(const ChannelCoefficientArrays& channels,
                                                          std::size_t k) noexcept {
  const Interval offset = channels[kOffset][k];
  const Interval phase = offset.is_exact_zero()
                             ? channels[kPhase][k]
                             : Interval::add_or_identity(channels[kPhase][k],
                                                         Interval::div(offset, Interval::point(kTwoPi)));
  return {phase, channels[kFrequency][k], channels[kAmplitude][k], channels[kPosition][k]};
}

std::optional<std::array<CoefficientRecord, kTrajectoryCoefficients>> CardinalTrajectory::expand_midpoint()
    const noexcept {
  const ControlTrajectory& t = *trajectory;
  const bool uniform = t.uniform_advance != 0;
  ChannelCoefficientArrays arrays{};
  std::array<bool, kTrajectoryChannels> settled{};
  if (uniform) {
    const double half = t.advance / 2.0;
    // With x = 1/2 + u, node 9 plus adv * x becomes (node 9 + adv / 2) + adv * u. The half is
    // widened because halving a subnormal can round.
    arrays[kPhase][0] = Interval::add(Interval::point(t.nodes[9][kPhase]),
                                      {Interval::down(half), Interval::up(half)});
    arrays[kPhase][1] = Interval::point(t.advance);
    settled[kPhase] = true;
  }
  for (std::size_t c = 0; c < kTrajectoryChannels; ++c) {
    if (settled[c] || !constant[c]) continue;
    arrays[c][0] = Interval::point(t.nodes[0][c]);
    settled[c] = true;
  }
  bool any_open = false;
  for (const bool s : settled) any_open = any_open || !s;
  if (any_open) {
    for (std::size_t k = 0; k < kTrajectoryNodes; ++k) {
      const TrajectoryCoefficients row = midpoint_basis::row(k);
      for (std::size_t c = 0; c < kTrajectoryChannels; ++c) {
        if (settled[c]) continue;
        // Expanding differences from node 9 keeps the interval widths tied to how much the channel
        // varies, not to its absolute level. It relies on the basis polynomials summing to 1, so
        // node 9 must be added back to the constant term once the loop is done.
        const Interval h = Interval::sub(Interval::point(t.nodes[k][c]), Interval::point(t.nodes[9][c]));
        for (std::size_t p = 0; p < kTrajectoryCoefficients; ++p) {
          arrays[c][p] = Interval::add(arrays[c][p], Interval::mul(row[p], h));
        }
      }
    }
    for (std::size_t c = 0; c < kTrajectoryChannels; ++c) {
      if (!settled[c]) arrays[c][0] = Interval::add(arrays[c][0], Interval::point(t.nodes[9][c]));
    }
  }
  std::array<CoefficientRecord, kTrajectoryCoefficients> records{};
  for (std::size_t k = 0; k < kTrajectoryCoefficients; ++k) {
    records[k] = reduced_coefficient(arrays, k);
    for (const Interval& v : records[k]) {
      if (!v.is_finite()) return std::nullopt;
    }
  }
  return records;
}

}  // namespace synth
