/*
 * Multiplies up to three interval polynomials into one series kept to degree 24, bounds what
 * truncation leaves out, and projects the product with a carrier onto eight outputs. On the first
 * route, solve turns the remainder bound into eight radii and evaluate later adds them around the
 * projected values. On the second, prepare_wavetable rescales the phase to table cells and
 * evaluate_wavetable computes the tail bound itself. Prepared results keep plain pointers to their
 * cell and the second stage compares addresses, so the same cell object must stay alive and in
 * place between the two calls.
 */
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "dsp/cauchy/bounds.hpp"
#include "dsp/enclosure/packed.hpp"
#include "enclosure.hpp"

namespace synth::amplitude {
namespace {

using dsp::Interval;

// NaN, infinities and negative numbers fail; both zeros pass.
bool acceptable(double v) { return finite(v) && v >= 0.0; }

template <class Range>
bool all_finite(const Range& values) {
  for (const Interval& v : values) {
    if (!v.is_finite()) return false;
  }
  return true;
}

// Takes the larger magnitude of the two end intervals, so ends at -1 and 0.5 give 1. The tail
// bounds use it as the greatest distance from the expansion point.
double radius_of(const IntegrationCell& cell) {
  return std::max(Interval::magnitude(cell.t0), Interval::magnitude(cell.t1));
}

// Scans down for the highest coefficient that is not an exact zero. An interval that merely
// contains zero still counts, and an all-zero row also gives 0. Stopping at k = 1 keeps the
// unsigned counter from wrapping.
std::uint64_t degree_of(const ChannelView& row) {
  for (std::uint64_t k = kChannelCoefficients - 1; k >= 1; --k) {
    if (!row[k].is_exact_zero()) return k;
  }
  return 0;
}

// Any source other than 0 or 1 selects the frequency view; no value is rejected.
const ChannelView& view_for(std::uint8_t source, const ChannelView& amplitude, const ChannelView& position,
                            const ChannelView& frequency) {
  if (source == 0) return amplitude;
  if (source == 1) return position;
  return frequency;
}

// Relies on the rows lying back to back, so that row r starts at r * kChannelCoefficients. The
// span points into the argument and is valid only as long as it is.
std::span<const Interval> rows_span(const AmplitudeRows& rows) {
  return {rows.rows[0].data(), kChannelCoefficients * rows.count};
}

}  // namespace

// Row 0 is the amplitude itself, and each term adds a row scale * view + offset. The offset
// touches only the constant coefficient: scale 2 and offset 1 turn coefficients (3, 4) into (7,
// 8). With row 0 taken, two terms fill the three rows multiply_rows accepts, and more give
// Mismatch.
std::expected<AmplitudeRows, IntegrationFailure> build_rows(const ChannelView& amplitude, const ChannelView& position,
                                                            const ChannelView& frequency,
                                                            std::span<const AmplitudeTerm> terms) noexcept {
  if (terms.size() > 2) return std::unexpected(IntegrationFailure::Mismatch);
  AmplitudeRows out;
  out.rows[0] = amplitude;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const AmplitudeTerm& term = terms[t];
    if (!term.scale.is_finite() || !term.offset.is_finite()) return std::unexpected(IntegrationFailure::NotFinite);
    const ChannelView& view = view_for(term.source, amplitude, position, frequency);
    if (!all_finite(view)) return std::unexpected(IntegrationFailure::NotFinite);
    ChannelView& row = out.rows[t + 1];
    for (std::size_t k = 0; k < kChannelCoefficients; ++k) row[k] = Interval::mul_or_zero(term.scale, view[k]);
    row[0] = Interval::add_or_identity(row[0], term.offset);
    if (!all_finite(row)) return std::unexpected(IntegrationFailure::NotFinite);
  }
  out.count = terms.size() + 1;
  // This pass is what checks row 0 when no term has the amplitude as its source.
  for (std::size_t r = 0; r < out.count; ++r) {
    if (!all_finite(out.rows[r])) return std::unexpected(IntegrationFailure::NotFinite);
    out.degrees[r] = degree_of(out.rows[r]);
  }
  return out;
}

