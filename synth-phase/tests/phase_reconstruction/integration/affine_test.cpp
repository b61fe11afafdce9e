/*
 * Tests the integration of wavetable reads whose phase moves at a constant rate over 32 slices,
 * giving eight Bernstein moments for each slice. Two routes are tried on their own first: one sums
 * a series over the harmonics, the other walks the table's cells. The carrier tests then drive
 * both through control nodes, where the cell route is attempted first and the harmonic route can
 * take over. Enclosures are checked against a high-precision quadrature, and work counters show
 * which route ran and where it stopped.
 */
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "../../support/reference_moments.hpp"
#include "synth_test/sample_rate.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "synth/phase_reconstruction/integration/affine/reader.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::Harmonics;
using synth_test::Mp;

using synth_test::kSine;
using synth_test::kThree;
// Its one coefficient pair is zero, which gives frames that must be skipped without any series
// work.
const Harmonics kSilent{{0.0, 0.0}};
using synth_test::kAccuracy;
using synth_test::kRate;

using synth_test::node_limits;

// Member order matters: binding is made from fx, so fx has to be initialised first.
struct AffineTable {
  synth_test::WavetableFixture fx;
  WavetableRateBinding binding;
  explicit AffineTable(std::vector<Harmonics> frames, bool readers = false, std::uint64_t length = 32)
      : fx(synth_test::WavetableFixture::build({length, 1, std::move(frames), 0.0, readers})),
        binding(fx.binding_at(kRate)) {}
  // The pointer leads into the fixture's own storage, so the table must outlive any component
  // built from it.
  const FrameHarmonics* frame(std::size_t f) const { return &fx.wavetable->level(0).frames[f].harmonics; }
};

// The context borrows the binding and the trajectory by address, so both must stay alive during
// the call. A null trajectory is enough for tests that call a route directly.
AffineCarrierContext context_for(const AffineTable& t, const PolynomialTrajectory* trajectory = nullptr) {
  AffineCarrierContext c;
  c.plan = &t.binding;
  c.trajectory = trajectory;
  c.limits = node_limits();
  return c;
}

// Moments of slice i of A * sum_c w_c f_c(base + advance (i + s) / 32).
struct Term {
  // Borrowed; the callers pass the namespace-level harmonics.
  const Harmonics* harmonics;
  double weight;
};

// Computes the moments by 40-point Gauss-Legendre quadrature in multiple precision, independently
// of the code under test. Base and advance are in cycles, and advance covers the whole run of 32
// slices, so slice 8 with advance 0.5 starts 0.125 cycles after base.
std::array<Mp, 8> reference(double base, double advance, double amplitude, const std::vector<Term>& terms,
                            std::uint64_t slice) {
  static std::vector<Mp> nodes, weights;
  // The nodes are computed on the first call and kept, since they do not depend on the arguments.
  if (nodes.empty()) synth_test::gauss_legendre(40, nodes, weights);
  std::array<Mp, 8> out;
  Mp s, phi, f, v;
  for (std::size_t q = 0; q < nodes.size(); ++q) {
    // Maps a node x from [-1, 1] to s = (x + 1) / 2 within the slice, so x = 0 becomes the middle,
    // s = 0.5.
    mpfr_add_ui(s.v, nodes[q].v, 1, MPFR_RNDN);
    mpfr_div_ui(s.v, s.v, 2, MPFR_RNDN);
    mpfr_add_ui(phi.v, s.v, slice, MPFR_RNDN);
    mpfr_mul_d(phi.v, phi.v, advance, MPFR_RNDN);
    mpfr_div_ui(phi.v, phi.v, 32, MPFR_RNDN);
    mpfr_add_d(phi.v, phi.v, base, MPFR_RNDN);
    mpfr_set_zero(v.v, 1);
    for (const Term& term : terms) {
      synth_test::waveform(f.v, *term.harmonics, phi.v);
      mpfr_mul_d(f.v, f.v, term.weight, MPFR_RNDN);
      mpfr_add(v.v, v.v, f.v, MPFR_RNDN);
    }
    mpfr_mul_d(v.v, v.v, amplitude, MPFR_RNDN);
    mpfr_mul(v.v, v.v, weights[q].v, MPFR_RNDN);
    // The mapping to a unit interval halves the length, and the weight has to be halved with it.
    mpfr_div_ui(v.v, v.v, 2, MPFR_RNDN);
    synth_test::add_bernstein7(out, v.v, s.v);
  }
  return out;
}

