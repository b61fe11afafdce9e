/*
 * Checks that the bounds stored in a prepared template hold for the template's own cells and
 * harmonics. Each parameterised case picks a fixture by index, prepares a template from it in
 * SetUp, and samples that template at random phases with fixed seeds. Harmonic sums are checked in
 * MPFR; cell values are evaluated in long double, with a small slack for the test's own rounding.
 * Together the tests cover cell error, steps between cells, frames and levels, and the enclosures
 * that reads get from the value grid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "dsp/periodic/hull.hpp"
#include "synth/wavetable/preparation/preparation.hpp"
#include "synth/wavetable/reconstruction/read_enclosure.hpp"
#include "synth_test/wavetable_fixture.hpp"

namespace {

using dsp::Interval;
using synth_test::Mp;
namespace prep = synth::wavetable_preparation;
using Real = long double;

struct Fixture {
  const char* name;
  std::vector<std::vector<float>> frames;
};

// The fixtures' names, in their order: test names come from here, so that
// registering the tests (at every start of the test program) builds no
// fixture.
constexpr const char* kFixtureNames[] = {"sine", "saw", "random"};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  std::vector<float> sine(64);
  for (std::size_t n = 0; n < sine.size(); ++n) sine[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * n / 64.0));
  out.push_back({kFixtureNames[0], {sine}});
  // A saw of 64 harmonics: 130 samples keep exactly harmonics 1 .. 64.
  std::vector<float> saw(130);
  for (std::size_t n = 0; n < saw.size(); ++n) {
    double v = 0.0;
    for (int h = 1; h <= 64; ++h) v += std::sin(2 * std::numbers::pi * h * n / 130.0) / (std::numbers::pi * h);
    saw[n] = static_cast<float>(v);
  }
  out.push_back({kFixtureNames[1], {saw}});
  // This is the fixture with more than one frame, so the checks between neighbouring frames depend
  // on it.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Fixture random{kFixtureNames[2], {}};
  for (int f = 0; f < 3; ++f) {
    std::vector<float> frame(600);
    for (float& x : frame) x = d(rng);
    random.frames.push_back(std::move(frame));
  }
  out.push_back(std::move(random));
  return out;
}

// Evaluates the degree-7 polynomial of the cell that holds phi, wrapping phi into one period
// first: -0.25 reads at 0.75. For a tiny negative phi the wrapped value can round to 1, which
// would select cell n; the clamp then reads the last cell at u = 1.
Real cell_value(const synth::WavetableFrame& f, std::uint64_t n, Real phi) {
  Real x = phi - std::floor(phi);
  x *= static_cast<Real>(n);
  std::uint64_t k = static_cast<std::uint64_t>(x);
  if (k >= n) k = n - 1;
  const Real u = x - static_cast<Real>(k);
  Real v = 0;
  for (int i = 7; i >= 0; --i) v = v * u + f.cells[k][i];
  return v;
}

bool mp_at_most(const Mp& x, double bound) { return mpfr_cmp_d(x.v, bound) <= 0; }

class PreparedTemplate : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The parameter indexes the list that fixtures() returns. If preparation fails, the fatal
    // assertion makes GoogleTest skip the test body, so the bodies can use wavetable_ without
    // checking it.
    fixture_ = fixtures()[GetParam()];
    auto t = prep::prepare_template(fixture_.frames);
    ASSERT_TRUE(t.has_value());
    wavetable_ = *t;
  }
  Fixture fixture_;
  std::shared_ptr<const synth::WavetableTemplate> wavetable_;
};

TEST_P(PreparedTemplate, HarmonicBoundsHoldAgainstExactArithmetic) {
  Mp two_pi;
  mpfr_const_pi(two_pi.v, MPFR_RNDN);
  mpfr_mul_ui(two_pi.v, two_pi.v, 2, MPFR_RNDN);
  for (const synth::WavetableLevel& level : wavetable_->levels()) {
    for (const synth::WavetableFrame& frame : level.frames) {
      const synth::FrameHarmonics& h = frame.harmonics;
      ASSERT_GE(h.rows().size(), h.count());
      EXPECT_LE(mpfr_cmp_d(two_pi.v, h.scale_hi), 0);
      EXPECT_GE(mpfr_cmp_d(two_pi.v, h.scale_lo), 0);
      std::vector<Mp> sums(synth::kFrameBounds);
      Mp w, t, r, f;
      // Adds up 2|c_h| (2 pi h)^k / k! for each k, which limits the k-th derivative of the
      // waveform divided by k!. The 2 is there because a harmonic contributes twice the real part
      // of its coefficient times a unit phasor. For k = 0 the sum is that of the amplitudes.
      for (std::uint64_t i = 0; i < h.count(); ++i) {
        Mp m(h.coefficients[i].re), im(h.coefficients[i].im);
        mpfr_hypot(m.v, m.v, im.v, MPFR_RNDN);
        mpfr_mul_ui(m.v, m.v, 2, MPFR_RNDN);
        mpfr_mul_ui(w.v, two_pi.v, i + 1, MPFR_RNDN);
        for (unsigned k = 0; k < synth::kFrameBounds; ++k) {
          mpfr_pow_ui(t.v, w.v, k, MPFR_RNDN);
          mpfr_fac_ui(f.v, k, MPFR_RNDN);
          mpfr_div(t.v, t.v, f.v, MPFR_RNDN);
          mpfr_mul(t.v, t.v, m.v, MPFR_RNDN);
          mpfr_add(sums[k].v, sums[k].v, t.v, MPFR_RNDN);
        }
        const auto& row = h.rows()[i];
        ASSERT_LE(mpfr_cmp_d(w.v, row[0].upper), 0);
        ASSERT_GE(mpfr_cmp_d(w.v, row[0].lower), 0);
        // row[n - 1] must enclose w^2 / (n (n - 1)), the factor from the Taylor term of order n -
        // 2 to that of order n. For harmonic 1 and n = 2 it is (2 pi)^2 / 2, about 19.74.
        for (unsigned n = 2; n <= 24; ++n) {
          mpfr_sqr(r.v, w.v, MPFR_RNDN);
          mpfr_div_ui(r.v, r.v, n * (n - 1), MPFR_RNDN);
          ASSERT_LE(mpfr_cmp_d(r.v, row[n - 1].upper), 0) << "h " << i + 1 << " n " << n;
          ASSERT_GE(mpfr_cmp_d(r.v, row[n - 1].lower), 0) << "h " << i + 1 << " n " << n;
        }
      }
      for (unsigned k = 0; k < synth::kFrameBounds; ++k) {
        ASSERT_TRUE(mp_at_most(sums[k], h.bounds[k])) << fixture_.name << " bound " << k;
      }
      EXPECT_EQ(h.silent, h.mass() == 0.0);
    }
  }
}

TEST_P(PreparedTemplate, CellsFollowTheWaveformWithinTheFloor) {
  const synth::TemplateBounds& b = wavetable_->bounds();
  EXPECT_LE(b.variation_floor, 2e-8 * b.peak_bound);
  // Doubling by ldexp is exact, so equality can be asked for. Twice the floor is what a step
  // between cells can reach: both sides lie within one floor of the waveform at the shared
  // boundary.
  EXPECT_EQ(b.table_error_bound, std::ldexp(b.variation_floor, 1));
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  const Real slack = 1e-15L * b.peak_bound;
  Real worst = 0;
  const auto& levels = wavetable_->levels();
  // The levels' coefficients are prefixes of level 0's: one pass per phase
  // gives every level's waveform.
  std::vector<Real> partial(levels.size());
  for (std::size_t f = 0; f < wavetable_->frame_count(); ++f) {
    const synth::FrameHarmonics& all = levels[0].frames[f].harmonics;
    for (int s = 0; s < 100000; ++s) {
      const Real phi = phase(rng);
      const Real angle = 2 * std::numbers::pi_v<Real> * phi;
      const std::complex<Real> z(std::cos(angle), std::sin(angle));
      std::complex<Real> p = 1, acc = 0;
      std::uint64_t h = 0;
      // Runs from the last level, which has the fewest harmonics, to level 0. h, p and acc carry
      // over, so a level adds just the harmonics the previous one lacked and then records its sum.
      // With counts 4, 2 and 1, the sums are stored after harmonics 1, 2 and 4.
      for (std::size_t l = levels.size(); l-- > 0;) {
        for (; h < levels[l].frames[f].harmonics.count(); ++h) {
          p *= z;
          acc += std::complex<Real>(all.coefficients[h].re, all.coefficients[h].im) * p;
        }
        // No constant term is added, so the cells are expected to leave out the frame's mean.
        partial[l] = 2 * acc.real();
      }
      for (std::size_t l = 0; l < levels.size(); ++l) {
        const Real e = std::abs(cell_value(levels[l].frames[f], levels[l].length, phi) - partial[l]);
        worst = std::max(worst, e);
        ASSERT_LE(e, b.variation_floor + slack) << fixture_.name << " level " << l << " phase " << static_cast<double>(phi);
        ASSERT_LE(std::abs(partial[l]), b.peak_bound);
      }
    }
  }
  for (const synth::WavetableLevel& level : levels) {
    for (const synth::WavetableFrame& frame : level.frames) {
      // Steps at the cell boundaries.
      for (std::uint64_t k = 0; k < level.length; ++k) {
        // At u = 1 a cell's value is the plain sum of its coefficients, and at u = 0 it is the
        // first one. The modulo also compares the last cell with cell 0.
        Real end = 0;
        for (double c : frame.cells[k]) end += c;
        const Real start = frame.cells[(k + 1) % level.length][0];
        ASSERT_LE(std::abs(end - start), b.table_error_bound + slack);
      }
    }
  }
  // An error of exactly zero everywhere would suggest that nothing was really compared.
  ASSERT_GT(worst, 0.0L);
  RecordProperty("worst_cell_error_over_floor", std::to_string(static_cast<double>(worst / b.variation_floor)));
}

TEST_P(PreparedTemplate, FramesAndLevelsMoveWithinTheirBounds) {
  const synth::TemplateBounds& b = wavetable_->bounds();
  std::mt19937_64 rng(22);
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  const Real slack = 1e-15L * b.peak_bound;
  const auto& levels = wavetable_->levels();
  for (std::size_t l = 0; l < levels.size(); ++l) {
    for (std::size_t f = 0; f < levels[l].frames.size(); ++f) {
      for (int s = 0; s < 4000; ++s) {
        // Both neighbours are read at this same phase, so the differences come from the change of
        // frame or level alone. extra of level l bounds the step from l to l + 1, and the last
        // level has no such check.
        const Real phi = phase(rng);
        const Real v = cell_value(levels[l].frames[f], levels[l].length, phi);
        if (f + 1 < levels[l].frames.size()) {
          const Real w = cell_value(levels[l].frames[f + 1], levels[l].length, phi);
          ASSERT_LE(std::abs(v - w), b.frame_step_bound + slack);
        }
        if (l + 1 < levels.size()) {
          const Real w = cell_value(levels[l + 1].frames[f], levels[l + 1].length, phi);
          ASSERT_LE(std::abs(v - w), levels[l].extra + slack) << "level " << l;
        }
        const Interval whole = levels[l].frames[f].whole_period;
        ASSERT_LE(v, whole.upper);
        ASSERT_GE(v, whole.lower);
      }
    }
  }
}

TEST_P(PreparedTemplate, ValueGridEnclosesTheCells) {
  const auto& grid = wavetable_->value_grid();
  const auto& levels = wavetable_->levels();
  const double rate = 32 * 48000.0, limit = 0.45 * rate;
  const std::size_t frames = wavetable_->frame_count();
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Real slack = 1e-15L * wavetable_->bounds().peak_bound;
  for (std::size_t l = 0; l < levels.size(); ++l) {
    // Rebuilds the level's band as the rate binding does: it starts at the previous level's top,
    // or at half its own top for level 0. A frequency 0.3 of the way up makes the read mix levels
    // l and l + 1, except on the last level, where t is 0.
    const double start = l == 0 ? limit / levels[0].length * 0.5 : limit / levels[l - 1].length;
    const double top = limit / levels[l].length;
    const double frequency = start + 0.3 * (top - start);
    const double t = l + 1 < levels.size() ? (frequency - start) / (top - start) : 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
      // The position falls on frame f itself, so the expected read needs no mixing of frames.
      const double position = frames == 1 ? 0.0 : static_cast<double>(f) / static_cast<double>(frames - 1);
      for (int s = 0; s < 300; ++s) {
        // Ranges inside a cell, over several cells, and over more than a period.
        const double widths[] = {0.1 / levels[l].length, 5.0 / levels[l].length, 1.7};
        // a lies between -1 and 2, so the ranges also start outside the base period. The second
        // draw scales the width, so the 1.7 case passes a full period only when that draw exceeds
        // about 0.59.
        const double a = unit(rng) * 3.0 - 1.0, w = widths[s % 3] * unit(rng);
        const auto enclosure = synth::read_enclosure::enclose(grid, {a, a + w}, {position, position},
                                                              {frequency, frequency}, rate);
        ASSERT_TRUE(enclosure.has_value());
        const dsp::Interval point = dsp::periodic::frames::grid_cell_bounds(
            grid[l].tables, f, a, a + w, grid[l].whole_period[f]);
        for (int q = 0; q <= 8; ++q) {
          const Real phi = a + w * q / 8.0;
          const Real v = cell_value(levels[l].frames[f], levels[l].length, phi);
          ASSERT_LE(v, point.upper + slack);
          ASSERT_GE(v, point.lower - slack);
          Real read = v;
          if (l + 1 < levels.size()) read += t * (cell_value(levels[l + 1].frames[f], levels[l + 1].length, phi) - v);
          ASSERT_LE(read, enclosure->upper + slack) << "level " << l << " frame " << f;
          ASSERT_GE(read, enclosure->lower - slack) << "level " << l << " frame " << f;
        }
      }
    }
  }
}

TEST_P(PreparedTemplate, BindsAtTheLookupRate) {
  const auto request = synth::WavetableGeometryRequest::make(wavetable_, 32 * 48000.0);
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(synth::WavetableRateBinding::bind(*request, std::nullopt).has_value());
}

// These indices select from both fixtures() and kFixtureNames, so a new fixture needs an entry in
// all three places.
INSTANTIATE_TEST_SUITE_P(Fixtures, PreparedTemplate, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(kFixtureNames[info.param]); });

}  // namespace