// Multiplies the rows in one after another and drops every power above 24. Row degrees 19, 3 and
// 19 give running degrees 19, 22 and then 24 instead of 41. The check for finite values comes
// once, on the finished product.
std::expected<AmplitudeSeries, IntegrationFailure> multiply_rows(const AmplitudeRows& rows) noexcept {
  if (rows.count < 1 || rows.count > 3) base::invariant_failure_abort("amplitude row count outside 1..3");
  AmplitudeSeries p{};
  std::copy(rows.rows[0].begin(), rows.rows[0].end(), p.begin());
  std::uint64_t d = std::min<std::uint64_t>(rows.degrees[0], 24);
  for (std::size_t r = 1; r < rows.count; ++r) {
    const ChannelView& row = rows.rows[r];
    const std::uint64_t e = rows.degrees[r];
    const std::uint64_t next_degree = std::min<std::uint64_t>(d + e, 24);
    AmplitudeSeries next{};
    for (std::uint64_t j = 0; j <= d; ++j) {
      if (p[j].is_exact_zero()) continue;
      // Keeps k within the row's degree and j + k within the kept degree. The subtraction cannot
      // wrap, because j is at most d and d is at most next_degree.
      const std::uint64_t top = std::min<std::uint64_t>({e, next_degree - j, 19});
      for (std::uint64_t k = 0; k <= top; ++k) {
        if (row[k].is_exact_zero()) continue;
        const Interval product = Interval::mul(p[j], row[k]);
        // The first product to land on a coefficient is stored as it is, so it skips an addition
        // that could loosen its ends.
        next[j + k] = next[j + k].is_exact_zero() ? product : Interval::add(next[j + k], product);
      }
    }
    p = next;
    d = next_degree;
  }
  if (!all_finite(p)) return std::unexpected(IntegrationFailure::NotFinite);
  return p;
}

// Tries the Cauchy bound first. Failing that, it encloses the controls over the whole panel, forms
// the degree-24 coefficient from magnitudes and multiplies it by g to the 24th. Callers must look
// at success before using bound.
RemainderBound remainder_bound(const IntegrationControls& controls, const IntegrationCell& cell,
                               const FrameHarmonics& frame, const AmplitudeRows& rows,
                               std::span<const AmplitudeTerm> terms, WholeSliceCache* cache,
                               PhaseSeriesHandle& phase) noexcept {
  (void)controls;
  if (rows.count < 1 || rows.count > 3) base::invariant_failure_abort("amplitude row count outside 1..3");
  const double g = radius_of(cell);
  std::array<std::span<const Interval>, 3> row_spans;
  for (std::size_t r = 0; r < rows.count; ++r) row_spans[r] = rows.rows[r];
  const dsp::cauchy::Context context{&phase.obtain(), 24, cache};
  const auto cauchy = dsp::cauchy::bounds({phase.coefficients, phase.length},
                                          std::span<const std::span<const Interval>>(row_spans.data(), rows.count),
                                          frame.mass(), frame.count(), g, context);
  // A bound that is present is final. If it is negative or not finite the call reports failure and
  // does not go on to the panel bound.
  if (cauchy.present) return {acceptable(cauchy.bound), cauchy.bound};

  // Enclose the controls over the whole panel and bound the degree-24
  // coefficient of the integrand's majorant.
  IntegrationControls own;
  own.channels = cell.channels;
  own.tolerances = cell.tolerances;
  own.rows_slot = cell.rows_slot;
  own.packed = cell.packed;
  const auto views = own.cell_views(cell.index, cell.start, cell.end, cell.half_width, cell.packed != 0);
  if (!views) return {};
  // Views are stored as phase, amplitude, frequency, position, while build_rows takes amplitude,
  // position, frequency; hence the order 1, 3, 2.
  const auto wide_rows = build_rows((*views)[1], (*views)[3], (*views)[2], terms);
  if (!wide_rows) return {};
  const auto a = multiply_rows(*wide_rows);
  if (!a) return {};
  // Entry 0 stays zero, so the j-th power of this series starts at degree j. That is what lets
  // compose stop at 25 terms without losing anything up to degree 24.
  std::array<Interval, kChannelCoefficients> m{};
  for (std::size_t k = 1; k < kChannelCoefficients; ++k) m[k] = Interval::point(Interval::magnitude((*views)[0][k]));
  std::array<Interval, kFrameBounds> gs;
  for (std::size_t j = 0; j < kFrameBounds; ++j) gs[j] = Interval::point(frame.bounds[j]);
  const auto c = taylor::compose(gs, m);
  Interval s = Interval::zero();
  // The degree-24 coefficient of a product: k = 4 pairs the magnitude of a's coefficient 4 with
  // c[20]. Exact zeros are skipped so they never enter a multiplication.
  for (std::size_t k = 0; k <= 24; ++k) {
    const Interval x = magnitude_interval((*a)[k]);
    const Interval y = c[24 - k];
    if (x.is_exact_zero() || y.is_exact_zero()) continue;
    const Interval term = Interval::mul(x, y);
    s = s.is_exact_zero() ? term : Interval::add(s, term);
  }
  // The power is built from interval products and the upper end is read at the end, so rounding in
  // the 24 multiplications is carried into the bound.
  Interval power = Interval::point(1.0);
  for (int i = 0; i < 24; ++i) power = Interval::mul(power, Interval::point(g));
  const double bound = (s.is_exact_zero() || power.is_exact_zero()) ? 0.0 : Interval::mul(s, power).upper;
  return {acceptable(bound), bound};
}

