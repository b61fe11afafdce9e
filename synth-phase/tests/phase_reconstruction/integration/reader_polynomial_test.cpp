/*
 * Runs the reader-polynomial route on single panels of a two-frame wavetable, with position and
 * frequency held constant. The setup builds the table, binds it to a rate and classifies the read;
 * run makes an integration cell from the controls and hands it to the route with that geometry.
 * Certified moments are compared with a 24-point quadrature in multiple precision. The other tests
 * show that the route declines a phase range that touches or crosses a table cell edge, and fails
 * when a work counter is full.
 */
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "synth/phase_reconstruction/integration/mass/weights.hpp"
#include "../../support/reference_moments.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "fixture.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::Harmonics;
using synth_test::Mp;

using synth_test::kSine;
using synth_test::kThree;
constexpr double kReaderFrequency = 440.0;
constexpr double kReaderPosition = 0.3;

// Owns the arrays that its controls point into, so an object must stay where it was built; a copy
// would still point at the first one's coefficients, products and rows slot.
struct ReaderControls {
  std::array<std::array<Interval, 20>, 4> coefficients{};
  std::array<ChannelProducts, 4> products{};
  SharedRowsSlot rows_slot;
  IntegrationControls controls;
  std::vector<double> phase, amplitude;

  ReaderControls(std::vector<double> phase_poly, std::vector<double> amplitude_poly)
      : phase(std::move(phase_poly)), amplitude(std::move(amplitude_poly)) {
    const std::vector<double> channels[4] = {phase, amplitude, {kReaderFrequency}, {kReaderPosition}};
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t k = 0; k < channels[s].size(); ++k) coefficients[s][k] = Interval::point(channels[s][k]);
      // The degree is the coefficient count less one, so a polynomial needs at least one
      // coefficient, and the fixed rows hold at most 20.
      controls.channels[s] = {coefficients[s].data(), &products[s], channels[s].size() - 1};
      controls.tolerances[s] = {-1e-13, 1e-13};
    }
    controls.rows_slot = &rows_slot;
  }
};

using synth_test::contains;
using synth_test::polynomial;

// Evaluates an affine weight at the fixed position or frequency from the midpoints of its
// intervals; a missing weight counts as 1. Offset 1 and slope -1 at position 0.3 give 0.7.
double reader_weight_value(const AffineWeight& w) {
  const double x = w.tag == kWeightPosition ? kReaderPosition : kReaderFrequency;
  return w.tag == kWeightMissing ? 1.0 : 0.5 * (w.offset.lower + w.offset.upper) + 0.5 * (w.slope.lower + w.slope.upper) * x;
}

// Moments over [b, c] of slice a of amplitude * sum_i weight_i * frame_i(phase).
std::array<Mp, 8> reader_polynomial_reference(const ReaderControls& k, const synth_test::WavetableFixture& fx, const MixtureGeometry& g,
                            std::uint64_t slice, double b, double c) {
  const synth_test::Quadrature& rule = synth_test::gauss_legendre_24();
  std::array<Mp, 8> out;
  Mp half, mid, y, x, a, p, w, s, f;
  mpfr_set_d(half.v, 0.5 * (c - b), MPFR_RNDN);
  mpfr_set_d(mid.v, 0.5 * (c + b), MPFR_RNDN);
  for (std::size_t n = 0; n < rule.nodes.size(); ++n) {
    synth_test::slice_point(y.v, x.v, rule.nodes[n], half, mid, slice);
    polynomial(a.v, k.amplitude, x.v);
    polynomial(p.v, k.phase, x.v);
    mpfr_set_zero(s.v, 1);
    for (std::size_t i = 0; i < g.count; ++i) {
      const MixtureComponent& m = g.components[i];
      synth_test::waveform(w.v, fx.harmonics[m.level][m.frame], p.v);
      mpfr_mul_d(w.v, w.v, reader_weight_value(m.frame_weight) * reader_weight_value(m.level_weight), MPFR_RNDN);
      mpfr_add(s.v, s.v, w.v, MPFR_RNDN);
    }
    mpfr_mul(f.v, a.v, s.v, MPFR_RNDN);
    mpfr_mul(f.v, f.v, rule.weights[n].v, MPFR_RNDN);
    mpfr_mul(f.v, f.v, half.v, MPFR_RNDN);
    synth_test::add_bernstein7(out, f.v, y.v);
  }
  return out;
}

// The members are initialised in declaration order and depend on it: the binding comes from the
// table, and the geometry from the binding.
struct ReadSetup {
  synth_test::WavetableFixture fx = synth_test::WavetableFixture::build({32, 2, {kSine, kThree}});
  WavetableRateBinding binding = fx.binding_at(48000.0);
  MixtureGeometry geometry = *classify::classify_read(binding, Interval::point(kReaderPosition), Interval::point(kReaderFrequency),
                                                      Interval::point(kReaderFrequency), {true, kReaderPosition},
                                                      {true, kReaderFrequency});
};

