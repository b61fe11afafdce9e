/*
 * Checks the integer table behind the prefilter, its conversion to point and interval taps, and
 * the filtering of 32 slices of eight moments into 32 dense samples with enclosures. Each filter
 * keeps the last slices in a ring whose index marks the rotation, so a step depends on the history
 * left by the one before. The vector path is held to the bits of the scalar path. The last test
 * covers the 28-sample delay line that realigns dense samples and bounds between steps.
 */
#include "synth/phase_reconstruction/prefilter/kernel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "base/cpu.hpp"
#include "synth/phase_reconstruction/prefilter/filter.hpp"

namespace synth {
namespace {

using dsp::Interval;

// Entries are numerators over 5040. Each column sums to 5040, as in 1 + 120 + 1191 + 2416 + 1191 +
// 120 + 1 + 0, and entry [r][j] equals entry [7 - r][7 - j]. The death tests below break one of
// these rules at a time.
const KernelNumerators kTable{{{1, 0, 0, 0, 0, 0, 0, 0},
                               {120, 64, 32, 16, 8, 4, 2, 1},
                               {1191, 946, 716, 520, 368, 256, 176, 120},
                               {2416, 2416, 2336, 2176, 1952, 1696, 1436, 1191},
                               {1191, 1436, 1696, 1952, 2176, 2336, 2416, 2416},
                               {120, 176, 256, 368, 520, 716, 946, 1191},
                               {1, 2, 4, 8, 16, 32, 64, 120},
                               {0, 0, 0, 0, 0, 0, 0, 1}}};

TEST(PrefilterKernel, NumeratorsAndTaps) {
  EXPECT_EQ(prefilter_kernel::bspline_numerators(), kTable);
  const PrefilterKernel k = PrefilterKernel::prepare();
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) {
      const double n = static_cast<double>(kTable[r][j]);
      EXPECT_EQ(k.point_taps[r][j], n / 5040.0);
      const Interval t = k.interval_taps[r][j];
      if (kTable[r][j] == 0) {
        EXPECT_TRUE(t.is_exact_zero());
        continue;
      }
      // [lo, hi] holds n / 5040 exactly: lo * 5040 <= n <= hi * 5040 with the products exact enough.
      EXPECT_LE(t.lower * 5040.0, n);
      EXPECT_GE(t.upper * 5040.0, n);
      // The width limit keeps the enclosure tight to a few units of rounding, since a loose
      // interval would pass the two checks above.
      EXPECT_LE(t.upper - t.lower, 4e-16 * (n / 5040.0) + 1e-300);
    }
  const std::int64_t row[2] = {0, 7};
  // to_interval takes the cursor by reference and moves it on by one entry, so two calls must end
  // at row + 2.
  const std::int64_t* cursor = row;
  EXPECT_TRUE(kernel_numerator::to_interval(cursor).is_exact_zero());
  const Interval seven = kernel_numerator::to_interval(cursor);
  EXPECT_EQ(cursor, row + 2);
  // 7/5040 is 1/720, which binary64 cannot hold, so both ends must lie strictly outside the
  // rounded quotient.
  EXPECT_LT(seven.lower, 7.0 / 5040.0);
  EXPECT_GT(seven.upper, 7.0 / 5040.0);
}

TEST(PrefilterKernelDeath, ChecksRefuseABrokenTable) {
  auto negative = kTable;
  // The two entries mirror each other, which keeps the table centrosymmetric so that the sign
  // check is the one to fire.
  negative[2][3] = -1;
  negative[5][4] = -1;
  EXPECT_DEATH(prefilter_kernel::check_numerators(negative), "assertion failed: \\*numerator >= 0");
  auto lopsided = kTable;
  lopsided[1][1] = 65;
  EXPECT_DEATH(prefilter_kernel::check_numerators(lopsided), "centrosymmetric");
  auto heavy = kTable;
  // Changing the mirrored pair preserves symmetry and sign. Column 0 now sums to 5041, which
  // leaves the sum check to fail.
  heavy[0][0] = 2;
  heavy[7][7] = 2;
  EXPECT_DEATH(prefilter_kernel::check_numerators(heavy), "5040");
}

BlockMoments constant_block(double g) {
  BlockMoments b;
  for (auto& s : b.slices) {
    // A constant g has moment g/8 against each of the eight basis polynomials. The taps of all
    // rows and columns add up to 8, so the filter returns g.
    s.centres.fill(g / 8.0);
    s.enclosures.fill(Interval{Interval::down(g / 8.0), Interval::up(g / 8.0)});
  }
  return b;
}

TEST(MomentPrefilter, ConstantSignalOnceEightSlicesAreSeen) {
  const PrefilterKernel k = PrefilterKernel::prepare();
  for (double g : {1.0, -0.37, 1e-3}) {
    const BlockMoments block = constant_block(g);
    PointHistory points;
    points.index = 3;  // any rotation
    std::array<double, 32> y{};
    ASSERT_TRUE(MomentPrefilter::point_samples(y, points, block, k).has_value());
    // 32 slices pass through a ring of eight rows, so the index comes back to where it started.
    EXPECT_EQ(points.index, 3u);
    for (std::size_t n = 0; n < 32; ++n) {
      if (n >= 7) {
        EXPECT_NEAR(y[n], g, 1e-15 * std::fabs(g)) << n;
      } else {
        // Up to n = 6 some rows still meet the empty history. At n = 6 only row 7 is absent, a
        // shortfall of 1/40320, or about 2.5e-5, which is well above the 1e-6 allowed here.
        EXPECT_LT(std::fabs(y[n]), std::fabs(g) * (1.0 - 1e-6)) << n;
      }
    }
    // Only row 0 sees a slice at n = 0, and its single nonzero numerator is 1.
    EXPECT_NEAR(y[0], g / 8.0 / 5040.0, 1e-18);
    FrameBounds frame;
    BoundHistory bounds;
    bounds.index = 5;
    ASSERT_TRUE(MomentPrefilter::frame_bounds(frame, bounds, block, k).has_value());
    for (std::size_t n = 7; n < 32; ++n) {
      EXPECT_LE(frame.bounds[n].lower, g) << n;
      EXPECT_GE(frame.bounds[n].upper, g) << n;
      EXPECT_LE(frame.bounds[n].lower, y[n]);
      EXPECT_GE(frame.bounds[n].upper, y[n]);
    }
    EXPECT_EQ(frame.next.index, 5u);
    // Slice n lands in row (5 + n) % 8, so slice 24 is in row 5 and the newest, slice 31, in row
    // 4.
    EXPECT_EQ(frame.next.rows[5], block.slices[24].enclosures);
    EXPECT_EQ(frame.next.rows[4], block.slices[31].enclosures);
    // The next step continues from the committed history and stays at g.
    ASSERT_TRUE(MomentPrefilter::point_samples(y, points, block, k).has_value());
    // The history passed in is part of the output object, so the call has to finish reading it
    // before replacing it.
    ASSERT_TRUE(MomentPrefilter::frame_bounds(frame, frame.next, block, k).has_value());
    for (std::size_t n = 0; n < 32; ++n) {
      EXPECT_NEAR(y[n], g, 1e-15 * std::fabs(g)) << n;
      EXPECT_LE(frame.bounds[n].lower, g);
      EXPECT_GE(frame.bounds[n].upper, g);
    }
  }
}

TEST(MomentPrefilter, NonFiniteInputsNameTheirSlice) {
  const PrefilterKernel k = PrefilterKernel::prepare();
  BlockMoments block = constant_block(0.5);
  // The two bad values sit in different slices and different fields, which shows that each path
  // checks only its own input.
  block.slices[9].centres[2] = NAN;
  block.slices[13].enclosures[6].upper = INFINITY;
  PointHistory points;
  std::array<double, 32> y{};
  const auto p = MomentPrefilter::point_samples(y, points, block, k);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), 9u);
  FrameBounds frame;
  const auto b = MomentPrefilter::frame_bounds(frame, BoundHistory{}, block, k);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), 13u);
}