// The quadrature is exact far below the margin, so the margin only absorbs it.
void expect_contains(const Interval& enclosure, const Mp& exact, const char* what, std::uint64_t slice,
                     unsigned k) {
  // Next to ordinary values this is lost in rounding, as 0.1 + 1e-30 is 0.1 in a double. It takes
  // effect for moments close to zero, where the quadrature leaves a tiny residue in place of 0.
  constexpr double kMarginQ = 1e-30;
  EXPECT_LE(enclosure.lower, exact.up() + kMarginQ) << what << " slice " << slice << " k " << k;
  EXPECT_GE(enclosure.upper, exact.down() - kMarginQ) << what << " slice " << slice << " k " << k;
}

// Stricter than comparing values, since 0.0 and -0.0 count as different.
bool same_bits(const Interval& a, const Interval& b) {
  return std::bit_cast<std::uint64_t>(a.lower) == std::bit_cast<std::uint64_t>(b.lower) &&
         std::bit_cast<std::uint64_t>(a.upper) == std::bit_cast<std::uint64_t>(b.upper);
}

// ---- harmonic series route ----

TEST(AffineHarmonics, ContainsExactMomentsOverTheRun) {
  const AffineTable table({kThree});
  const auto ctx = context_for(table);
  struct Case {
    double base, advance, amplitude, weight;
  };
  // The advances cover a still phase, a slow one, a backward one and one that passes several
  // cycles within the run.
  const Case cases[] = {{0.1, 0.0, 1.0, 1.0}, {0.37, 0.0125, 0.8, 1.0}, {0.9, -0.3, 1.5, 0.5}, {0.25, 2.75, 1.0, 1.0}};
  for (const Case& c : cases) {
    RawSliceMoments raw;
    PhaseMixtureWork work{};
    const AffineCarrier carrier{Interval::point(c.base), c.advance, c.amplitude};
    // The route expects amplitude and frame weight already multiplied together, while the
    // reference below takes them apart.
    const CarrierComponent comp{table.frame(0), Interval::mul(Interval::point(c.amplitude), Interval::point(c.weight))};
    const auto status = affine_harmonics::integrate(raw, ctx, carrier, &comp, 1, 0, 32, work);
    ASSERT_EQ(status.outcome, AffineOutcome::Integrated) << c.advance;
    EXPECT_EQ(work.affine_harmonics, 3u);
    // With no advance the phase is constant in a slice, so there is nothing to expand; otherwise
    // series terms must have been counted.
    if (c.advance == 0.0) EXPECT_EQ(work.affine_series_terms, 0u);
    else EXPECT_GT(work.affine_series_terms, 0u);
    for (std::uint64_t i = 0; i < 32; ++i) {
      const auto exact = reference(c.base, c.advance, c.amplitude, {{&kThree, c.weight}}, i);
      for (unsigned k = 0; k < 8; ++k) {
        expect_contains(raw[i][k], exact[k], "harmonics", i, k);
        // A very wide interval would contain the exact moment too, so the width is held below the
        // accuracy.
        EXPECT_LT(raw[i][k].upper - raw[i][k].lower, kAccuracy);
      }
    }
  }
}

// Each degree-7 Bernstein polynomial integrates to 1/8 over the unit interval, so a constant read
// gives the same moment for all eight.
TEST(AffineHarmonics, AdvanceZeroGivesOneEighthOfTheReadWithoutSeries) {
  const AffineTable table({kSine});
  const auto ctx = context_for(table);
  RawSliceMoments raw;
  PhaseMixtureWork work{};
  const AffineCarrier carrier{Interval::point(0.0), 0.0, 1.0};
  const CarrierComponent comp{table.frame(0), Interval::point(1.0)};
  ASSERT_EQ(affine_harmonics::integrate(raw, ctx, carrier, &comp, 1, 0, 32, work).outcome, AffineOutcome::Integrated);
  EXPECT_EQ(work.affine_series_terms, 0u);
  // sin at phase 0 is 0: every moment is a tight enclosure of 0 in every slice.
  for (std::uint64_t i = 0; i < 32; ++i)
    for (unsigned k = 0; k < 8; ++k) {
      EXPECT_LE(raw[i][k].lower, 0.0);
      EXPECT_GE(raw[i][k].upper, 0.0);
      EXPECT_LT(raw[i][k].upper - raw[i][k].lower, 1e-13);
    }
}

// Starting at slice 7 must go through the same rotation steps as a full run, because the results
// are compared bit by bit. Jumping straight to slice 7 could round differently. Slices outside [7,
// 20) have to be exact zeros.
TEST(AffineHarmonics, SlicesBelowBeginStillAdvanceTheRotation) {
  const AffineTable table({kThree});
  const auto ctx = context_for(table);
  const AffineCarrier carrier{Interval::point(0.3), 0.4, 1.0};
  const CarrierComponent comp{table.frame(0), Interval::point(1.0)};
  RawSliceMoments whole, tail;
  PhaseMixtureWork w1{}, w2{};
  ASSERT_EQ(affine_harmonics::integrate(whole, ctx, carrier, &comp, 1, 0, 32, w1).outcome, AffineOutcome::Integrated);
  ASSERT_EQ(affine_harmonics::integrate(tail, ctx, carrier, &comp, 1, 7, 20, w2).outcome, AffineOutcome::Integrated);
  for (std::uint64_t i = 0; i < 32; ++i)
    for (unsigned k = 0; k < 8; ++k) {
      if (i >= 7 && i < 20) EXPECT_TRUE(same_bits(tail[i][k], whole[i][k])) << i;
      else EXPECT_TRUE(tail[i][k].is_exact_zero()) << i;
    }
}