// Scales the one bound by each output's weight and keeps the upper end. Nothing is checked here;
// solve rejects a radius that comes out negative or not finite.
std::array<double, 8> row_radii(const std::array<Interval, 8>& weights, double bound) noexcept {
  std::array<double, 8> r;
  for (std::size_t i = 0; i < 8; ++i) r[i] = Interval::mul_or_zero(weights[i], Interval::point(bound)).upper;
  return r;
}

// Checks that cell, controls and terms belong together before any series work, then builds rows,
// series, bound and radii in that order, since each needs the one before. The solution refers to
// cell and frame without owning them.
std::expected<AmplitudeSolution, IntegrationFailure> solve(const IntegrationControls& controls,
                                                           const IntegrationCell& cell, const FrameHarmonics& frame,
                                                           std::span<const AmplitudeTerm> terms,
                                                           WholeSliceCache* cache, PhaseSeriesHandle& phase) noexcept {
  if (!cell.same_channels(controls) || terms.size() > 2 || cell.rows_slot != controls.rows_slot) {
    return std::unexpected(IntegrationFailure::Mismatch);
  }
  for (const AmplitudeTerm& t : terms) {
    if (!t.scale.is_finite() || !t.offset.is_finite()) return std::unexpected(IntegrationFailure::NotFinite);
  }
  const auto rows = build_rows(cell.views[1], cell.views[3], cell.views[2], terms);
  if (!rows) return std::unexpected(IntegrationFailure::NotFinite);
  const auto series = multiply_rows(*rows);
  if (!series) return std::unexpected(IntegrationFailure::NotFinite);
  for (double b : frame.bounds) {
    if (!acceptable(b)) return std::unexpected(IntegrationFailure::NotFinite);
  }
  // The handle must view this very cell's phase coefficients. Addresses are compared, so an equal
  // copy elsewhere is a Mismatch.
  if (phase.coefficients != cell.views[0].data() || phase.length != kChannelCoefficients) {
    return std::unexpected(IntegrationFailure::Mismatch);
  }
  const RemainderBound bound = remainder_bound(controls, cell, frame, *rows, terms, cache, phase);
  if (!bound.success) return std::unexpected(IntegrationFailure::NotFinite);
  AmplitudeSolution solution;
  solution.radii = row_radii(cell.row_weights, bound.bound);
  for (double r : solution.radii) {
    if (!acceptable(r)) return std::unexpected(IntegrationFailure::NotFinite);
  }
  solution.cell = &cell;
  solution.frame = &frame;
  solution.series = *series;
  solution.bound = bound.bound;
  return solution;
}