// The vector point path adds in the scalar order: the same bits, the same
// histories across steps at every rotation, the same failing slice.
TEST(MomentPrefilter, VectorPointSamplesGiveTheScalarBits) {
  if (!base::cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  PrefilterKernel scalar = PrefilterKernel::prepare();
  scalar.avx2 = false;
  PrefilterKernel vector = PrefilterKernel::prepare();
  vector.avx2 = true;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::uint64_t rotation = 0; rotation < 8; ++rotation) {
    PointHistory a;
    a.index = rotation;
    for (auto& row : a.rows)
      for (double& m : row) m = u(rng);
    PointHistory b = a;
    for (int step = 0; step < 3; ++step) {
      BlockMoments block;
      // Scales from 2^-20 to 2^19 make the rounding depend on the order of addition, so a
      // reordered sum would show up in the bits.
      for (auto& slice : block.slices)
        for (double& m : slice.centres) m = u(rng) * std::ldexp(1.0, int(rng() % 40) - 20);
      std::array<double, 32> ya{}, yb{};
      ASSERT_TRUE(MomentPrefilter::point_samples(ya, a, block, scalar).has_value());
      ASSERT_TRUE(MomentPrefilter::point_samples(yb, b, block, vector).has_value());
      for (std::size_t n = 0; n < 32; ++n)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(ya[n]), std::bit_cast<std::uint64_t>(yb[n])) << rotation << " " << n;
      ASSERT_TRUE(a == b);
    }
    BlockMoments bad = constant_block(0.5);
    bad.slices[20].centres[7] = rotation % 2 == 0 ? INFINITY : NAN;
    // Twenty good slices precede the bad one, yet a failed call must leave the history as it was.
    const PointHistory before = a;
    std::array<double, 32> y{};
    EXPECT_EQ(MomentPrefilter::point_samples(y, a, bad, scalar).error(), 20u);
    EXPECT_EQ(MomentPrefilter::point_samples(y, b, bad, vector).error(), 20u);
    EXPECT_TRUE(a == before);
    EXPECT_TRUE(b == before);
  }
}