TEST(AffineHarmonics, DeclinesOrSkips) {
  const AffineTable table({kSine, kSilent});
  const AffineCarrier carrier{Interval::point(0.3), 0.4, 1.0};
  RawSliceMoments raw;
  {
    auto ctx = context_for(table);
    // An accuracy of 0 leaves no room for rounding error, so the route has to decline.
    ctx.limits.accuracy = 0.0;
    PhaseMixtureWork work{};
    const CarrierComponent comp{table.frame(0), Interval::point(1.0)};
    EXPECT_EQ(affine_harmonics::integrate(raw, ctx, carrier, &comp, 1, 0, 32, work).outcome, AffineOutcome::Declined);
  }
  {
    const auto ctx = context_for(table);
    PhaseMixtureWork work{};
    // A silent frame is a success with nothing to do, not a reason to decline: the moments are
    // exact zeros and no harmonic is counted.
    const CarrierComponent comp{table.frame(1), Interval::point(1.0)};
    EXPECT_EQ(affine_harmonics::integrate(raw, ctx, carrier, &comp, 1, 0, 32, work).outcome,
              AffineOutcome::Integrated);
    EXPECT_EQ(work.affine_harmonics, 0u);
    for (const auto& s : raw)
      for (const auto& m : s) EXPECT_TRUE(m.is_exact_zero());
  }
  {
    const auto ctx = context_for(table);
    PhaseMixtureWork work{};
    // The counter is at its 32-bit maximum, so counting one more harmonic must fail instead of
    // wrapping to 0. The error names the first slice of the run, here 4.
    work.affine_harmonics = 0xFFFFFFFFu;
    const CarrierComponent comp{table.frame(0), Interval::point(1.0)};
    const auto status = affine_harmonics::integrate(raw, ctx, carrier, &comp, 1, 4, 32, work);
    ASSERT_EQ(status.outcome, AffineOutcome::Failed);
    EXPECT_EQ(status.error.failure, PhaseMixtureFailure::WorkBudgetExceeded);
    EXPECT_EQ(status.error.interval_index, 4u);
    EXPECT_EQ(status.error.end, 1.0);
  }
}

// The product is (2 + 0i)(3 - i) = 6 - 2i, and rounding outward may widen it slightly.
TEST(ComplexIntervalOps, ZeroFactorsAndDistance) {
  const dsp::ComplexInterval x{Interval::point(2.0), Interval::zero()};
  const dsp::ComplexInterval y{Interval::point(3.0), Interval::point(-1.0)};
  const auto p = complex_interval::mul(x, y);
  EXPECT_LE(p.re.lower, 6.0);
  EXPECT_GE(p.re.upper, 6.0);
  EXPECT_LE(p.im.lower, -2.0);
  EXPECT_GE(p.im.upper, -2.0);
  // An exact zero factor must stay exactly zero and not become a tiny interval around it.
  const auto z = complex_interval::mul({Interval::zero(), Interval::zero()}, y);
  EXPECT_TRUE(z.re.is_exact_zero() && z.im.is_exact_zero());
  double d = -1.0;
  // The distance is an upper bound that adds the two axes: 2 for the real part plus 0.5 for the
  // imaginary part gives 2.5, where the Euclidean distance would be about 2.06.
  ASSERT_TRUE(complex_interval::distance_from({{-1.0, 2.0}, {0.5, 0.5}}, 0.0, 0.0, d));
  EXPECT_GE(d, 2.5);
  EXPECT_LT(d, 2.5 + 1e-14);
  EXPECT_FALSE(complex_interval::distance_from({{-1.0, INFINITY}, {0.5, 0.5}}, 0.0, 0.0, d));
}

// ---- table-cell route ----

