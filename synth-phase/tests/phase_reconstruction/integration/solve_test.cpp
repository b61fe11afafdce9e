/*
 * Checks the amplitude solve, which turns one panel of the controls and one waveform into eight
 * enclosed Bernstein moments. On the mixture path a cell is made from the controls and a phase
 * series handle from the cell; solve then gives a series with its error bound, and evaluate joins
 * it with an integrator and a carrier for the same cell. The wavetable path prepares a single
 * table cell and evaluates that. Results are compared with a high-precision quadrature. Other
 * tests cover parts that do not belong together, the remainder bound, and running without heap
 * allocation.
 */
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/cauchy/bounds.hpp"
#include "dsp/enclosure/packed.hpp"
#include "synth/phase_reconstruction/integration/mass/weights.hpp"
#include "synth/wavetable/reconstruction/cells.hpp"
#include "../../support/reference_moments.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "fixture.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::Harmonics;
using synth_test::Mp;

// Controls with given phase (cycles) and amplitude polynomials in the
// centred step time, frequency 440 Hz and position 0.3.
struct Controls {
  // The channels and the rows slot below point into this object's own members, so it must not be
  // copied or moved after construction.
  std::array<std::array<Interval, 20>, 4> coefficients{};
  std::array<ChannelProducts, 4> products{};
  SharedRowsSlot rows_slot;
  IntegrationControls controls;
  std::vector<double> phase, amplitude;

  Controls(std::vector<double> phase_poly, std::vector<double> amplitude_poly, bool packed)
      : phase(std::move(phase_poly)), amplitude(std::move(amplitude_poly)) {
    const std::vector<double> channels[4] = {phase, amplitude, {440.0}, {0.3}};
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t k = 0; k < channels[s].size(); ++k) coefficients[s][k] = Interval::point(channels[s][k]);
      controls.channels[s] = {coefficients[s].data(), &products[s], channels[s].size() - 1};
    }
    controls.rows_slot = &rows_slot;
    controls.packed = packed ? 1 : 0;
  }
};

using synth_test::contains;
using synth_test::polynomial;

// The eight integrals over [b, c] of slice a of amplitude * factor * frame(phase)
// against the degree-7 Bernstein basis, by 24-point Gauss-Legendre at 160 bits.
std::array<Mp, 8> solve_reference(const Controls& k, const Harmonics& frame, std::uint64_t slice, double b, double c,
                            double factor) {
  const synth_test::Quadrature& rule = synth_test::gauss_legendre_24();
  std::array<Mp, 8> out;
  Mp half, mid, y, x, a, p, w, f;
  // half and mid carry the nodes from [-1, 1] to [b, c]: for [0.25, 0.5] they are 0.125 and 0.375.
  mpfr_set_d(half.v, 0.5 * (c - b), MPFR_RNDN);
  mpfr_set_d(mid.v, 0.5 * (c + b), MPFR_RNDN);
  for (std::size_t n = 0; n < rule.nodes.size(); ++n) {
    synth_test::slice_point(y.v, x.v, rule.nodes[n], half, mid, slice);
    polynomial(a.v, k.amplitude, x.v);
    polynomial(p.v, k.phase, x.v);
    synth_test::waveform(w.v, frame, p.v);
    mpfr_mul(f.v, a.v, w.v, MPFR_RNDN);
    mpfr_mul_d(f.v, f.v, factor, MPFR_RNDN);
    mpfr_mul(f.v, f.v, rule.weights[n].v, MPFR_RNDN);
    // Multiplying by half accounts for the change of variable from the rule's interval to [b, c].
    // The integral runs over the place within the slice, so no further 1/32 enters.
    mpfr_mul(f.v, f.v, half.v, MPFR_RNDN);
    synth_test::add_bernstein7(out, f.v, y.v);
  }
  return out;
}