TEST(DenseAlignment, HoldsTheLastTwentyEightSlices) {
  DenseAlignmentHistory h;
  std::array<double, 32> samples{};
  std::array<Interval, 32> bounds{};
  for (std::size_t n = 0; n < 28; ++n) {
    h.samples[n] = 100.0 + static_cast<double>(n);
    h.bounds[n] = {99.0 + static_cast<double>(n), 101.0 + static_cast<double>(n)};
  }
  for (std::size_t n = 0; n < 32; ++n) {
    samples[n] = static_cast<double>(n);
    bounds[n] = {static_cast<double>(n) - 0.5, static_cast<double>(n) + 0.5};
  }
  // The 28 held entries come first, followed by new entries 0 to 3. New entries 4 to 31 become the
  // next history.
  const auto a = DenseAlignmentHistory::align(h, samples, bounds);
  ASSERT_TRUE(a.has_value());
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(a->samples[n], 100.0 + static_cast<double>(n));
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(a->samples[28 + n], static_cast<double>(n));
  EXPECT_EQ(a->bounds[27], h.bounds[27]);
  EXPECT_EQ(a->bounds[28], bounds[0]);
  for (std::size_t n = 0; n < 28; ++n) {
    EXPECT_EQ(a->next.samples[n], static_cast<double>(n + 4));
    EXPECT_EQ(a->next.bounds[n], bounds[n + 4]);
  }
  auto bad = samples;
  bad[5] = NAN;
  auto worse = bounds;
  // This index is lower than the bad sample's 5, so the error below shows that the order of checks
  // goes by kind and not by position.
  worse[2].lower = -INFINITY;
  const auto s = DenseAlignmentHistory::align(h, bad, worse);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, 0u);  // samples are checked first
  EXPECT_EQ(s.error().index, 5u);
  const auto b = DenseAlignmentHistory::align(h, samples, worse);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, 1u);
  EXPECT_EQ(b.error().index, 2u);
}

}  // namespace
}  // namespace synth
