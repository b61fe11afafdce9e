/*
 * Checks the precomputed interpolation weights and sine table, and the kernels that read them,
 * against known values, 200-bit MPFR results and one another. Tests of values use one lazily built
 * table set, while the kernel test builds a set per level and takes the first as the reference for
 * the others. The level tests feed chosen CpuFeatures to ReconstructionTables::build and read back
 * the level each table recorded. The reference tests follow a shared block through copy, move and
 * assignment by its count and by what its pool still retains.
 */
#include "synth/phase_reconstruction/tables.hpp"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "levels.hpp"
#include "synth/phase_reconstruction/interpolation.hpp"
#include "synth/phase_reconstruction/sine.hpp"

namespace {

// Equal bits, or both NaN: the processor's choice of NaN payload is not a result.
bool same_bits(double a, double b) {
  // Comparing bits tells 0.0 from -0.0, which == would accept as equal. Since a != a holds just
  // for NaN, the second half accepts two NaNs with different payloads.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (a != a && b != b);
}

using synth::LagrangeBasisTable;
using synth::ReconstructionTables;
using synth::ReconstructionTablesRef;
using synth::SineTable;
using synth::VectorLevel;

// The static is built on the first call and lives until the program ends, so tests may keep
// references into it.
const ReconstructionTables& scalar_tables() {
  static const ReconstructionTables tables = ReconstructionTables::build(base::CpuFeatures{});
  return tables;
}

// Doubles that exercise every branch: signed zeros, subnormals, NaN,
// infinities, huge values and ordinary ones.
double awkward(std::mt19937_64& rng) {
  // The third and fourth values are subnormal: both lie below about 2.2e-308 in magnitude, the
  // smallest normal double.
  static constexpr double kSpecial[] = {0.0,
                                        -0.0,
                                        4.9e-324,
                                        -2.2e-310,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        1e300,
                                        -1e-17,
                                        0.999999999999999,
                                        1.0};
  // One draw in eight picks a special value, one in eight a raw bit pattern, and the other six an
  // ordinary number in [-50, 50).
  const auto pick = rng() % 8;
  if (pick == 0) return kSpecial[rng() % std::size(kSpecial)];
  // Every 64-bit pattern is some double, so this also reaches NaN payloads and extreme exponents
  // that the list above lacks.
  if (pick == 1) return std::bit_cast<double>(rng());
  return std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
}

TEST(LagrangeBasisTable, WeightsMatchTheBasisAtKnownPoints) {
  const LagrangeBasisTable& b = scalar_tables().basis;
  EXPECT_NEAR(b.weights[9][0], 0.99537663, 5e-9);
  EXPECT_NEAR(b.weights[10][0], 0.03210892, 5e-9);
  // Output i lies (i + 1) / 32 of the way from record 9 to record 10. Index 31 is therefore record
  // 10 itself, where its weight must be exactly 1 and the others exactly 0.
  for (int j = 0; j < 20; ++j) EXPECT_EQ(b.weights[std::size_t(j)][31], j == 10 ? 1.0 : 0.0) << j;
  // Lagrange weights reproduce a constant, so at each output point the 20 weights add up to one,
  // apart from rounding.
  for (int i = 0; i < 32; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 20; ++j) sum += b.weights[std::size_t(j)][std::size_t(i)];
    EXPECT_NEAR(sum, 1.0, 1e-12) << i;
  }
}

TEST(SineTable, EvaluateOneHitsExactPointsAndStaysWithinItsErrorBound) {
  const SineTable& s = scalar_tables().sine;
  // Phase is counted in turns: 0.25 is a quarter turn with sine 1, and -0.75 is the same point one
  // turn earlier.
  EXPECT_EQ(synth::sine::evaluate_one(s, 0.25), 1.0);
  EXPECT_EQ(synth::sine::evaluate_one(s, -0.75), 1.0);
  EXPECT_EQ(synth::sine::evaluate_one(s, 0.0), 0.0);
  // Non-finite phases must give zero instead of NaN. Adding 1 to -1e-17 rounds to exactly 1.0, so
  // a wrapped phase can land on the excluded end of [0, 1); that input must give zero too.
  const double zeros[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -1e-17};
  for (double x : zeros) EXPECT_EQ(synth::sine::evaluate_one(s, x), 0.0) << x;

  mpfr_t x, y, two_pi;
  // The variadic call stops at a null pointer, which needs the cast to be passed with the pointer
  // type the function reads.
  mpfr_inits2(200, x, y, two_pi, static_cast<mpfr_ptr>(nullptr));
  mpfr_const_pi(two_pi, MPFR_RNDN);
  mpfr_mul_ui(two_pi, two_pi, 2, MPFR_RNDN);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> phase(-3.0, 3.0);
  double worst = 0.0;
  for (int n = 0; n < 20000; ++n) {
    // Every segment's ends and random interior points.
    const double p = n < 2048 ? double(n) / 2048.0 : phase(rng);
    // A double fits exactly in 200 bits, so the reference is rounded only in the later steps, far
    // below the bound tested here.
    mpfr_set_d(x, p, MPFR_RNDN);
    mpfr_mul(x, x, two_pi, MPFR_RNDN);
    mpfr_sin(y, x, MPFR_RNDN);
    worst = std::fmax(worst, std::fabs(synth::sine::evaluate_one(s, p) - mpfr_get_d(y, MPFR_RNDN)));
  }
  mpfr_clears(x, y, two_pi, static_cast<mpfr_ptr>(nullptr));
  EXPECT_LT(worst, 3.4e-11);
}

