/*
 * Checks that interval bounds on wavetable reads hold the true read. The fixture supplies both the
 * value grid the bounds are taken from and the harmonics behind it. Two tests compare the bounds
 * with grid cells and with each other; the random one evaluates the harmonics at 160 bits, blends
 * along the position and then between levels by frequency, and asks the interval to contain the
 * result. Row bounds treat one level, while the full enclosure also takes a frequency interval and
 * the sample rate.
 */
#include <gtest/gtest.h>

#include <random>

#include "synth/wavetable/reconstruction/read_enclosure.hpp"
#include "synth_test/sample_rate.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "../support/interval_checks.hpp"

namespace {

using dsp::Interval;
using synth_test::Mp;

using synth_test::kRate;

// Frame 0 is 0.1 sin(2 pi phi), frame 1 is 0.5 cos(2 pi phi) - 0.1 sin(4 pi phi), and frame 2 is a
// third harmonic alone. With two levels the second has 16 cells and keeps harmonics up to 4, so
// both levels carry the same series in tables of different length.
synth_test::WavetableFixture three_frames(std::uint64_t levels) {
  return synth_test::WavetableFixture::build(
      {32, levels, {{{0.0, -0.05}}, {{0.25, 0.0}, {0.0, 0.05}}, {{0.0, 0.0}, {0.0, 0.0}, {0.3, 0.1}}}, 0.0});
}

using synth_test::contains;

// The read of one level at (phi, x): frames blended linearly along the position.
void level_value(mpfr_t out, const synth_test::WavetableFixture& f, std::size_t level, double phi, double x) {
  const auto& frames = f.harmonics[level];
  const double last = static_cast<double>(frames.size() - 1);
  const double s = x * last;
  std::size_t i = static_cast<std::size_t>(s);
  // At x = 1 the index is the last frame, which has no right neighbour, so the blend is skipped.
  // With three frames x = 0.6 gives s = 1.2: frame 1 with weight 0.2 towards frame 2.
  if (i >= frames.size() - 1) i = frames.size() - 1;
  Mp p(phi), a, b, t(s - static_cast<double>(i));
  synth_test::waveform(a.v, frames[i], p.v);
  if (i + 1 < frames.size()) {
    synth_test::waveform(b.v, frames[i + 1], p.v);
    mpfr_sub(b.v, b.v, a.v, MPFR_RNDN);
    mpfr_mul(b.v, b.v, t.v, MPFR_RNDN);
    mpfr_add(a.v, a.v, b.v, MPFR_RNDN);
  }
  mpfr_set(out, a.v, MPFR_RNDN);
}

TEST(ReadEnclosure, MidPositionReadsTheMiddlePoint) {
  const auto f = three_frames(1);
  const auto& grid = f.wavetable->value_grid();
  // A narrow phase: the blend's interval dependency stays small, so the
  // result is point 1's range, far from points 0 and 2.
  const Interval phase{0.1, 0.1 + 1e-9};
  const auto r = synth::read_enclosure::row_bounds(grid, 0, phase, {0.5, 0.5});
  ASSERT_TRUE(r);
  const auto p = [&](std::size_t i) {
    return dsp::periodic::frames::grid_cell_bounds(grid[0].tables, i, phase.lower, phase.upper,
                                                   grid[0].whole_period[i]);
  };
  // At phase 0.1 the three points are near 0.059, 0.309 and -0.376, so a neighbour leaking in
  // would show. Point 1 has a slope of about -2.2 there, so the phase width of 1e-9 accounts for
  // some 2e-9 of the result's width.
  EXPECT_TRUE(contains(*r, p(1)));
  EXPECT_LT(r->upper - r->lower, 1e-7);
  EXPECT_FALSE(contains(*r, p(0).lower));
  EXPECT_FALSE(contains(*r, p(2).lower));

  // across two period boundaries the points' whole-period intervals are read
  const auto wide = synth::read_enclosure::row_bounds(grid, 0, {0.9, 2.1}, {0.5, 0.5});
  ASSERT_TRUE(wide);
  EXPECT_TRUE(contains(*wide, grid[0].whole_period[1]));
  EXPECT_DEATH((void)synth::read_enclosure::row_bounds(grid, 1, phase, {0.5, 0.5}), "value grid row out of range");
}

TEST(ReadEnclosure, FrequencyBandsAndSign) {
  const auto f = three_frames(2);
  const auto& grid = f.wavetable->value_grid();
  const Interval phase{0.3, 0.31};
  const Interval position{0.2, 0.6};
  // 0.45 rate / 32 = 675 Hz: the crossfade of level 0 starts at 337.5 Hz
  const auto low = synth::read_enclosure::enclose(grid, phase, position, {100.0, 200.0}, kRate);
  const auto row0 = synth::read_enclosure::row_bounds(grid, 0, phase, position);
  ASSERT_TRUE(low && row0);
  // Below 337.5 Hz level 1 has no weight, so the enclosure may exceed the row of level 0 by
  // rounding alone.
  EXPECT_TRUE(contains(*low, *row0));
  EXPECT_LT((low->upper - low->lower) - (row0->upper - row0->lower), 1e-12);

  // This band spans the end of the crossfade at 675 Hz, so both levels take part, and its mirror
  // image must give the identical interval.
  const auto positive = synth::read_enclosure::enclose(grid, phase, position, {400.0, 900.0}, kRate);
  const auto negative = synth::read_enclosure::enclose(grid, phase, position, {-900.0, -400.0}, kRate);
  ASSERT_TRUE(positive && negative);
  EXPECT_EQ(*positive, *negative);

  EXPECT_FALSE(synth::read_enclosure::enclose(grid, phase, {0.0, INFINITY}, {1.0, 2.0}, kRate));
  EXPECT_FALSE(synth::read_enclosure::enclose(grid, phase, position, {NAN, 2.0}, kRate));
}

TEST(ReadEnclosure, ContainsTheExactBlendedRead) {
  const auto f = three_frames(2);
  const auto& grid = f.wavetable->value_grid();
  const double limit = 0.45 * kRate;
  std::mt19937_64 rng(49);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    // Phases start between -1 and 2, so negative phases and period boundaries can occur.
    const double p0 = 3.0 * unit(rng) - 1.0;
    const Interval phase{p0, p0 + 0.2 * unit(rng)};
    const double x0 = unit(rng);
    const Interval position{x0, x0 + (1.0 - x0) * unit(rng)};
    const double f0 = 1500.0 * unit(rng);
    const Interval frequency{f0, f0 + 300.0 * unit(rng)};
    const auto e = synth::read_enclosure::enclose(grid, phase, position, frequency, kRate);
    ASSERT_TRUE(e) << trial;
    for (int k = 0; k < 5; ++k) {
      const double phi = phase.lower + (phase.upper - phase.lower) * unit(rng);
      const double x = position.lower + (position.upper - position.lower) * unit(rng);
      const double fr = frequency.lower + (frequency.upper - frequency.lower) * unit(rng);
      Mp v0, v1, t;
      level_value(v0.v, f, 0, phi, x);
      level_value(v1.v, f, 1, phi, x);
      // level 0 up to 675 Hz, crossfading to level 1 from 337.5 Hz; level 1 alone above
      const double start = limit / 32.0 * 0.5;
      const double top = limit / 32.0;
      // Halfway through the crossfade, at 506.25 Hz, the weight is 0.5.
      double w = fr <= start ? 0.0 : (fr >= top ? 1.0 : (fr - start) / (top - start));
      if (fr > top) w = 1.0;
      mpfr_set_d(t.v, w, MPFR_RNDN);
      mpfr_sub(v1.v, v1.v, v0.v, MPFR_RNDN);
      mpfr_mul(v1.v, v1.v, t.v, MPFR_RNDN);
      mpfr_add(v0.v, v0.v, v1.v, MPFR_RNDN);
      // The reference is rounded outwards, towards the bound under test, so a pass shows that the
      // bound holds for the 160-bit value itself.
      EXPECT_LE(e->lower, v0.down()) << trial << " " << phi << " " << x << " " << fr;
      EXPECT_GE(e->upper, v0.up()) << trial << " " << phi << " " << x << " " << fr;
    }
  }
}

}  // namespace