// Prepares the waveform's expansion over the phase interval theta, as a list of a single
// component. The callers pass the leading phase coefficient of the cell that the integrator was
// prepared for, so that carrier and series describe the same panel.
CarrierCoefficients carrier_of(const FrameHarmonics& frame, Interval theta) {
  const auto component = frame.taylor_component();
  const std::array<const dsp::periodic::taylor::TaylorComponent*, 1> list{&component};
  const auto prepared = dsp::periodic::taylor::prepare_components<1>(list, theta.lower, theta.upper);
  CarrierCoefficients out;
  out.present = prepared[0].present;
  out.coefficients = prepared[0].orders;
  return out;
}

using synth_test::kSine;
using synth_test::kThree;

// b and c are fractions of the slice, so {31, 0.6, 0.9} covers centred times 0.4875 to 0.496875.
struct Panel {
  std::uint64_t slice;
  double b, c;
};

TEST(AmplitudeSolve, ContainsQuadratureOfAmplitudeTimesFrame) {
  struct Case {
    const Harmonics* frame;
    std::vector<double> amplitude;
    std::vector<double> phase;
  };
  const Case cases[] = {
      {&kSine, {0.8}, {0.3, 2.0}},
      {&kThree, {0.8}, {0.3, 2.0, 1.5}},
      {&kSine, {0.8, -0.3, 0.2}, {0.3, 2.0, 1.5}},
      {&kThree, {0.8, -0.3, 0.2}, {0.7, -1.25}},
  };
  const Panel panels[] = {{5, 0.0, 1.0}, {20, 0.25, 0.5}, {31, 0.6, 0.9}};
  for (bool packed : synth_test::packed_flags()) {
    for (const Case& c : cases) {
      const FrameHarmonics frame = synth_test::frame_harmonics(*c.frame);
      Controls k(c.phase, c.amplitude, packed);
      for (const Panel& p : panels) {
        const auto cell = IntegrationCell::make(k.controls, p.slice, p.b, p.c, mass::bernstein_weights(p.b, p.c));
        ASSERT_TRUE(cell.has_value());
        // The handle is taken from the same cell that solve receives; a handle on equal data
        // elsewhere is refused, as a later test shows.
        PhaseSeriesHandle handle = PhaseSeriesHandle::of(*cell);
        const auto solution = amplitude::solve(k.controls, *cell, frame, {}, nullptr, handle);
        ASSERT_TRUE(solution.has_value());
        MixtureTaylorStorage storage;
        const auto integrator = TaylorIntegrator::prepare_mixture(*cell, storage);
        ASSERT_TRUE(integrator.has_value());
        const auto projection = amplitude::evaluate(k.controls, *solution, frame, *integrator,
                                                    carrier_of(frame, cell->views[0][0]));
        ASSERT_TRUE(projection.has_value());
        const auto exact = solve_reference(k, *c.frame, p.slice, p.b, p.c, 1.0);
        for (int i = 0; i < 8; ++i) {
          EXPECT_TRUE(contains(projection->values[i], exact[i]))
              << "slice " << p.slice << " panel " << p.b << " moment " << i << " packed " << packed;
          // Containment alone would pass for a very wide interval, so the radius is bounded too.
          EXPECT_LT(projection->value_radii[i], 1e-12);
        }
      }
    }
  }
}

