/*
 * Checks a sinc interpolator in three layers: the precomputed kernel table, the kernels that read
 * one, four or eight positions, and the reader that picks kernels for the processor. Accuracy is
 * measured against sines whose exact values are known. The portable single read is then the
 * reference that the other kernels must match bit for bit. A read yields a pair, one value from
 * each of two sample arrays, and random inputs use fixed seeds so that a failure repeats.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "dsp/sample_sinc/batch.hpp"
#include "dsp/sample_sinc/reader.hpp"
#include "dsp/sample_sinc/window.hpp"
#include "test_support/alloc_counter.hpp"

namespace dsp::sample_sinc {
namespace {

// Rows lie ratio table by ratio table: with 513 phase rows of 64 taps, row_of(1, 0) starts 32832
// floats after the base.
const float* row_of(int m, int l) { return sinc_table().base + (m * kPhaseRows + l) * kTaps; }

// Bits are compared because == would call 0.0 and -0.0 equal and a NaN different from itself.
bool same_bits(const SincPair& x, const SincPair& y) {
  return std::bit_cast<std::uint32_t>(x[0]) == std::bit_cast<std::uint32_t>(y[0]) &&
         std::bit_cast<std::uint32_t>(x[1]) == std::bit_cast<std::uint32_t>(y[1]);
}

// The channels are a quarter cycle apart, so the hypotenuse of a pair is 1 at any position and
// measures gain whatever the phase.
struct Sines {
  std::vector<float> a, b;
  Sines(std::size_t len, double cycles_per_sample) : a(len), b(len) {
    for (std::size_t i = 0; i < len; ++i) {
      a[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles_per_sample * i));
      b[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * cycles_per_sample * i));
    }
  }
};

TEST(SincTable, SizeAndRows) {
  EXPECT_EQ(SincTable::kBytes, 32u * 513u * 64u * 4u);
  EXPECT_EQ(SincTable::kAllocations, 1u);
  for (int m : {0, 15, 31}) {
    // Row 512 is the extra row that gives a blend starting at row 511 a neighbour.
    for (int l : {0, 100, 256, 512}) {
      double sum = 0.0;
      for (int j = 0; j < kTaps; ++j) sum += row_of(m, l)[j];
      // Taps that sum to 1 keep a constant signal at its level.
      EXPECT_NEAR(sum, 1.0, 1e-6) << m << " " << l;
    }
    // Phase 1 is phase 0 one tap later.
    for (int j = 1; j < kTaps; ++j) EXPECT_NEAR(row_of(m, 512)[j], row_of(m, 0)[j - 1], 1e-6) << m << " " << j;
  }
  // At ratio 1 and phase 0 the kernel is the sample itself.
  EXPECT_NEAR(row_of(0, 0)[31], 1.0f, 1e-6f);
  for (int j = 0; j < kTaps; ++j) {
    if (j != 31) {
      EXPECT_LT(std::fabs(row_of(0, 0)[j]), 1e-6f);
    }
  }
}

TEST(SincKernels, SineComesBackAtRandomPositions) {
  // 4000 samples at 0.1 cycles each hold exactly 400 cycles, so a looping read sees an unbroken
  // sine even where its window wraps.
  const Sines s(4000, 0.1);
  const SincReader reader = make_sinc_reader();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> where(0.0, 3999.0);
  double worst = 0.0;
  for (int n = 0; n < 2000; ++n) {
    const double p = where(rng);
    const SincPair got = window_addressing(reader, s.a, s.b, p, 1.0, true);
    const double w = 2.0 * std::numbers::pi * 0.1 * p;
    worst = std::max(worst, std::fabs(got[0] - std::sin(w)));
    worst = std::max(worst, std::fabs(got[1] - std::cos(w)));
  }
  EXPECT_LT(worst, 1e-4);
}

TEST(SincKernels, CutoffFallsWithTheRatio) {
  const SincReader reader = make_sinc_reader();
  struct Case {
    double frequency, ratio, lo, hi;
  };
  // Taking the band limit as 0.5 / ratio, ratio 2 gives 0.25 cycles per sample and ratio 1.5 gives
  // 0.333, so each frequency lies clearly on one side.
  const Case cases[] = {
      {0.05, 2.0, 0.999, 1.001},  // passes at half speed's band
      {0.4, 2.0, 0.0, 1e-3},      // above the lowered cutoff
      {0.4, 1.0, 0.99, 1.01},     // inside the full band at ratio 1
      {0.45, 1.5, 0.0, 1e-3},
      {0.2, 1.5, 0.999, 1.001},
  };
  for (const Case& c : cases) {
    const Sines s(2000, c.frequency);
    double peak = 0.0;
    for (int n = 0; n < 400; ++n) {
      // Positions run from 800 to about 948, far from both ends of the 2000 samples, so no window
      // meets an edge. The step of 0.37 varies the fractional phase.
      const SincPair got = window_addressing(reader, s.a, s.b, 800.0 + n * 0.37, c.ratio, false);
      peak = std::max(peak, std::hypot(double{got[0]}, double{got[1]}));
    }
    EXPECT_GE(peak, c.lo) << c.frequency << " at ratio " << c.ratio;
    EXPECT_LE(peak, c.hi) << c.frequency << " at ratio " << c.ratio;
  }
}

TEST(SincKernels, LastTableBlendsWithItself) {
  std::vector<float> a(kTaps), b(kTaps);
  for (int j = 0; j < kTaps; ++j) {
    a[j] = std::sin(0.3f * j);
    b[j] = std::cos(0.7f * j);
  }
  for (auto read : {read1_portable, read1_avx2}) {
    if (read == read1_avx2 && !base::cpu_features().avx2) continue;
    // A phase fraction of 1 from row 511 lands on row 512. Table 31 has no successor, so the ratio
    // fraction must change nothing here; blending with a further table would read past the end.
    const SincPair full = read({row_of(31, 511), 1.0, 1.0}, a.data(), b.data());
    const SincPair none = read({row_of(31, 511), 1.0, 0.0}, a.data(), b.data());
    EXPECT_TRUE(same_bits(full, none));
    // Below the last table the ratio fraction does blend.
    const SincPair next = read({row_of(30, 511), 1.0, 1.0}, a.data(), b.data());
    const SincPair at31 = read({row_of(31, 511), 1.0, 0.0}, a.data(), b.data());
    EXPECT_NEAR(next[0], at31[0], 1e-6);
  }
}

// Random rows and windows for bit comparisons.
struct Lanes {
  // Eight lanes with two windows each need 16 stretches of kTaps samples. The windows point into
  // this buffer, so a copied Lanes would still refer to the original's samples.
  std::vector<float> samples;
  std::array<SincKernelRow, 8> rows;
  std::array<SincWindowPair, 8> windows;
  explicit Lanes(std::uint64_t seed) : samples(16 * kTaps) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (float& v : samples) v = value(rng);
    for (int i = 0; i < 8; ++i) {
      const int m = static_cast<int>(rng() % 32);
      // Stopping at 511 keeps row l + 1 inside the same table for the phase blend.
      const int l = static_cast<int>(rng() % 512);
      // Odd lanes on the last table get a ratio fraction of exactly 1, the extreme of the case
      // without a next table.
      rows[i] = {row_of(m, l), unit(rng), m == 31 && i % 2 ? 1.0 : unit(rng)};
      windows[i] = {samples.data() + 2 * i * kTaps, samples.data() + (2 * i + 1) * kTaps};
    }
  }
};

TEST(SincKernels, VectorAndBatchKernelsMatchTheSingleReadBitForBit) {
  const bool avx2 = base::cpu_features().avx2;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const Lanes lanes(seed);
    std::array<SincPair, 8> out8;
    std::array<SincPair, 4> out4;
    read8_portable(out8.data(), lanes.rows.data(), lanes.windows.data());
    read4_portable(out4.data(), lanes.rows.data(), lanes.windows.data());
    for (int i = 0; i < 8; ++i) {
      const SincPair one = read1_portable(lanes.rows[i], lanes.windows[i].a, lanes.windows[i].b);
      ASSERT_TRUE(same_bits(out8[i], one)) << seed << " lane " << i;
      if (i < 4) {
        ASSERT_TRUE(same_bits(out4[i], one));
      }
      if (!avx2) continue;
      ASSERT_TRUE(same_bits(read1_avx2(lanes.rows[i], lanes.windows[i].a, lanes.windows[i].b), one)) << seed;
    }
    if (!avx2) continue;
    std::array<SincPair, 8> v8;
    std::array<SincPair, 4> v4;
    read8_avx2(v8.data(), lanes.rows.data(), lanes.windows.data());
    read4_avx2(v4.data(), lanes.rows.data(), lanes.windows.data());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(same_bits(v8[i], out8[i]));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(same_bits(v4[i], out4[i]));
  }
  // The skip comes last so that the portable comparisons have already run.
  if (!avx2) GTEST_SKIP() << "no AVX2 here: only the portable kernels were compared";
}

TEST(SincKernels, ReaderFollowsTheProcessor) {
  const base::CpuFeatures none{};
  base::override_cpu_features_for_testing(&none);
  const SincReader portable = make_sinc_reader();
  // The reader keeps the kernels chosen when it was made, so the override can be cleared before
  // the checks. The last check needs the real features again.
  base::override_cpu_features_for_testing(nullptr);
  EXPECT_EQ(portable.read1, read1_portable);
  EXPECT_EQ(portable.read8, read8_portable);
  EXPECT_EQ(portable.address8, nullptr);
  EXPECT_EQ(make_sinc_reader().read1 == read1_avx2, base::cpu_features().avx2);
}

TEST(SincKernels, BatchesEqualSingleReads) {
  const Sines s(600, 0.07);
  const SincReader reader = make_sinc_reader();
  Batch8 requests;
  // The lanes mix windows that overhang either end of the 600 samples, a position before the
  // start, and 1e19, which lies beyond the signed 64-bit range.
  const double positions[] = {3.3, 100.125, 250.5, 598.9, -10.0, 300.0001, 1e19, 450.75};
  for (int i = 0; i < 8; ++i) {
    requests[i] = {s.a.data(), s.a.size(), s.b.data(), s.b.size(), positions[i], 1.0 + i / 7.0};
  }
  for (bool looping : {false, true}) {
    std::array<SincPair, 8> out8;
    std::array<SincPair, 4> out4;
    const test_support::AllocationCounter allocations;
    read_batch_interleaved(out8, reader, requests, looping);
    read_batch(out4, reader, {requests[4], requests[5], requests[6], requests[7]}, looping);
    // The count is taken before the single reads below, so it covers the two batch calls alone.
    EXPECT_EQ(allocations.count(), 0u);
    for (int i = 0; i < 8; ++i) {
      const SincPair one = window_addressing(reader, s.a, s.b, positions[i], 1.0 + i / 7.0, looping);
      EXPECT_TRUE(same_bits(out8[i], one)) << i << " looping " << looping;
      if (i >= 4) {
        EXPECT_TRUE(same_bits(out4[i - 4], one));
      }
    }
  }
}

}  // namespace
}  // namespace dsp::sample_sinc