TEST(AffineReader, CellSpans) {
  // Start and advance are in cycles and are multiplied by n to get cells: 0.3 on 32 cells is 9.6,
  // and an advance of 0.05 adds 1.6, so the path touches cells 9, 10 and 11. A path of more than
  // 128 cells, a table of 4 cells or fewer, or a start outside one cycle gives no span in these
  // cases.
  struct Case {
    double start, advance;
    std::uint64_t n;
    bool present;
    std::int64_t first;
    int step;
    std::uint32_t count;
  };
  const Case cases[] = {
      {0.3, 0.0, 32, true, 9, 1, 1},                  // advance 0: one cell
      {0.3, 0.05, 32, true, 9, 1, 3},                 // 9.6 .. 11.2
      {0.25, -0.05, 32, true, 7, -1, 2},              // backward from exactly 8: starts in cell 7
      {0.3, -0.04, 32, true, 9, -1, 2},               // 9.6 .. 8.32
      {0.51, 127.5 / 32.0, 32, true, 16, 1, 128},     // 16.32 .. 143.82: 128 cells
      {0.5, 4.0, 32, false, 0, 0, 0},                 // 16 .. 144 rounded up: 129 cells
      {0.5, 128.5 / 32.0, 32, false, 0, 0, 0},        // |d| above 128
      {0.3, 0.0, 4, false, 0, 0, 0},
      {0.3, 0.0, 3, false, 0, 0, 0},
      {1.5, 0.0, 32, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto span = affine_reader::cell_span(c.start, c.advance, c.n);
    ASSERT_EQ(span.has_value(), c.present) << c.start << " " << c.advance << " " << c.n;
    // An absent span has no fields to compare.
    if (!span) continue;
    EXPECT_EQ(span->first, c.first) << c.advance;
    EXPECT_EQ(span->step, c.step) << c.advance;
    EXPECT_EQ(span->count, c.count) << c.advance;
  }
}

TEST(AffineReader, SlicePhaseAndLocalCoordinate) {
  // Slice 8 starts at 2.25 + 0.5 * 8 / 32 = 2.375 cycles, of which the fraction 0.375 is kept. The
  // radius covers what rounding may have lost.
  const AffineCarrier carrier{Interval{2.25, 2.25}, 0.5, 1.0};
  const auto p = affine_reader::slice_phase(carrier, 8);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->start, 0.375);
  EXPECT_EQ(p->advance, 0.5 / 32.0);
  EXPECT_LT(p->radius, 1e-15);
  // An unbounded base gives no usable start, so the result is empty.
  EXPECT_FALSE(affine_reader::slice_phase({Interval::entire(), 0.5, 1.0}, 0));
  // Over the first half of the slice the position runs from 9.6 to 10.4. Relative to cell 9 that
  // is 0.6 to 1.4, and a coordinate inside a cell cannot pass 1.
  const auto u = affine_reader::local_coordinate(9.6, 1.6, {0.0, 0.5}, 9.0);
  ASSERT_TRUE(u);
  EXPECT_NEAR(u->lower, 0.6, 1e-14);
  EXPECT_EQ(u->upper, 1.0);  // 10.4 - 9 clamped
  EXPECT_FALSE(affine_reader::local_coordinate(9.6, INFINITY, {0.0, 0.5}, 9.0));
}

struct ReaderRun {
  BlockMoments out{};
  PhaseMixtureWork work{};
  AffineStatus status;
};

ReaderRun run_reader(const AffineTable& table, const AffineCarrier& carrier, double accuracy = kAccuracy,
                     bool avx2 = false) {
  ReaderRun r;
  auto ctx = context_for(table);
  ctx.limits.accuracy = accuracy;
  ctx.use_avx2 = avx2;
  // The read is classified with the same fixed values whatever carrier is passed, so runs differ
  // by table, carrier, accuracy and path alone.
  const auto geometry = classify::classify_read(table.binding, Interval::point(0.0), Interval::point(440.0),
                                                Interval::point(440.0), {true, 0.0}, {true, 440.0});
  // This call takes the geometry and amplitude bound given here and does not look at control
  // nodes, which the carrier tests add.
  r.status = affine_reader::integrate(r.out, ctx, carrier, *geometry, 0, 32, 0.0, r.work);
  return r;
}

TEST(AffineReader, ContainsExactMomentsWithAndWithoutMomentTree) {
  struct Case {
    double base, advance;
    bool readers;
    bool avx2;
  };
  // advance 20 cycles per step: 20 cells per slice on 32 samples, so blocks of 8 and 16 are used.
  const Case cases[] = {{0.1, 0.0, false, false},   {0.41, 0.3, false, false}, {0.41, 0.3, false, true},
                        {0.07, 20.0, true, false},   {0.93, -20.0, true, false}, {0.93, -20.0, false, true},
                        {0.2, 1.7, true, true}};
  for (const Case& c : cases) {
    const AffineTable table({kThree}, c.readers);
    const AffineCarrier carrier{Interval::point(c.base), c.advance, 0.9};
    const auto r = run_reader(table, carrier, kAccuracy, c.avx2);
    ASSERT_EQ(r.status.outcome, AffineOutcome::Integrated) << c.base << " " << c.advance;
    // Blocks are required just for the fast cases. At an advance of 1.7 a slice covers about 1.7
    // cells, so the test makes no demand on the block count there.
    if (c.readers && std::fabs(c.advance) >= 20.0) {
      EXPECT_GT(r.work.reader_moment_blocks, 0u);
    }
    if (!c.readers) {
      EXPECT_EQ(r.work.reader_moment_blocks, 0u);
    }
    // All 32 slices must come from the cell route; the two counters would differ if another route
    // had supplied some.
    EXPECT_EQ(r.work.affine_admitted_intervals, 32u);
    EXPECT_EQ(r.work.reader_affine_admitted_intervals, 32u);
    for (std::uint64_t i = 0; i < 32; ++i) {
      const auto exact = reference(c.base, c.advance, 0.9, {{&kThree, 1.0}}, i);
      EXPECT_EQ(r.out.slices[i].candidate_panels, 1u);
      for (unsigned k = 0; k < 8; ++k) {
        expect_contains(r.out.slices[i].enclosures[k], exact[k], "reader", i, k);
        EXPECT_LE(r.out.slices[i].radii[k], kAccuracy);
      }
    }
  }
}