TEST(AmplitudeSolve, TableCellsContainQuadratureWithinTableError) {
  const auto fx = synth_test::WavetableFixture::build({32, 1, {kSine, kThree}});
  ASSERT_TRUE(fx.wavetable);
  const double table_error = fx.wavetable->bounds().table_error_bound;
  struct Case {
    std::size_t frame;
    std::vector<double> amplitude;
    std::vector<double> phase;
    AmplitudeTerm frame_term;
    double factor;
  };
  const AmplitudeTerm one{Interval::zero(), Interval::point(1.0), 1};
  const AmplitudeTerm position{Interval::point(-2.0), Interval::point(2.0), 1};  // 2 - 2 * 0.3
  const Case cases[] = {
      {0, {0.8}, {0.3, 0.05}, one, 1.0},
      {1, {0.8, -0.3, 0.2}, {0.61, 0.05, 0.02}, position, 1.4},
      {1, {0.8}, {0.1, -0.04, 0.03}, one, 1.0},
  };
  const Panel panels[] = {{5, 0.0, 1.0}, {16, 0.25, 0.5}, {27, 0.6, 0.9}};
  // Counts the panels that get past the skip below, so that the test cannot pass with nothing
  // compared. Nine pairs of case and panel are tried for each packed flag.
  int evaluated = 0;
  for (bool packed : synth_test::packed_flags()) {
    for (const Case& c : cases) {
      Controls k(c.phase, c.amplitude, packed);
      const WavetableFrame& frame = fx.wavetable->level(0).frames[c.frame];
      for (const Panel& p : panels) {
        const auto cell = IntegrationCell::make(k.controls, p.slice, p.b, p.c, mass::bernstein_weights(p.b, p.c));
        ASSERT_TRUE(cell.has_value());
        const auto range = k.controls.values_at(p.slice, p.b, p.c, cell->half_width);
        ASSERT_TRUE(range.has_value());
        // The phase range in cycles times 32 gives table cells: for 0.3 + 0.05 x on slice 5 it is
        // 9.05 to 9.1, so cell 9 serves the whole panel.
        const double x0 = (*range)[0].lower * 32, x1 = (*range)[0].upper * 32;
        const auto cell_index = static_cast<std::int64_t>(std::floor(x0));
        if (std::floor(x1) != static_cast<double>(cell_index)) continue;  // crosses a table cell
        const auto& table_cell = frame.cells[wavetable_cells::address(cell_index, 32)];
        const auto prepared =
            amplitude::prepare_wavetable(*cell, table_cell, 32, cell_index, {c.frame_term, one});
        ASSERT_TRUE(prepared.has_value());
        WavetableTaylorStorage storage;
        const auto integrator = TaylorIntegrator::prepare_wavetable(*cell, storage);
        ASSERT_TRUE(integrator.has_value());
        dsp::periodic::TailPowerCache cache;
        const auto projection = amplitude::evaluate_wavetable(*cell, *prepared, *integrator, &cache);
        ASSERT_EQ(projection.success, 1u);
        ++evaluated;
        const auto exact = solve_reference(k, fx.harmonics[0][c.frame], p.slice, p.b, p.c, c.factor);
        // The read error of the table cells, as the reader completion adds it.
        const double r = Interval::mul(Interval::point(1.5 * c.factor), Interval::point(table_error)).upper;
        for (int i = 0; i < 8; ++i) {
          // The read error bounds the waveform at a point, so its share in moment i is scaled by
          // that moment's weight over the panel.
          const double e = Interval::mul(cell->row_weights[i], Interval::point(r)).upper;
          const Interval widened = Interval::add(projection.values[i], {-e, e});
          EXPECT_TRUE(contains(widened, exact[i]))
              << "slice " << p.slice << " panel " << p.b << " moment " << i << " packed " << packed;
          // Measured before the widening, so a loose projection cannot hide behind the table
          // error.
          EXPECT_LT(projection.values[i].upper - projection.values[i].lower, 1e-12);
        }
      }
    }
  }
  EXPECT_GE(evaluated, 6);
}

// The cell is built from the controls of the same fixture, so k must stay declared ahead of it.
// The panel is the whole of slice 3, where the phase 0.3 + 2 x runs from -0.5125 to -0.45 cycles.
struct SolveFixture {
  Controls k{{0.3, 2.0}, {0.8}, false};
  IntegrationCell cell = *IntegrationCell::make(k.controls, 3, 0.0, 1.0, mass::bernstein_weights(0.0, 1.0));
  FrameHarmonics frame = synth_test::frame_harmonics(kThree);
};