struct PanelRun {
  std::optional<IntegrationCell> cell;
  RouteResult result;
  PhaseMixtureWork work;
};

PanelRun run(const ReadSetup& s, const ReaderControls& k, std::uint64_t slice, double b, double c, PhaseMixtureWork work = {}) {
  PanelRun out;
  const auto weights = mass::bernstein_weights(b, c);
  auto cell = IntegrationCell::make(k.controls, slice, b, c, weights);
  if (!cell) return out;
  // The cell is copied into the result before the panel takes a pointer to it. A refused cell
  // leaves the optional empty, which lets a test tell that case from a declined route.
  out.cell = *cell;
  reader_polynomial::Panel panel;
  panel.cell = &*out.cell;
  panel.geometry = &s.geometry;
  panel.masses = weights;
  panel.tolerances = mass::panel_tolerances(weights, 1e-6);
  panel.read_error = 0.0;
  panel.amplitude = *k.controls.amplitude_range(slice, b, c);
  WavetableTaylorStorage storage;
  WholeSliceCache cache;
  out.work = work;
  out.result = reader_polynomial::complete(s.binding, k.controls, panel, out.work, &cache, storage);
  return out;
}

TEST(ReaderPolynomial, CertifiedMomentsContainTheQuadrature) {
  const ReadSetup s;
  ASSERT_GE(s.geometry.count, 2u);
  struct Case {
    std::vector<double> phase;
    std::vector<double> amplitude;
    std::uint64_t slice;
    double b, c;
  };
  // Each phase stays inside one of the 32 table cells over its panel. The first runs from 9.05 to
  // 9.1 in cell units; the last runs from -9.44 to -9.4, which lies in cell -10, or 22 after
  // wrapping.
  const Case cases[] = {
      {{0.3, 0.05}, {0.8}, 5, 0.0, 1.0},
      {{0.61, 0.05, 0.02}, {0.8, -0.3, 0.2}, 16, 0.25, 0.5},
      {{-0.3, 0.04}, {0.5, 0.1}, 20, 0.0, 1.0},  // a negative cell wraps into the table
  };
  for (const Case& c : cases) {
    const ReaderControls k(c.phase, c.amplitude);
    const PanelRun r = run(s, k, c.slice, c.b, c.c);
    ASSERT_EQ(r.result.outcome, RouteOutcome::Certified) << c.slice;
    const auto exact = reader_polynomial_reference(k, s.fx, s.geometry, c.slice, c.b, c.c);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(contains(r.result.moments[i], exact[i])) << c.slice << " " << i;
    EXPECT_EQ(r.work.reader_polynomial_attempts, 1u);
    EXPECT_EQ(r.work.reader_polynomial_component_evaluations, s.geometry.count);
    EXPECT_EQ(r.work.reader_polynomial_admitted_panels, 1u);
  }
}

TEST(ReaderPolynomial, Declines) {
  const ReadSetup s;
  struct Case {
    const char* what;
    std::vector<double> phase;
    std::uint64_t slice;
  };
  // The second phase, 0.3 + 2 x, runs from -0.075 to -0.0125 cycles over slice 10. In cell units
  // that is -2.4 to -0.4, so it passes the edges at -2 and -1.
  const Case cases[] = {
      {"phase on a cell boundary", {0.25}, 3},           // x0 = 8 exactly
      {"phase across two cells", {0.3, 2.0}, 10},
  };
  for (const Case& c : cases) {
    const ReaderControls k(c.phase, {0.8});
    const PanelRun r = run(s, k, c.slice, 0.0, 1.0);
    ASSERT_TRUE(r.cell) << c.what;
    EXPECT_EQ(r.result.outcome, RouteOutcome::Declined) << c.what;
    EXPECT_EQ(r.work.reader_polynomial_admitted_panels, 0u) << c.what;
  }
}

// The panel is the first one certified above, so the full counter is the sole reason to fail. One
// counter at a time starts at the 32-bit maximum, where another count would wrap to 0.
TEST(ReaderPolynomial, CounterAtItsMaximumFails) {
  const ReadSetup s;
  const ReaderControls k({0.3, 0.05}, {0.8});
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  PhaseMixtureWork attempts{};
  attempts.reader_polynomial_attempts = kMax;
  PhaseMixtureWork evaluations{};
  evaluations.reader_polynomial_component_evaluations = kMax;
  PhaseMixtureWork admitted{};
  admitted.reader_polynomial_admitted_panels = kMax;
  for (const PhaseMixtureWork& w : {attempts, evaluations, admitted}) {
    const PanelRun r = run(s, k, 5, 0.0, 1.0, w);
    EXPECT_EQ(r.result.outcome, RouteOutcome::Failed);
    EXPECT_EQ(r.result.failure, PhaseMixtureFailure::WorkBudgetExceeded);
  }
}

}  // namespace
}  // namespace synth
