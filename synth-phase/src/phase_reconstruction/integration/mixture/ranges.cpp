/*
 * Encloses the control channels over a stretch of block time, by two separate means.
 * IntegrationControls evaluates channel polynomials at a time found by block_time, whereas
 * ControlTrajectory interpolates directly from its stored nodes. Both take a slice number with
 * offsets b and c inside it, and both return an empty optional when the input or the result cannot
 * be used.
 */
#include "base/numbers.hpp"
#include "synth/phase_reconstruction/integration/controls/channels.hpp"
#include "synth/phase_reconstruction/integration/mixture/block_time.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"

namespace synth {

using dsp::Interval;

namespace {

Interval rounded_once(Interval v) noexcept {
  // An exact zero skips the multiplication and stays exactly zero.
  if (v.is_exact_zero()) return v;
  return Interval::mul(v, Interval::point(1.0));
}

// v times each end of a, ordered and moved one value outward.
Interval times_ends(double v, Interval a) noexcept {
  const double p = v * a.lower;
  const double q = v * a.upper;
  // Zero times an infinite end is NaN, which cannot be ordered, so the whole line is returned.
  if (p != p || q != q) return Interval::entire();
  return p <= q ? Interval{Interval::down(p), Interval::up(q)} : Interval{Interval::down(q), Interval::up(p)};
}

using base::kTwoPi;

}  // namespace

// A constant channel returns its coefficient unchanged, or zero when it has no coefficients. Other
// degrees are evaluated at order 0, which is the value itself.
Interval ControlChannel::range(Interval x) const noexcept {
  if (degree == 0) return coefficients == nullptr ? Interval::zero() : coefficients[0];
  return rounded_once(coefficient_at(0, x));
}

std::optional<Interval> IntegrationControls::amplitude_range(std::uint64_t slice, double b, double c) const noexcept {
  const auto x = mixture::block_time(slice, b, c);
  if (!x) return std::nullopt;
  // Goes straight to coefficient_at, so a constant amplitude does not take the shortcut in
  // ControlChannel::range.
  const Interval v = rounded_once(channels[1].coefficient_at(0, *x));
  if (!v.is_finite()) return std::nullopt;
  return v;
}

std::optional<std::array<Interval, 2>> IntegrationControls::frequency_position_ranges(std::uint64_t slice, double b,
                                                                                      double c) const noexcept {
  const auto x = mixture::block_time(slice, b, c);
  if (!x) return std::nullopt;
  const Interval f = channels[2].range(*x);
  const Interval p = channels[3].range(*x);
  if (!f.is_finite() || !p.is_finite()) return std::nullopt;
  return std::array<Interval, 2>{f, p};
}

std::optional<PanelHull> ControlTrajectory::panel_hull(std::uint64_t slice, double b, double c) const noexcept {
  // A finite value minus itself is 0, while infinity and NaN give NaN.
  if (!(b - b == 0.0) || !(c - c == 0.0)) return std::nullopt;
  if (!(b >= 0.0 && b <= c && c <= 1.0)) return std::nullopt;
  // Maps the offsets to block time as (slice + [b, c]) / 32. Slice 8 with b = 0.5 and c = 1 gives
  // [0.265625, 0.28125]. The clamp cuts off rounding that passes the ends of the block.
  const Interval t = dsp::clamp_ends(
      Interval::div(Interval::add(Interval::point(static_cast<double>(slice)), {b, c}), Interval::point(32.0)), 0.0,
      1.0);
  return hull_over(t.lower, t.upper);
}

// Encloses each channel by the cheapest form that holds: a straight line for a uniform channel 0,
// one node for a constant channel, and Lagrange interpolation for the rest.
PanelHull ControlTrajectory::hull_over(double t0, double t1) const noexcept {
  std::array<bool, kTrajectoryChannels> constant{};
  for (std::size_t j = 0; j < kTrajectoryChannels; ++j) constant[j] = is_channel_constant(j);
  const bool uniform = uniform_advance != 0;
  bool need_basis = false;
  // Channel 0 is left out when it is uniform, so the costly basis is built only if some other
  // channel varies.
  for (std::size_t j = uniform ? 1 : 0; j < kTrajectoryChannels; ++j) need_basis = need_basis || !constant[j];

  const Interval t{t0, t1};
  std::array<Interval, kTrajectoryNodes> basis{};
  if (need_basis) {
    for (std::size_t j = 0; j < kTrajectoryNodes; ++j) {
      const double xj = static_cast<double>(j) - 9.0;
      Interval l = Interval::point(1.0);
      for (int k = -9; k <= 10; ++k) {
        const double kd = static_cast<double>(k);
        // Leaves out the node's own factor, which would divide by zero. Both sides are small whole
        // numbers, so exact comparison works.
        if (kd == xj) continue;
        l = Interval::mul(l, Interval::div(Interval::sub(t, Interval::point(kd)), Interval::point(xj - kd)));
      }
      basis[j] = l;
    }
  }

  std::array<Interval, kTrajectoryChannels> v{};
  for (std::size_t j = 0; j < kTrajectoryChannels; ++j) {
    if (j == 0 && uniform) {
      // Node 9 sits at position 9 - 9 = 0, so it holds the value at time 0 from which the advance
      // runs.
      v[0] = Interval::add(Interval::point(nodes[9][0]), times_ends(advance, t));
    } else if (constant[j]) {
      v[j] = Interval::point(nodes[0][j]);
    } else {
      Interval sum = times_ends(nodes[0][j], basis[0]);
      for (std::size_t k = 1; k < kTrajectoryNodes; ++k) sum = Interval::add(sum, times_ends(nodes[k][j], basis[k]));
      v[j] = sum;
    }
  }
  // Channel 1 is divided by two pi to join channel 0 in the same unit. Channel 4 comes ahead of
  // channels 2 and 3 in the hull.
  return PanelHull{Interval::add(v[0], Interval::div(v[1], Interval::point(kTwoPi))), v[4], v[2], v[3]};
}

}  // namespace synth