TEST(AmplitudeSolve, RefusesInputsThatDoNotBelongTogether) {
  SolveFixture f;
  const AmplitudeTerm t{Interval::point(1.0), Interval::zero(), 1};
  // Three terms and the amplitude would make four factor rows, one more than the rows test below
  // fills; the call refuses them instead of dropping one.
  const std::array<AmplitudeTerm, 3> three{t, t, t};
  PhaseSeriesHandle handle = PhaseSeriesHandle::of(f.cell);
  auto r = amplitude::solve(f.k.controls, f.cell, f.frame, three, nullptr, handle);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), IntegrationFailure::Mismatch);
  // The copy holds the same values at another address, so the refusal shows that the handle is
  // matched by where it points and not by its contents.
  const ChannelView copy = f.cell.views[0];
  PhaseSeriesHandle elsewhere{copy.data(), kChannelCoefficients, std::nullopt};
  r = amplitude::solve(f.k.controls, f.cell, f.frame, {}, nullptr, elsewhere);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), IntegrationFailure::Mismatch);
  // Equal polynomials in a second object do not help either: the cell goes with the controls it
  // was made from.
  Controls other({0.3, 2.0}, {0.8}, false);
  r = amplitude::solve(other.controls, f.cell, f.frame, {}, nullptr, handle);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), IntegrationFailure::Mismatch);
}

TEST(AmplitudeSolve, FrameBoundsMustBeAcceptable) {
  SolveFixture f;
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {-1e-300, inf, std::numeric_limits<double>::quiet_NaN()}) {
    FrameHarmonics frame = f.frame;
    // A negative bound is refused with the same NotFinite error as infinity and NaN, however small
    // it is; negative zero, tried below, is accepted.
    frame.bounds[7] = bad;
    PhaseSeriesHandle handle = PhaseSeriesHandle::of(f.cell);
    const auto r = amplitude::solve(f.k.controls, f.cell, frame, {}, nullptr, handle);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), IntegrationFailure::NotFinite) << bad;
  }
  FrameHarmonics frame = f.frame;
  frame.bounds[7] = -0.0;
  PhaseSeriesHandle handle = PhaseSeriesHandle::of(f.cell);
  EXPECT_TRUE(amplitude::solve(f.k.controls, f.cell, frame, {}, nullptr, handle).has_value());
}

TEST(AmplitudeSolve, SilentFrameLeavesProjectionsWidenedOnce) {
  SolveFixture f;
  // With both coefficients zero the frame has mass 0, so the bound and the radii vanish and the
  // result is just the projection with its rounding.
  FrameHarmonics silent = synth_test::frame_harmonics({{0.0, 0.0}});
  ASSERT_EQ(silent.mass(), 0.0);
  PhaseSeriesHandle handle = PhaseSeriesHandle::of(f.cell);
  const auto solution = amplitude::solve(f.k.controls, f.cell, silent, {}, nullptr, handle);
  ASSERT_TRUE(solution.has_value());
  EXPECT_EQ(solution->bound, 0.0);
  for (double r : solution->radii) EXPECT_EQ(r, 0.0);
  MixtureTaylorStorage storage;
  const auto integrator = TaylorIntegrator::prepare_mixture(f.cell, storage);
  // A carrier of exact values gives projections we can form directly.
  CarrierCoefficients carrier;
  carrier.present = true;
  for (std::size_t i = 0; i < 25; ++i) carrier.coefficients[i] = Interval::point(1.0 / static_cast<double>(i + 1));
  const auto projection = amplitude::evaluate(f.k.controls, *solution, silent, *integrator, carrier);
  ASSERT_TRUE(projection.has_value());
  TaylorSeries kk{};
  // Repeats the steps of evaluate by hand: the carrier coefficients scale the integrator's powers
  // into one series, which is then convolved with the solution and projected on the rows.
  for (std::size_t i = 0; i < kTaylorTerms; ++i) {
    dsp::packed::accumulate_scaled(false, carrier.coefficients[i], integrator->powers[i], kk);
  }
  const auto p = ProjectionRows::project(false, taylor::convolve_dispatch(false, solution->series, kk),
                                         *integrator->rows);
  for (int i = 0; i < 8; ++i) {
    // Each end moves outward by exactly one step even though the radii are zero; a second
    // widening, or none, would break the equality.
    EXPECT_EQ(projection->values[i], (Interval{Interval::down(p[i].lower), Interval::up(p[i].upper)}));
    EXPECT_EQ(projection->zeros[i], 0u);
  }
  // Another frame record than the one solved for.
  EXPECT_FALSE(amplitude::evaluate(f.k.controls, *solution, f.frame, *integrator, carrier).has_value());
}