// A still phase stays in one cell, so 32 slices give 32 pieces and no boundary, all within one
// attempt for the run.
TEST(AffineReader, AdvanceZeroReadsOneCellPerSliceWithoutBoundaries) {
  const AffineTable table({kSine});
  const auto r = run_reader(table, {Interval::point(0.3), 0.0, 1.0});
  ASSERT_EQ(r.status.outcome, AffineOutcome::Integrated);
  EXPECT_EQ(r.work.reader_cell_pieces, 32u);
  EXPECT_EQ(r.work.reader_cell_boundaries, 0u);
  EXPECT_EQ(r.work.reader_affine_attempts, 1u);
}

TEST(AffineReader, RetriesOnlyWithAFrameReader) {
  // An accuracy equal to the slice error bound F: the widened moments' radius
  // passes it by rounding, so no read is accepted.
  for (bool readers : {false, true}) {
    const AffineTable table({kSine}, readers);
    const auto& b = table.fx.wavetable->bounds();
    const AffineCarrier carrier{Interval::point(0.3), 0.0, 1.0};
    const auto phase = affine_reader::slice_phase(carrier, 0);
    // Rebuilds the error bound with the same interval operations so that rounding agrees: table
    // error plus slope times phase radius, multiplied by an amplitude of 1 and by the Bernstein
    // weight 1/8.
    const Interval c =
        Interval::add(Interval::point(b.table_error_bound),
                      Interval::mul(Interval::point(b.slope_bound), Interval::point(phase->radius)));
    const double f = Interval::mul(Interval::point(0.125), Interval::add(Interval::point(0.0), Interval::mul(Interval::point(1.0), c))).upper;
    const auto r = run_reader(table, carrier, f);
    EXPECT_EQ(r.status.outcome, AffineOutcome::Declined);
    // The run ends at its first slice. A plain table has one way to read it and stops after one
    // piece; a table with a reader tries once more, which makes two.
    EXPECT_EQ(r.work.reader_cell_pieces, readers ? 2u : 1u) << readers;
    EXPECT_EQ(r.work.affine_admitted_intervals, 0u);
  }
}

TEST(AffineReader, CounterAtItsMaximumFails) {
  const AffineTable table({kSine});
  ReaderRun r;
  const auto ctx = context_for(table);
  const auto geometry = classify::classify_read(table.binding, Interval::point(0.0), Interval::point(440.0),
                                                Interval::point(440.0), {true, 0.0}, {true, 440.0});
  // Five counts are left. Slices 2 to 6 use them up and bring the counter to its maximum, so slice
  // 7 fails and the counter stays there without wrapping.
  r.work.reader_cell_pieces = 0xFFFFFFFFu - 5;
  const auto s = affine_reader::integrate(r.out, ctx, {Interval::point(0.3), 0.0, 1.0}, *geometry, 2, 32, 0.0, r.work);
  ASSERT_EQ(s.outcome, AffineOutcome::Failed);
  EXPECT_EQ(s.error.failure, PhaseMixtureFailure::WorkBudgetExceeded);
  EXPECT_EQ(s.error.interval_index, 7u);  // the sixth slice read
  EXPECT_EQ(s.error.work.reader_cell_pieces, 0xFFFFFFFFu);
}


// ---- the carrier ----