TEST(ReconstructionTables, EachTableRecordsItsLevelFromTheFeatures) {
  struct Case {
    bool avx, avx2, avx512f;
    VectorLevel basis, sine, decimator;
  };
  // The fourth row separates the tables: AVX-512F without AVX2 lifts the basis and decimator to
  // eight lanes but leaves the sine at four.
  const Case cases[] = {
      {false, false, false, VectorLevel::Scalar, VectorLevel::Scalar, VectorLevel::Scalar},
      {true, false, false, VectorLevel::Lanes4, VectorLevel::Lanes4, VectorLevel::Lanes4},
      {true, true, false, VectorLevel::Lanes4, VectorLevel::Lanes4, VectorLevel::Lanes4},
      {true, false, true, VectorLevel::Lanes8, VectorLevel::Lanes4, VectorLevel::Lanes8},
      {true, true, true, VectorLevel::Lanes8, VectorLevel::Lanes8, VectorLevel::Lanes8},
  };
  const base::CpuFeatures& m = base::cpu_features();
  for (const Case& c : cases) {
    // A level the processor lacks is never recorded, so such a row would fail its expectations
    // here and is skipped.
    if ((c.avx && !m.avx) || (c.avx2 && !m.avx2) || (c.avx512f && !m.avx512f)) continue;
    base::CpuFeatures f;
    f.avx = c.avx;
    f.avx2 = c.avx2;
    f.avx512f = c.avx512f;
    const ReconstructionTables t = ReconstructionTables::build(f);
    EXPECT_EQ(t.basis.level, c.basis);
    EXPECT_EQ(t.sine.level, c.sine);
    EXPECT_EQ(t.decimator.level, c.decimator);
    // Rows two and three record the same decimator level, so this flag is what tells them apart.
    EXPECT_EQ(t.decimator.avx2, c.avx2 ? 1 : 0);
    // The level selects a kernel; the weights must be the same numbers whichever level is
    // recorded.
    EXPECT_EQ(t.basis.weights, scalar_tables().basis.weights);
  }
}

TEST(ReconstructionTables, NeverRecordsALevelTheProcessorLacks) {
  base::CpuFeatures hidden;
  // The override takes a pointer to a local, so hidden has to outlive its use and the override is
  // cleared before the test returns.
  base::override_cpu_features_for_testing(&hidden);
  base::CpuFeatures everything;
  everything.avx = everything.avx2 = everything.avx512f = true;
  const ReconstructionTables t = ReconstructionTables::build(everything);
  base::override_cpu_features_for_testing(nullptr);
  EXPECT_EQ(t.basis.level, VectorLevel::Scalar);
  EXPECT_EQ(t.sine.level, VectorLevel::Scalar);
  EXPECT_EQ(t.decimator.level, VectorLevel::Scalar);
  EXPECT_EQ(t.decimator.avx2, 0);
}

TEST(ReconstructionTablesRef, PooledBlocksHoldOneReservationUntilTheLastReference) {
  // The two pools in this test differ just in their first limit: 1 << 20 has room for a block,
  // 1000 does not.
  dsp::ResourcePool pool({1 << 20, 4});
  auto built = ReconstructionTablesRef::build(&pool, base::CpuFeatures{});
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->pool_backed());
  EXPECT_EQ(pool.retained(), ReconstructionTablesRef::block_storage());
  {
    const ReconstructionTablesRef second = *built;
    EXPECT_EQ(built->strong_count(), 2u);
    EXPECT_TRUE(second.same_block(*built));
  }
  EXPECT_EQ(built->strong_count(), 1u);
  *built = ReconstructionTablesRef(*built);
  // The temporary copy raised the count to two, and assigning it over a reference to the same
  // block must release exactly one.
  EXPECT_EQ(built->strong_count(), 1u);
  // Storing an error destroys the reference held in the expected value. It was the last one, so
  // the pool gets its reservation back.
  built = std::unexpected(dsp::AdmissionError(dsp::StorageLayoutError::InvalidShape));
  EXPECT_TRUE(pool.retained().is_zero());

  dsp::ResourcePool small({1000, 4});
  const auto refused = ReconstructionTablesRef::build(&small, base::CpuFeatures{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<dsp::AdmissionError::LimitExceeded>());
  // A refused build must leave no partial reservation behind.
  EXPECT_TRUE(small.retained().is_zero());
}