TEST(AmplitudeSolve, RowsAndProducts) {
  SolveFixture f;
  const AmplitudeTerm constant{Interval::zero(), Interval::point(1.0), 1};
  // Row 0 is the amplitude and row 1 the single term, which has no slope and therefore degree 0
  // and the value 1.
  const auto rows = amplitude::build_rows(f.cell.views[1], f.cell.views[3], f.cell.views[2],
                                          std::array<AmplitudeTerm, 1>{constant});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->count, 2u);
  EXPECT_EQ(rows->degrees[1], 0u);
  EXPECT_EQ(rows->rows[1][0], Interval::point(1.0));
  const auto product = amplitude::multiply_rows(*rows);
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ((*product)[0], Interval::mul(f.cell.views[1][0], Interval::point(1.0)));
  // Three rows of degree 19 keep degree 24.
  AmplitudeRows full;
  full.count = 3;
  for (auto& row : full.rows) row.fill(Interval::point(1.0));
  full.degrees = {19, 19, 19};
  const auto p = amplitude::multiply_rows(full);
  ASSERT_TRUE(p.has_value());
  // Without the limit of 19, 24 splits among three indices in 26 * 25 / 2 = 325 ways. For each
  // index 15 of these reach 20 or more, and 325 - 45 = 280.
  EXPECT_TRUE((*p)[24].lower <= 280.0 && 280.0 <= (*p)[24].upper);  // j + k + l = 24 with each <= 19: 280 terms
}