struct Steady {
  // The trajectory is derived from these nodes, so after a direct edit rebuild must be called or
  // the two disagree.
  ControlTrajectory controls{};
  std::optional<PolynomialTrajectory> trajectory;
  Steady(double phase, double frequency, double amplitude = 0.8, double position = 0.0, double offset = 0.0,
         double advance = 0.0) {
    // Zero means that no advance was given and it is taken from the frequency; a still phase
    // therefore needs a frequency of 0.
    const double adv = advance != 0.0 ? advance : frequency / kRate;
    controls.uniform_advance = 1;
    controls.advance = adv;
    // The channels are, by index, phase, offset, amplitude, position and frequency. Tests that
    // disturb a node pick them by these numbers.
    for (std::size_t r = 0; r < kTrajectoryNodes; ++r)
      controls.nodes[r] = {phase + adv * static_cast<double>(r), offset, amplitude, position, frequency};
    rebuild();
  }
  void rebuild() {
    const auto cardinal = CardinalTrajectory::validate(controls);
    // Cleared first, so controls that fail validation leave no trajectory from an earlier build.
    trajectory.reset();
    if (cardinal) trajectory = PolynomialTrajectory::build(*cardinal);
  }
};

struct CarrierRun {
  BlockMoments out{};
  PhaseMixtureWork work{};
  AffineStatus status;
};

// The start value preloads the counters, which lets a test begin right below a limit.
CarrierRun run_carrier(const AffineTable& table, Steady& s, std::uint64_t begin = 0, std::uint64_t end = 32,
                       PhaseMixtureWork start = {}, bool avx2 = false) {
  CarrierRun r;
  r.work = start;
  // Controls that failed validation have no trajectory, and the context then gets a null pointer.
  auto ctx = context_for(table, s.trajectory ? &*s.trajectory : nullptr);
  ctx.use_avx2 = avx2;
  r.status = affine_carrier::integrate(r.out, ctx, s.controls, begin, end, r.work);
  return r;
}

// The reader's weighted sum is, on either path, the element-wise
// add_or_identity(acc, mul_or_zero(weight, m)): exact zeros add nothing,
// straddling and one-sided products round outward, an overflow reports.
TEST(AffineReader, AccumulateIsTheElementwiseWeightedSum) {
  // The weights include exact zero, positive, negative and zero-straddling ranges. The pair with
  // ends at 1e308 overflows when multiplied by the moment near 1e300.
  const Interval weights[] = {Interval::zero(), {0.25, 0.75}, {-0.5, 0.125}, {0.0, 1.0}, {-1e308, 1e308}, {-3.0, -2.0}};
  const std::array<Interval, 8> m = {Interval::zero(), {0.0, 0.5},  {-0.25, 0.25}, {1e-310, 2e-310},
                                     {-1.0, -0.5},     {1e300, 1e301}, {0.0, 0.0},   {-7.0, 3.0}};
  const std::array<Interval, 8> starts[] = {
      {}, {Interval{1.0, 1.0}, {0.5, 0.75}, {}, {-1e-300, 0.0}, {2.0, 3.0}, {1e308, 1.7e308}, {-1.0, 1.0}, {}}};
  for (bool avx2 : {false, true}) {
    for (const Interval& w : weights) {
      for (const auto& start : starts) {
        std::array<Interval, 8> want = start;
        // One infinite result makes the whole call report false, but all eight entries are still
        // compared afterwards.
        bool finite = true;
        for (std::size_t k = 0; k < 8; ++k) {
          want[k] = Interval::add_or_identity(want[k], Interval::mul_or_zero(w, m[k]));
          finite = finite && want[k].is_finite();
        }
        std::array<Interval, 8> got = start;
        EXPECT_EQ(moment_reader::accumulate(got, w, m, avx2), finite) << avx2 << " " << w.lower;
        for (std::size_t k = 0; k < 8; ++k) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].lower), std::bit_cast<std::uint64_t>(want[k].lower)) << k;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].upper), std::bit_cast<std::uint64_t>(want[k].upper)) << k;
        }
      }
    }
  }
}

TEST(AffineCarrier, RefusesABadSliceRun) {
  const AffineTable table({kSine});
  Steady s(0.2, 440.0);
  // An empty run at 0, an empty run at 5, one that passes slice 32 and one that runs backwards.
  // The error repeats the requested begin as its index and gives the whole step [0, 1] as its
  // range.
  for (auto [b, e] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {5, 5}, {0, 33}, {7, 3}}) {
    const auto r = run_carrier(table, s, b, e);
    ASSERT_EQ(r.status.outcome, AffineOutcome::Failed);
    EXPECT_EQ(r.status.error.failure, PhaseMixtureFailure::InvalidInterval);
    EXPECT_EQ(r.status.error.interval_index, b);
    EXPECT_EQ(r.status.error.begin, 0.0);
    EXPECT_EQ(r.status.error.end, 1.0);
  }
}