TEST(ReconstructionTablesRef, PlainBlocksCountTheirReferences) {
  auto built = ReconstructionTablesRef::build(nullptr, base::CpuFeatures{});
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->pool_backed());
  ReconstructionTablesRef a = *built;
  // A move hands over the reference without adding one, so the count covers built and b but not a.
  ReconstructionTablesRef b = std::move(a);
  EXPECT_EQ(built->strong_count(), 2u);
  EXPECT_EQ((*b).sine.segments[256].c0, 1.0);
  // Here b already refers to this block: one reference is gained and one dropped, and the block
  // must survive in between.
  b = *built;
  EXPECT_EQ(built->strong_count(), 2u);
}

TEST(VectorKernels, InterpolationAndSineGiveTheScalarBitsAtEveryLevel) {
  const auto levels = synth_test::machine_levels();
  std::vector<ReconstructionTables> tables;
  for (const auto& l : levels) tables.push_back(ReconstructionTables::build(l.features));
  std::mt19937_64 rng(46);
  for (int n = 0; n < 100000; ++n) {
    synth::lagrange::Coefficients c;
    // Modes 0 and 3 leave the random input alone, mode 1 makes channel 1 equal in all records, and
    // mode 2 sets the constant flag on data that need not be constant.
    const int mode = int(rng() % 4);
    for (double& v : c) v = awkward(rng);
    if (mode == 1) {  // equal channel
      // Coefficients are stored by record, three channels each, so channel 1 of record j is at 3 *
      // j + 1. If c[1] is NaN, the copies still do not compare equal.
      for (int j = 1; j < 20; ++j) c[std::size_t(3 * j + 1)] = c[1];
    }
    const bool constant = mode == 2;
    const double increment = awkward(rng);
    double phases[32];
    for (double& p : phases) p = awkward(rng);

    synth::lagrange::ChannelValues first{};
    double first_sine[32];
    for (std::size_t t = 0; t < tables.size(); ++t) {
      synth::lagrange::ChannelValues out{};
      synth::lagrange::interpolate_channels(tables[t].basis, c, constant, increment, out);
      double s[32];
      synth::sine::evaluate32(tables[t].sine.level, tables[t].sine, phases, s);
      if (t == 0) {
        first = out;
        for (int i = 0; i < 32; ++i) {
          first_sine[i] = s[i];
          // The 32-wide call is tied to the one-value function at the first level, and the other
          // levels are then compared with these stored results.
          ASSERT_TRUE(same_bits(s[i], synth::sine::evaluate_one(tables[0].sine, phases[i])));
        }
        continue;
      }
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(same_bits(out[i], first[i]))
            << "level " << levels[t].level << " call " << n << " value " << i;
      }
      for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(same_bits(s[i], first_sine[i]))
            << "level " << levels[t].level << " phase " << phases[i];
      }
    }
  }
}

TEST(Interpolation, ShortcutsReturnTheirValuesWhateverTheWeights) {
  const LagrangeBasisTable& b = scalar_tables().basis;
  synth::lagrange::Coefficients c{};
  for (int j = 0; j < 20; ++j) {
    c[std::size_t(3 * j)] = 0.1 * j * j;  // channel 0 differs from a ramp
    c[std::size_t(3 * j + 1)] = 0.7;
    // A weighted sum of twenty copies of 1e300 or 0.7 could be off by rounding, so the exact
    // comparisons below need the equal-channel shortcut.
    c[std::size_t(3 * j + 2)] = 1e300;
  }
  synth::lagrange::ChannelValues out{};
  synth::lagrange::interpolate_channels(b, c, true, 0.25, out);
  for (int i = 0; i < 32; ++i) {
    // With the constant flag, channel 0 is a ramp from record 9, c[27], about 8.1. At i = 31 it
    // gives 8.1 + 0.25 = 8.35, whereas interpolating the data would give 10.
    EXPECT_EQ(out[std::size_t(i)], (double(i + 1) * 0.25) * 0.03125 + c[27]);
    EXPECT_EQ(out[std::size_t(32 + i)], 0.7);
    EXPECT_EQ(out[std::size_t(64 + i)], 1e300);
  }
  // Not constant: channel 0 is reconstructed, exact at the record-10 node.
  synth::lagrange::ChannelValues sum{};
  synth::lagrange::interpolate_channels(b, c, false, 0.25, sum);
  EXPECT_NEAR(sum[31], 0.1 * 100, 1e-12);
  // Index 15 is halfway between records 9 and 10. Twenty nodes reproduce a quadratic, so the value
  // is 0.1 * 9.5 * 9.5 = 9.025 up to rounding.
  EXPECT_NEAR(sum[15], 0.1 * 9.5 * 9.5, 1e-9);
}

}  // namespace