// Sums the carrier coefficients times the phase powers, multiplies by the amplitude series,
// projects, and widens each output by its radius. Solution, integrator and frame must be tied to
// the same objects; every refusal here, including such a mix-up, is reported as NotFinite.
std::expected<CellProjection, IntegrationFailure> evaluate(const IntegrationControls& controls,
                                                           const AmplitudeSolution& solution,
                                                           const FrameHarmonics& frame,
                                                           const TaylorIntegrator& integrator,
                                                           const CarrierCoefficients& carrier) noexcept {
  constexpr auto kFail = IntegrationFailure::NotFinite;
  if (!solution.cell || !solution.cell->same_channels(controls) || solution.cell->rows_slot != controls.rows_slot ||
      solution.frame != &frame || integrator.cell != solution.cell || !carrier.present ||
      !all_finite(carrier.coefficients) || integrator.powers.size() < kTaylorTerms || !integrator.rows) {
    return std::unexpected(kFail);
  }
  const bool packed = solution.cell->packed != 0;
  TaylorSeries k{};
  // Substitutes the phase series into the carrier polynomial. With coefficients (c0, c1, c2) and a
  // phase of 2t, k becomes c0 + 2 c1 t + 4 c2 t^2.
  for (std::size_t i = 0; i < kTaylorTerms; ++i) {
    dsp::packed::accumulate_scaled(packed, carrier.coefficients[i], integrator.powers[i], k);
  }
  const TaylorSeries f = taylor::convolve_dispatch(packed, solution.series, k);
  const auto p = ProjectionRows::project(packed, f, *integrator.rows);
  CellProjection out;
  for (std::size_t i = 0; i < 8; ++i) {
    const double r = solution.radii[i];
    if (!acceptable(r)) return std::unexpected(kFail);
    // The product series was cut at kTaylorTerms, and the radius allows for the part cut off: [1,
    // 2] with radius 0.5 becomes about [0.5, 2.5].
    out.values[i] = Interval::add(p[i], {-r, r});
    const auto vm = Interval::midpoint_radius(out.values[i]);
    out.value_midpoints[i] = vm.midpoint;
    out.value_radii[i] = vm.radius;
    // Adding a zero interval sends the ends through interval addition once more, so any outward
    // rounding there shows in widened but not in values.
    out.widened[i] = Interval::add(out.values[i], {-0.0, 0.0});
    const auto wm = Interval::midpoint_radius(out.widened[i]);
    out.widened_midpoints[i] = wm.midpoint;
    out.widened_radii[i] = wm.radius;
    out.zeros[i] = 0;
    if (!out.values[i].is_finite() || !out.widened[i].is_finite() || !acceptable(vm.radius) ||
        !acceptable(wm.radius)) {
      return std::unexpected(kFail);
    }
  }
  out.bound = solution.bound;
  return out;
}