TEST(AffineCarrier, DeclinesUnlessTheControlsAreAffine) {
  const AffineTable table({kSine, kThree});
  struct Case {
    std::size_t node, channel;
    double delta;
  };
  // Each case disturbs one node in one channel: position, amplitude, frequency, offset, and last a
  // NaN in position. Even 1e-9 in one amplitude node is enough, since the controls must then be
  // treated as varying.
  const Case cases[] = {{13, 3, 0.0001}, {0, 2, 1e-9}, {19, 4, 0.5}, {4, 1, 0.01}, {7, 3, NAN}};
  for (const Case& c : cases) {
    Steady s(0.2, 440.0, 0.8, 0.3);
    s.controls.nodes[c.node][c.channel] += c.delta;
    s.rebuild();
    const auto r = run_carrier(table, s);
    EXPECT_EQ(r.status.outcome, AffineOutcome::Declined) << c.node << " " << c.channel;
    // The refusal comes before any counting, so another method can be tried without this attempt
    // showing up in the totals.
    EXPECT_EQ(r.work, PhaseMixtureWork{});
  }
  Steady s(0.2, 440.0);
  // The nodes are still evenly spaced here, so it is the cleared flag alone that makes the carrier
  // decline.
  s.controls.uniform_advance = 0;
  EXPECT_EQ(run_carrier(table, s).status.outcome, AffineOutcome::Declined);
}

TEST(AffineCarrier, SteadyToneOnTheCellRoute) {
  const AffineTable table({kSine});
  for (bool avx2 : {false, true}) {
    Steady s(0.2, 4000.0, 0.8);
    const auto r = run_carrier(table, s, 0, 32, {}, avx2);
    ASSERT_EQ(r.status.outcome, AffineOutcome::Integrated);
    EXPECT_EQ(r.work.affine_attempts, 1u);
    EXPECT_EQ(r.work.candidate_panels, 32u);
    EXPECT_EQ(r.work.stable_panels, 32u);
    EXPECT_EQ(r.work.affine_admitted_intervals, 32u);
    EXPECT_EQ(r.work.reader_affine_admitted_intervals, 32u);
    // The harmonic route must not run once the cells have been accepted.
    EXPECT_EQ(r.work.affine_harmonics, 0u);
    EXPECT_EQ(r.out.candidate_panels, 32u);
    // Cells the phase crosses: 32 slices plus one per cell boundary passed.
    const double adv = 4000.0 / kRate;
    // The integrated step begins at node 9 of the trajectory, so the phase has advanced nine times
    // from 0.2 before slice 0. Multiplying by 32 turns cycles into cells.
    const double c0 = (0.2 + 9.0 * adv) * 32.0;
    const double c1 = c0 + adv * 32.0;
    EXPECT_EQ(r.work.reader_cell_pieces, 32u + static_cast<std::uint32_t>(std::floor(c1) - std::floor(c0)));
    for (std::uint64_t i = 0; i < 32; ++i) {
      const auto exact = reference(0.2 + 9.0 * adv, adv, 0.8, {{&kSine, 1.0}}, i);
      for (unsigned k = 0; k < 8; ++k) expect_contains(r.out.slices[i].enclosures[k], exact[k], "carrier", i, k);
    }
  }
}

TEST(AffineCarrier, HarmonicRouteWhenTheCellsCannotBeRead) {
  // On 8 samples the table error is large: with |A| * table error near
  // 1.2e-6 the cells' error bound passes the accuracy while the harmonic
  // series, which does not read the table, stays within it.
  const AffineTable table({kSine}, false, 8);
  // Scaled from the table's own error bound, so the product stays at 1.2e-6 whatever error the
  // fixture reports.
  const double amplitude = 1.2e-6 / table.fx.wavetable->bounds().table_error_bound;
  Steady s(0.7, 1000.0, amplitude, 0.0, 0.9);
  const auto r = run_carrier(table, s);
  ASSERT_EQ(r.status.outcome, AffineOutcome::Integrated);
  // The cell route is tried once for the run and admits nothing; the single sine is then summed as
  // one harmonic for all 32 slices.
  EXPECT_EQ(r.work.reader_affine_attempts, 1u);
  EXPECT_EQ(r.work.reader_affine_admitted_intervals, 0u);
  EXPECT_EQ(r.work.affine_harmonics, 1u);
  EXPECT_EQ(r.work.affine_admitted_intervals, 32u);
  const double adv = 1000.0 / kRate;
  // The offset of 0.9 is in radians and is divided by two pi to become cycles, about 0.143, before
  // the phase at node 9 is added.
  Mp base(0.9);
  synth_test::Mp two_pi;
  mpfr_const_pi(two_pi.v, MPFR_RNDN);
  mpfr_mul_ui(two_pi.v, two_pi.v, 2, MPFR_RNDN);
  mpfr_div(base.v, base.v, two_pi.v, MPFR_RNDN);
  mpfr_add_d(base.v, base.v, 0.7 + 9.0 * adv, MPFR_RNDN);
  // The reference takes the base in binary64; its rounding (1e-16 cycles) is far inside the enclosures' width.
  const double b = mpfr_get_d(base.v, MPFR_RNDN);
  for (std::uint64_t i = 0; i < 32; ++i) {
    const auto exact = reference(b, adv, amplitude, {{&kSine, 1.0}}, i);
    for (unsigned k = 0; k < 8; ++k) {
      const auto& m = r.out.slices[i].enclosures[k];
      // The margin is wider than in expect_contains because the base passed to the reference was
      // rounded to a double.
      EXPECT_LE(m.lower, exact[k].up() + 1e-15) << i;
      EXPECT_GE(m.upper, exact[k].down() - 1e-15) << i;
      EXPECT_LE(r.out.slices[i].radii[k], kAccuracy);
    }
  }
}

