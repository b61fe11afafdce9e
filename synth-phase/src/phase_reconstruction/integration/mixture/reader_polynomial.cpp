/*
 * Tries to compute a panel's eight moments from the polynomial cells of a wavetable and to certify
 * them against the panel's tolerances. It first finds, for each mixture component, the one table
 * cell that the phase stays inside, then integrates that cell with the amplitude terms and adds up
 * the results. Table and read errors widen the sums before the final test. A declined result means
 * this route does not apply or is not tight enough, while budget_exceeded means a work counter
 * could not be raised.
 */
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial.hpp"

#include <cmath>

#include "synth/phase_reconstruction/integration/mixture/records.hpp"
#include "enclosure.hpp"

namespace synth::reader_polynomial {

using dsp::Interval;

namespace {

constexpr double kLargestCell = 4503599627370495.0;  // 2^52 - 1

// The tag is stored one higher than in the weight, so tag 0 goes in as 1.
AmplitudeTerm term_of(const AffineWeight& w) noexcept {
  return {w.slope, w.offset, static_cast<std::uint8_t>(w.tag + 1)};
}

}  // namespace

RouteResult complete(const WavetableRateBinding& binding, const IntegrationControls& controls, const Panel& panel,
                     PhaseMixtureWork& work, WholeSliceCache* cache, WavetableTaylorStorage& storage) noexcept {
  // Counted on entry, so attempts include panels that are declined later.
  if (!work::bump(work.reader_polynomial_attempts)) return RouteResult::budget_exceeded();
  const IntegrationCell& cell = *panel.cell;
  const MixtureGeometry& geometry = *panel.geometry;
  const auto values = controls.leading_values_at(cell.index, cell.start, cell.end, cell.end - cell.start);
  if (!values) return RouteResult::declined();
  const Interval phase = (*values)[0];
  if (!finite(panel.amplitude.lower) || !finite(panel.amplitude.upper)) return RouteResult::declined();
  if (!finite(panel.read_error) || !(panel.read_error >= 0.0)) return RouteResult::declined();
  // The limit of 4 matches the fixed reads array below.
  if (geometry.count > 4 || !phase.is_finite()) return RouteResult::declined();

  struct Read {
    SampleSlice table;
    std::int64_t k = 0;
  };
  // Cells are located for all components first, so an unsuitable one declines the panel before any
  // integration work is spent.
  std::array<Read, 4> reads{};
  for (std::size_t i = 0; i < geometry.count; ++i) {
    const MixtureComponent& c = geometry.components[i];
    const auto table = binding.sample_slice(c.level, c.frame);
    if (!table) return RouteResult::declined();
    const std::uint64_t n = table->count;
    // A power of two has a single set bit, so n & (n - 1) is zero: 8 & 7 is 0, but 6 & 5 is 4.
    if (n == 0 || (n & (n - 1)) != 0) return RouteResult::declined();
    const double nd = static_cast<double>(n);
    if (static_cast<std::uint64_t>(nd) != n) return RouteResult::declined();
    const Interval x = Interval::mul(phase, Interval::point(nd));
    if (!x.is_finite()) return RouteResult::declined();
    const double k = std::floor(x.lower);
    // Within this range k + 1.0 is exact and the conversion to a 64-bit integer cannot overflow.
    if (!(std::fabs(k) <= kLargestCell)) return RouteResult::declined();
    // The scaled phase must lie strictly between k and k + 1, because one cell's polynomial has to
    // serve the whole panel. With n = 2048, phase [0.1001, 0.1003] gives about [205.005, 205.414]
    // and cell 205; a phase starting at exactly 0.5 gives 1024 and is declined.
    if (std::floor(x.upper) != k || !(k < x.lower) || !(x.upper < k + 1.0)) return RouteResult::declined();
    reads[i] = {*table, static_cast<std::int64_t>(k)};
  }

  const double table_error = binding.wavetable->bounds().table_error_bound;
  if (!finite(table_error) || !(table_error >= 0.0)) return RouteResult::declined();
  // Largest error per unit of mass: |amplitude| times the table error, plus the read error. With
  // 2, 1e-6 and 1e-7 it is about 2.1e-6.
  const double r = Interval::add(Interval::mul(magnitude_interval(panel.amplitude), Interval::point(table_error)),
                                 Interval::point(panel.read_error))
                       .upper;
  if (!finite(r)) return RouteResult::declined();
  const auto integrator = TaylorIntegrator::prepare_wavetable(cell, storage);
  if (!integrator) return RouteResult::declined();

  Moments8 sums{};
  for (std::size_t i = 0; i < geometry.count; ++i) {
    const MixtureComponent& c = geometry.components[i];
    const std::int64_t n = static_cast<std::int64_t>(reads[i].table.count);
    // Wraps the cell number into the table. The % operator keeps the sign of k, so k = -3 with n =
    // 2048 gives -3, then 2045. The unwrapped k is still passed on beside the chosen cell.
    const std::int64_t index = ((reads[i].k % n) + n) % n;
    const std::array<AmplitudeTerm, 2> terms{term_of(c.frame_weight), term_of(c.level_weight)};
    const auto prepared = amplitude::prepare_wavetable(cell, reads[i].table.cells[index],
                                                       reads[i].table.count, reads[i].k, terms);
    if (!prepared) return RouteResult::declined();
    if (!work::bump(work.reader_polynomial_component_evaluations)) return RouteResult::budget_exceeded();
    const WavetableCellProjection projection = amplitude::evaluate_wavetable(cell, *prepared, *integrator, cache);
    // Charged before the success test, so the work of a failed projection is counted too.
    if (!work::add(work.reader_polynomial_radius_evaluations, projection.work)) return RouteResult::budget_exceeded();
    if (projection.success == 0) return RouteResult::declined();
    for (std::size_t k = 0; k < 8; ++k) sums[k] = Interval::add_or_identity(sums[k], projection.values[k]);
  }

  for (std::size_t k = 0; k < 8; ++k) {
    // Scales the unit error by the panel's mass for this moment: a mass of 0.5 and r = 2.1e-6
    // widen the sum by about 1.05e-6 on each side.
    const double e = Interval::mul(panel.masses[k], Interval::point(r)).upper;
    sums[k] = Interval::add(sums[k], {-e, e});
    if (!sums[k].is_finite()) return RouteResult::declined();
  }
  // Tested after widening, so the tolerance covers the table and read errors as well as the
  // integration.
  if (!moments8::within_tolerances(sums, panel.tolerances)) return RouteResult::declined();
  if (!work::bump(work.reader_polynomial_admitted_panels)) return RouteResult::budget_exceeded();
  return RouteResult::certified(sums);
}

}  // namespace synth::reader_polynomial
