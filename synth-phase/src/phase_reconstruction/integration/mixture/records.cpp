/*
 * Evaluates the amplitude polynomial over a stretch of a slice, and supplies the shared tolerance
 * test for groups of eight moments. Polynomials are expanded about the middle of the block, so
 * block time is shifted by 0.5 before Horner evaluation. Scaled coefficients are kept in cells
 * owned by the caller and reused between calls.
 */
#include "synth/phase_reconstruction/integration/mixture/records.hpp"

#include "base/invariant.hpp"
#include "synth/phase_reconstruction/binomial.hpp"

namespace synth {

using dsp::Interval;

// Works from the highest coefficient down. For 1, 2, 3 at x = 0.5 it goes 3, then 3.5, then 2.75.
// A filled cell is not computed again, so one set of cells must stay with one set of coefficients.
Interval taylor_shift::horner(std::span<const Interval> coefficients, OrderZeroCells& cells, std::uint64_t degree,
                              std::uint64_t order, Interval x) noexcept {
  // The cells hold order 0 values only; another order would mix different scalings in the same
  // cache.
  if (order != 0) base::invariant_failure_abort("Horner evaluation of an order other than 0");
  if (degree >= cells.size() || degree >= coefficients.size()) {
    base::invariant_failure_abort("Horner cell index of 20 or more");
  }
  auto cell = [&](std::uint64_t j) -> const Interval& {
    return cells[j].get_or_init([&] { return binomial::scale(coefficients[j], j, order); });
  };
  Interval result = cell(degree);
  // The test comes before the decrement, so the body runs from degree - 1 down to 0 and the
  // unsigned index does not wrap there. Degree 0 skips the loop.
  for (std::uint64_t j = degree; j-- > order;) {
    result = Interval::add_or_identity(Interval::mul_or_zero(result, x), cell(j));
  }
  return result;
}

std::optional<Interval> PolynomialTrajectory::enclose_amplitude(OrderZeroCells& cells, std::uint64_t slice,
                                                                double b, double c) const noexcept {
  if (slice > 31) return std::nullopt;
  const Interval y = Interval::div(Interval::add(Interval::point(static_cast<double>(slice)), Interval{b, c}),
                                   Interval::point(32.0));
  // Slice 24 with offsets [0, 0.5] is block time [0.75, 0.765625], which becomes [0.25, 0.265625]
  // here.
  const Interval x = Interval::sub(dsp::clamp_ends(y, 0.0, 1.0), Interval::point(0.5));
  const TrajectoryPolynomial& amplitude = polynomials[static_cast<std::size_t>(TrajectoryPolynomialIndex::Amplitude)];
  const Interval v = Interval::mul(taylor_shift::horner(amplitude.coefficients, cells, amplitude.degree, 0, x),
                                   Interval::point(1.0));
  if (!v.is_finite()) return std::nullopt;
  return v;
}

std::array<Interval, 8> moments8::add_each(const std::array<Interval, 8>& moments, Interval e) noexcept {
  std::array<Interval, 8> out;
  for (std::size_t k = 0; k < 8; ++k) out[k] = Interval::add_or_identity(moments[k], e);
  return out;
}

bool moments8::within_tolerances(const std::array<Interval, 8>& moments,
                                 const std::array<double, 8>& tolerances) noexcept {
  for (std::size_t k = 0; k < 8; ++k) {
    if (!moments[k].is_finite()) return false;
    // A radius equal to its tolerance passes, and a NaN on either side fails.
    if (!(Interval::midpoint_radius(moments[k]).radius <= tolerances[k])) return false;
  }
  return true;
}

}  // namespace synth