TEST(AffineCarrier, ZeroMassComponents) {
  const AffineTable table({kSilent, kSilent, kSine});
  const auto ctx = context_for(table);
  MixtureGeometry g{};
  g.binding = &table.binding;
  g.count = 3;
  const AffineWeight one{Interval::zero(), Interval::point(1.0), kWeightPosition};
  // The geometry is filled by hand with three equal components on level 0, so the frame is the one
  // thing that tells them apart.
  for (std::uint8_t f = 0; f < 3; ++f) g.components[f] = {0, f, one, one};
  CollectedComponents out;
  PhaseMixtureWork work{};
  ASSERT_EQ(affine_carrier::collect_components(out, ctx, 0.5, g, work, 3).outcome, AffineOutcome::Integrated);
  EXPECT_EQ(work.zero_components, 2u);
  // The silent frames are counted and dropped, and frame 2 moves up to the first place. The stored
  // pointer must be that frame's own harmonics, not a copy.
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.components[0].harmonics, table.frame(2));
  EXPECT_EQ(work.component_attempts, 1u);
  EXPECT_EQ(work.affine_component_attempts, 1u);
  // An amplitude of exactly 0 makes the weight exactly 0.
  ASSERT_EQ(affine_carrier::collect_components(out, ctx, 0.0, g, work, 3).outcome, AffineOutcome::Integrated);
  // The component is kept, but with exact zero as its weight.
  EXPECT_TRUE(out.components[0].weight.is_exact_zero());
  // The component ceiling counts the hull calls too.
  PhaseMixtureWork full{};
  // The hull calls already fill the limit, so the first component counted goes over it. The index
  // in the error is the last argument of the call.
  full.reader_hull_calls = ctx.limits.component_limit;
  const auto s = affine_carrier::collect_components(out, ctx, 0.5, g, full, 3);
  ASSERT_EQ(s.outcome, AffineOutcome::Failed);
  EXPECT_EQ(s.error.failure, PhaseMixtureFailure::ComponentBudgetExceeded);
  EXPECT_EQ(s.error.interval_index, 3u);

  // Every component silent: declined before anything is counted.
  const AffineTable silent({kSilent});
  Steady st(0.2, 440.0);
  // With no audible component the carrier leaves the counters untouched, unlike the direct call
  // above, which counts its silent frames.
  const auto r = run_carrier(silent, st);
  EXPECT_EQ(r.status.outcome, AffineOutcome::Declined);
  EXPECT_EQ(r.work, PhaseMixtureWork{});
}

TEST(AffineCarrier, CandidateLimit) {
  const AffineTable table({kSine});
  Steady s(0.2, 440.0);
  PhaseMixtureWork start{};
  // One candidate is left. Slice 0 takes it and slice 1 fails, with the counter standing at the
  // limit. The attempt itself was counted once before the slices began.
  start.candidate_panels = node_limits().candidate_limit - 1;
  const auto r = run_carrier(table, s, 0, 32, start);
  ASSERT_EQ(r.status.outcome, AffineOutcome::Failed);
  EXPECT_EQ(r.status.error.failure, PhaseMixtureFailure::WorkBudgetExceeded);
  EXPECT_EQ(r.status.error.interval_index, 1u);
  EXPECT_EQ(r.status.error.work.candidate_panels, node_limits().candidate_limit);
  EXPECT_EQ(r.status.error.work.affine_attempts, 1u);
}

TEST(AffineCarrier, AllocatesNothing) {
  const AffineTable table({kThree}, true);
  // The two tables send the carrier down different routes. The larger one is read by cells, while
  // the 8-sample one, with its amplitude scaled as in the earlier test, falls back to the
  // harmonics.
  const AffineTable small({kSine}, false, 8);
  Steady s(0.2, 4000.0);
  Steady t(0.2, 1000.0, 1.2e-6 / small.fx.wavetable->bounds().table_error_bound);
  (void)run_carrier(table, s);
  // Counting begins after the tables, the trajectories and one carrier run, so what they allocate
  // is not included.
  test_support::AllocationCounter counter;
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(run_carrier(table, s).status.outcome, AffineOutcome::Integrated);
    EXPECT_EQ(run_carrier(small, t).status.outcome, AffineOutcome::Integrated);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