TEST(WavetableCellAmplitude, PreparationAndMismatch) {
  SolveFixture f;
  const TableCell poly{0.1, 0.2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const AmplitudeTerm one{Interval::zero(), Interval::point(1.0), 1};
  EXPECT_TRUE(amplitude::prepare_wavetable(f.cell, poly, 2048, 1, {one, one}).has_value());
  // 3000 is not a power of two and 0 is no size at all; 2048 passes with otherwise equal
  // arguments.
  EXPECT_FALSE(amplitude::prepare_wavetable(f.cell, poly, 3000, 1, {one, one}).has_value());
  EXPECT_FALSE(amplitude::prepare_wavetable(f.cell, poly, 0, 1, {one, one}).has_value());
  const auto other = IntegrationCell::make(f.k.controls, 4, 0.0, 1.0, mass::bernstein_weights(0.0, 1.0));
  const auto prepared = amplitude::prepare_wavetable(*other, poly, 2048, 1, {one, one});
  WavetableTaylorStorage storage;
  const auto integrator = TaylorIntegrator::prepare_wavetable(f.cell, storage);
  // The prepared amplitude belongs to slice 4 and the integrator to slice 3, so the call reports
  // no success and counts no work.
  const auto r = amplitude::evaluate_wavetable(f.cell, *prepared, *integrator, nullptr);
  EXPECT_EQ(r.success, 0u);
  EXPECT_EQ(r.work, 0u);
  // The offset is clamped into the cell end by end.
  const auto low = amplitude::prepare_wavetable(f.cell, poly, 2048, 2048, {one, one});
  ASSERT_TRUE(low.has_value());
  // This panel's phase covers -1049.6 to -921.6 in cells of 1/2048 cycle, nowhere near cell 2048,
  // so without clamping the offset would fall outside 0 to 1.
  EXPECT_GE(low->offset.lower, 0.0);
  EXPECT_LE(low->offset.upper, 1.0);
}

TEST(AmplitudeSolve, RemainderTakesTheCauchyEstimateFirst) {
  const FrameHarmonics frame = synth_test::frame_harmonics(kThree);
  struct Case {
    std::vector<double> phase;
    bool cauchy_found;
  };
  // At 2 cycles per step a slice spans 0.0625 cycles and the Cauchy estimate exists. At 4000 it
  // spans 125 cycles and the estimate is absent, so the bound has to come from elsewhere.
  for (const Case& c : {Case{{0.3, 2.0}, true}, Case{{0.3, 4000.0}, false}}) {
    Controls k(c.phase, {0.8, 0.1}, false);
    const auto cell = IntegrationCell::make(k.controls, 7, 0.0, 1.0, mass::bernstein_weights(0.0, 1.0));
    ASSERT_TRUE(cell.has_value());
    const auto rows = amplitude::build_rows(cell->views[1], cell->views[3], cell->views[2], {});
    ASSERT_TRUE(rows.has_value());
    PhaseSeriesHandle handle = PhaseSeriesHandle::of(*cell);
    // Takes the larger magnitude of the panel's two ends. The direct estimate is later compared
    // for exact equality with the one from remainder_bound, so its inputs must match to the last
    // bit.
    const double g = std::max(Interval::magnitude(cell->t0), Interval::magnitude(cell->t1));
    const std::array<std::span<const Interval>, 1> row_spans{std::span<const Interval>(rows->rows[0])};
    const auto direct = dsp::cauchy::bounds(cell->views[0], row_spans, frame.mass(), frame.count(), g, {nullptr, 24, nullptr});
    EXPECT_EQ(direct.present, c.cauchy_found);
    const auto r = amplitude::remainder_bound(k.controls, *cell, frame, *rows, {}, nullptr, handle);
    ASSERT_TRUE(r.success);
    EXPECT_TRUE(std::isfinite(r.bound));
    if (c.cauchy_found) {
      EXPECT_EQ(r.bound, direct.bound);
    } else {
      EXPECT_GT(r.bound, 0.0);
    }
  }
}

TEST(AmplitudeSolve, RenderPathAllocatesNothing) {
  const auto fx = synth_test::WavetableFixture::build({32, 2, {kSine, kThree}});
  const auto request = WavetableGeometryRequest::make(fx.wavetable, 48000.0);
  const auto binding = WavetableRateBinding::bind(*request, std::nullopt);
  ASSERT_TRUE(binding.has_value());
  Controls k({0.3, 0.05}, {0.8, -0.3}, false);
  const AmplitudeTerm one{Interval::zero(), Interval::point(1.0), 1};
  MixtureTaylorStorage mixture_storage;
  WavetableTaylorStorage wavetable_storage;
  dsp::periodic::TailPowerCache cache;
  // Counting starts here, after the table, the binding, the controls with their vectors and the
  // storage exist. Code added below this line must not allocate, or the final count will not be 0.
  test_support::AllocationCounter counter;
  const auto g = classify::classify_read(*binding, {0.3, 0.35}, {400, 420}, {400, 420}, {}, {});
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(classify::variation_bound(*binding, *g, 1e-6, 1e-6, 1e-3).has_value());
  const auto weights = mass::bernstein_weights(0.25, 0.5);
  const auto tolerances = mass::panel_tolerances(weights, 1e-6);
  EXPECT_GT(tolerances[3], 0.0);
  const auto cell = IntegrationCell::make(k.controls, 9, 0.25, 0.5, weights);
  ASSERT_TRUE(cell.has_value());
  const FrameHarmonics& frame = fx.wavetable->level(0).frames[1].harmonics;
  PhaseSeriesHandle handle = PhaseSeriesHandle::of(*cell);
  const auto solution = amplitude::solve(k.controls, *cell, frame, std::array<AmplitudeTerm, 2>{one, one}, &cache,
                                         handle);
  ASSERT_TRUE(solution.has_value());
  const auto integrator = TaylorIntegrator::prepare_mixture(*cell, mixture_storage);
  ASSERT_TRUE(integrator.has_value());
  EXPECT_TRUE(amplitude::evaluate(k.controls, *solution, frame, *integrator, carrier_of(frame, cell->views[0][0]))
                  .has_value());
  // Cell 9 fits the phase: 0.3 + 0.05 x on [0.25, 0.5] of slice 9 runs from 9.2625 to 9.275 in
  // cells of 1/32 cycle.
  const auto prepared = amplitude::prepare_wavetable(*cell, fx.wavetable->level(0).frames[1].cells[9], 32, 9,
                                                     {one, one});
  ASSERT_TRUE(prepared.has_value());
  const auto wt = TaylorIntegrator::prepare_wavetable(*cell, wavetable_storage);
  ASSERT_TRUE(wt.has_value());
  EXPECT_EQ(amplitude::evaluate_wavetable(*cell, *prepared, *wt, &cache).success, 1u);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
