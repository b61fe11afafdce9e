/*
 * Checks that the interval computed for a stretch of phase contains the values a periodic
 * piecewise polynomial takes there. Hand-worked cases pin the ends, the wrap past a period and the
 * fallback; random segments are then compared with the quad evaluation in waveform. An empty
 * result means the range got no hull, so the random test skips it.
 */
#include "dsp/periodic/hull.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "quad_reference.hpp"

namespace {

using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
namespace periodic = dsp::periodic;
using periodic::Segment;

// Reduces phase to one period, picks the segment and runs Horner's rule on the local offset u.
// With four segments, phase 1.1 gives position 0.4, so segment 0 at u = 0.4.
quad waveform(periodic::Frame frame, quad phase) {
  const quad frac = phase - floorq(phase);
  const quad pos = frac * quad(frame.size());
  std::size_t j = static_cast<std::size_t>(floorq(pos));
  // A tiny negative phase can round frac up to 1, which would index one past the end; the clamp
  // reads the last segment at u = 1 instead.
  if (j >= frame.size()) j = frame.size() - 1;
  const quad u = pos - quad(j);
  quad v = 0;
  for (int k = 7; k >= 0; --k) v = v * u + frame[j][k];
  return v;
}

TEST(SegmentHull, Examples) {
  // Segment j is -10 j + u.
  const std::vector<Segment> four = {{0, 1}, {-10, 1}, {-20, 1}, {-30, 1}};
  const auto a = periodic::hull::enclose_phase_range(four, 0.1, 0.2);
  ASSERT_TRUE(a);
  EXPECT_LE(a->lower, 0.4);
  EXPECT_GE(a->upper, 0.8);
  EXPECT_LT(a->upper - a->lower, 0.4 + 1e-14);

  const auto wrap = periodic::hull::enclose_phase_range(four, 0.9, 1.1);
  ASSERT_TRUE(wrap);
  EXPECT_TRUE(contains(*wrap, -29.4));  // segment 3 at u = 0.6
  EXPECT_TRUE(contains(*wrap, 0.4));    // segment 0 at u = 0.4 in the next period
  EXPECT_NEAR(wrap->lower, -29.4, 1e-12);
  EXPECT_NEAR(wrap->upper, 0.4, 1e-12);

  const periodic::Frame frames[] = {four};
  const Interval fallback{-100, 100};
  EXPECT_EQ(periodic::frames::grid_cell_bounds(frames, 0, 0.5, 2.5, fallback), fallback);
  const std::vector<Segment> eight(8, Segment{1, 0, 0, 0, 0, 0, 0, 0});
  const periodic::Frame eights[] = {eight};
  // Phase 0.9 reaches position 7.2 of eight segments and yields the fallback, while 0.4 reaches
  // only 3.2 and yields a computed bound.
  EXPECT_EQ(periodic::frames::grid_cell_bounds(eights, 0, 0.0, 0.9, fallback), fallback);
  EXPECT_NE(periodic::frames::grid_cell_bounds(eights, 0, 0.0, 0.4, fallback), fallback);
  EXPECT_THROW(periodic::frames::grid_cell_bounds(frames, 1, 0.1, 0.2, fallback), base::InvariantFailure);

  // Even a constant is rounded outward, so the ends lie close to 2 but are not both equal to it.
  const Interval two = periodic::hull::segment_polynomial({2, 0, 0, 0, 0, 0, 0, 0}, {0.25, 0.5});
  EXPECT_TRUE(contains(two, 2));
  EXPECT_FALSE(two.lower == 2.0 && two.upper == 2.0);
  EXPECT_LT(two.upper - two.lower, 1e-14);
}

TEST(SegmentHull, ContainsSampledWaveformValues) {
  std::mt19937_64 rng(51);
  std::uniform_real_distribution<double> coef(-2.0, 2.0), u(-3.0, 3.0), w(0.0, 0.6);
  for (int round = 0; round < 1500; ++round) {
    const std::size_t n = 1 + round % 9;
    std::vector<Segment> segments(n);
    for (auto& s : segments) {
      for (double& c : s) c = coef(rng);
    }
    const double a = u(rng);
    const double b = a + w(rng) * (round % 3 == 0 ? 0.01 : 1.0);
    const auto h = periodic::hull::enclose_phase_range(segments, a, b);
    if (!h) continue;  // wider than the hull covers
    for (int s = 0; s < 6; ++s) {
      const quad phase = dsp_test::sample_in(rng, {a, b});
      ASSERT_TRUE(contains(*h, waveform(segments, phase))) << n << " " << a << " " << b;
    }
  }
}

}  // namespace
