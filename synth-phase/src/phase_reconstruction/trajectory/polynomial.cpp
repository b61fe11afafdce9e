/*
 * Turns the midpoint expansion of a trajectory into four interval polynomials, ordered phase,
 * amplitude, frequency, position, each with a tolerance. build first fills coefficients and
 * degrees, then computes tolerances, which evaluate the first derivative over [-0.5, 0.5] and
 * thereby fill the lazy derivative cells. Copying those cells out has to come last.
 */
#include <cstdio>

#include "base/invariant.hpp"
#include "synth/phase_reconstruction/binomial.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"
#include "enclosure.hpp"

namespace synth {
namespace {

using dsp::Interval;

// An interval such as [-1, 1] counts as nonzero; both ends must equal zero to fail.
bool has_nonzero_end(Interval a) noexcept { return !(a.lower == 0.0 && a.upper == 0.0); }

void require_order_one(std::uint64_t order) noexcept {
  if (order != 1) {
    char text[96];
    std::snprintf(text, sizeof text, "assertion `left == right` failed\n  left: %llu\n right: 1",
                  static_cast<unsigned long long>(order));
    base::invariant_failure_abort(text);
  }
}

}  // namespace

// Cell k - 1 holds the derivative term that comes from coefficient k. It is computed on first use,
// so the coefficients must be final before that. For k = 0 there is no such term and the call
// aborts.
const Interval& derivative_cells::cell(DerivativeCells& cells, const TrajectoryCoefficients& coefficients,
                                       std::size_t k, std::uint64_t order) noexcept {
  require_order_one(order);
  if (k == 0 || k - 1 >= cells.size()) {
    char text[96];
    std::snprintf(text, sizeof text, "index out of bounds: the len is 19 but the index is %zu", k - 1);
    base::invariant_failure_abort(text);
  }
  return cells[k - 1].get_or_init([&] { return binomial::scale(coefficients[k], k, 1); });
}

// Scans down from the highest power and stops at 1, so a constant and an entirely zero polynomial
// both report degree 0.
std::uint64_t TrajectoryPolynomial::degree_of(const TrajectoryCoefficients& coefficients) noexcept {
  for (std::size_t k = kTrajectoryCoefficients - 1; k >= 1; --k) {
    if (has_nonzero_end(coefficients[k])) return k;
  }
  return 0;
}

Interval TrajectoryPolynomial::derivative_range(std::uint64_t order, Interval x) noexcept {
  require_order_one(order);
  if (degree < order) return Interval::zero();
  Interval r = derivative_cells::cell(cells, coefficients, degree, order);
  // Horner's scheme: for degree 3 it forms (d3 x + d2) x + d1, where dk comes from coefficient k.
  // It visits each cell from degree down to 1, which build depends on.
  for (std::size_t k = degree - 1; k >= order; --k) {
    r = Interval::add_or_identity(Interval::mul_or_zero(r, x),
                                  derivative_cells::cell(cells, coefficients, k, order));
  }
  return r;
}

std::array<Interval, 4> PolynomialTrajectory::evaluation_tolerances(const std::array<double, 4>& error_bounds,
                                                                    Interval x,
                                                                    std::array<TrajectoryPolynomial, 4>& polynomials) noexcept {
  // Cardinal bound order: phase, frequency, amplitude, position.
  const std::array<double, 4> bound = {error_bounds[0], error_bounds[2], error_bounds[1], error_bounds[3]};
  std::array<Interval, 4> out{};
  for (std::size_t p = 0; p < 4; ++p) {
    // By the mean value theorem, an argument off by at most kUnitRoundoff moves the value by no
    // more than that times the largest |derivative|.
    const Interval m = magnitude_interval(polynomials[p].derivative_range(1, x));
    const Interval e = Interval::point(bound[p]);
    // Phase and amplitude are widened even when the derivative is zero; the other two keep an
    // exact zero, so their tolerance stays at the bound itself.
    if (p <= 1) {
      const Interval um{Interval::down(kUnitRoundoff * m.lower), Interval::up(kUnitRoundoff * m.upper)};
      out[p] = Interval::add(e, um);
    } else {
      const Interval um = m.is_exact_zero() ? Interval::zero() : Interval::mul(Interval::point(kUnitRoundoff), m);
      out[p] = Interval::add_or_identity(e, um);
    }
  }
  return out;
}

std::optional<PolynomialTrajectory> PolynomialTrajectory::build(const CardinalTrajectory& cardinal) noexcept {
  const auto records = cardinal.expand_midpoint();
  if (!records) return std::nullopt;
  PolynomialTrajectory out;
  // Record lanes: phase, frequency, amplitude, position.
  constexpr std::size_t kLaneOf[4] = {0, 2, 1, 3};
  for (std::size_t p = 0; p < 4; ++p) {
    TrajectoryPolynomial& poly = out.polynomials[p];
    for (std::size_t k = 0; k < kTrajectoryCoefficients; ++k) poly.coefficients[k] = (*records)[k][kLaneOf[p]];
    poly.degree = TrajectoryPolynomial::degree_of(poly.coefficients);
  }
  out.tolerances = evaluation_tolerances(cardinal.error_bounds, {-0.5, 0.5}, out.polynomials);
  for (TrajectoryPolynomial& poly : out.polynomials) {
    // The tolerance pass has filled the cells for 1 to degree; a polynomial of degree 0 has none
    // to copy.
    for (std::size_t k = 1; k <= poly.degree; ++k) poly.derivative[k - 1] = poly.cells[k - 1].get();
  }
  for (const Interval& t : out.tolerances) {
    if (!t.is_finite()) return std::nullopt;
  }
  return out;
}

}  // namespace synth