// Accepts only a power of two for n: 8 & 7 is 0, while 12 & 11 is 8 and gives nullopt. The result
// points at cell and polynomial, so both must outlive it.
std::optional<WavetableCellAmplitude> prepare_wavetable(const IntegrationCell& cell, const TableCell& polynomial,
                                                        std::uint64_t n, std::int64_t b,
                                                        const std::array<AmplitudeTerm, 2>& terms) noexcept {
  if (n == 0 || (n & (n - 1)) != 0) return std::nullopt;
  const double length = static_cast<double>(n);
  if (static_cast<std::uint64_t>(length) != n) return std::nullopt;
  const Interval big_n = Interval::point(length);
  const ChannelView& v = cell.views[0];
  const Interval scaled0 = v[0].is_exact_zero() ? Interval::zero() : Interval::mul(v[0], big_n);
  // Position inside table cell b, in units of one cell. With n = 8, a phase constant of 0.40625
  // scales to 3.25, and b = 3 leaves 0.25.
  const Interval offset = Interval::sub(scaled0, Interval::point(static_cast<double>(b)));
  WavetableCellAmplitude out;
  out.phase[0] = Interval::zero();
  for (std::size_t k = 1; k < kChannelCoefficients; ++k) out.phase[k] = Interval::mul_or_zero(v[k], big_n);
  // Tested before the clamp below, which could turn an infinite end into a finite one.
  if (!offset.is_finite() || !all_finite(out.phase)) return std::nullopt;
  const auto rows = build_rows(cell.views[1], cell.views[3], cell.views[2], terms);
  if (!rows) return std::nullopt;
  const auto series = multiply_rows(*rows);
  if (!series) return std::nullopt;
  out.cell = &cell;
  out.polynomial = &polynomial;
  out.offset = dsp::clamp_ends(offset, 0.0, 1.0);
  out.length = big_n;
  out.rows = *rows;
  out.series = *series;
  return out;
}

// success is set only after the last output. An early return may already have filled work and some
// of the values, so read success first.
WavetableCellProjection evaluate_wavetable(const IntegrationCell& cell, const WavetableCellAmplitude& prepared,
                                           const TaylorIntegrator& integrator, WholeSliceCache* cache) noexcept {
  WavetableCellProjection out;
  if (prepared.cell != &cell || integrator.cell != &cell || !prepared.polynomial || !integrator.rows ||
      integrator.powers.size() < 8) {
    return out;
  }
  const auto c = dsp::periodic::cell_taylor::bounds(std::span<const double, 8>(*prepared.polynomial), prepared.offset);
  if (!c) return out;
  const double g = radius_of(cell);
  if (prepared.rows.count > 3) base::invariant_failure_abort("amplitude row count above 3");
  const auto tail = dsp::periodic::cell_taylor::solve_amplitude_bounds(*c, prepared.phase, rows_span(prepared.rows),
                                                                       prepared.rows.count, g, cache);
  out.work = tail.count;
  if (!tail.present) return out;
  const bool packed = cell.packed != 0;
  TaylorSeries k{};
  Interval power = Interval::point(1.0);
  // The table polynomial is in cell units but integrator.powers holds powers of the unscaled
  // phase, so coefficient i also needs length to the i. With length 8, coefficient 2 is multiplied
  // by 64.
  for (std::size_t i = 0; i < 8; ++i) {
    const Interval term = ((*c)[i].is_exact_zero() || power.is_exact_zero()) ? Interval::zero()
                                                                             : Interval::mul((*c)[i], power);
    dsp::packed::accumulate_scaled(packed, term, integrator.powers[i], k);
    if (i < 7) {
      power = (power.is_exact_zero() || prepared.length.is_exact_zero()) ? Interval::zero()
                                                                          : Interval::mul(power, prepared.length);
    }
  }
  if (!all_finite(k)) return out;
  const TaylorSeries f = taylor::convolve_dispatch(packed, prepared.series, k);
  const auto p = ProjectionRows::project(packed, f, *integrator.rows);
  const double bound = tail.bound;
  for (std::size_t i = 0; i < 8; ++i) {
    const Interval& w = cell.row_weights[i];
    double u = 0.0;
    // A zero bound or weight leaves u at 0, so that output is widened by nothing.
    if (bound != 0.0 && !w.is_exact_zero()) u = Interval::mul(w, Interval::point(bound)).upper;
    if (!acceptable(u)) return out;
    out.values[i] = Interval::add(p[i], {-u, u});
    if (!out.values[i].is_finite()) return out;
  }
  out.success = 1;
  return out;
}

}  // namespace synth::amplitude
