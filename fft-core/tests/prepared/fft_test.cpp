/*
 * Checks the prepared transform's tables, arithmetic, step budgeting and allocation behaviour
 * through its public calls. Tests build a plan, then drive it with a cursor until process reports
 * completion, mostly through the transform helper. The portable path serves as the bit-exact
 * reference for the vector paths, while a direct double-precision sum and signals with known
 * spectra check the values themselves. Path selection goes through a CPU-feature override shared
 * by the whole process, so a test that sets it has to clear it before relying on the machine's own
 * features.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "fft/prepared/fft.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using fft::FftCursor;
using fft::FftTableLengths;
using fft::PreparedFft;
using fft::SwapPair;

// From a fresh cursor one call with this budget finishes the transform; process clamps position
// plus budget to UINT64_MAX when the sum overflows.
constexpr std::uint64_t kUnlimited = UINT64_MAX;

// Equality is on bytes, so +0 and -0 differ and even a last-bit rounding difference fails. Only
// the re lengths are compared, so re and im of one Signal must have the same length.
struct Signal {
  std::vector<float> re;
  std::vector<float> im;
  friend bool operator==(const Signal& a, const Signal& b) {
    return a.re.size() == b.re.size() &&
           std::memcmp(a.re.data(), b.re.data(), a.re.size() * sizeof(float)) == 0 &&
           std::memcmp(a.im.data(), b.im.data(), a.im.size() * sizeof(float)) == 0;
  }
};

// The same n and seed reproduce the same signal, which lets a test regenerate its input instead of
// keeping a copy. Real and imaginary parts are drawn alternately from one generator, so changing
// the draw order changes the data.
Signal noise(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Signal s{std::vector<float>(n), std::vector<float>(n)};
  for (std::uint64_t i = 0; i < n; ++i) {
    s.re[i] = value(rng);
    s.im[i] = value(rng);
  }
  return s;
}

// Takes the signal by value, so callers can reuse the input for the next run. The budget must be
// above zero: with zero the cursor makes no progress and the loop does not end.
Signal transform(const PreparedFft& plan, Signal s, std::uint64_t budget = kUnlimited) {
  FftCursor cursor;
  while (!plan.process(s.re, s.im, cursor, budget)) {
  }
  return s;
}

// Runs the portable path only while it lives.
class PortableOnly {
 public:
  PortableOnly() { base::override_cpu_features_for_testing(&none_); }
  ~PortableOnly() { base::override_cpu_features_for_testing(nullptr); }

 private:
  // Held as a member so that the pointer given to the override stays valid until the destructor
  // has cleared it.
  base::CpuFeatures none_{};
};

// Works only for failures thrown as InvariantFailure, as validate and create report them. The
// checks inside process abort instead and need a death test.
std::string invariant_message(auto&& call) {
  try {
    call();
  } catch (const base::InvariantFailure& failure) {
    return failure.message();
  }
  return "(no failure)";
}

TEST(PreparedFftTest, SizeTwoHasOneTwiddleAndOneButterfly) {
  const PreparedFft plan = PreparedFft::create(2);
  ASSERT_EQ(plan.cosine().size(), 1u);
  EXPECT_EQ(plan.cosine()[0], 1.0f);
  EXPECT_EQ(plan.sine()[0], 0.0f);
  EXPECT_TRUE(plan.swaps().empty());
  EXPECT_EQ(plan.total_steps(), 1u);

  // Worked by hand: top is 3+1i, bottom is 5-2i and the twiddle is 1, so the sum is 8-1i and the
  // difference is -2+3i. With no swaps, a budget of 1 is the whole transform.
  std::vector<float> re{3.0f, 5.0f};
  std::vector<float> im{1.0f, -2.0f};
  FftCursor cursor;
  EXPECT_TRUE(plan.process(re, im, cursor, 1));
  EXPECT_EQ(re, (std::vector<float>{8.0f, -2.0f}));
  EXPECT_EQ(im, (std::vector<float>{-1.0f, 3.0f}));
}

TEST(PreparedFftTest, SizeEightTablesAreStagedBlocks) {
  const PreparedFft plan = PreparedFft::create(8);
  // With three bits, 1 (001) trades with 4 (100) and 3 (011) with 6 (110); 0, 2, 5 and 7 read the
  // same reversed and are left out.
  EXPECT_EQ(std::vector<SwapPair>(plan.swaps().begin(), plan.swaps().end()),
            (std::vector<SwapPair>{{1, 4}, {3, 6}}));
  ASSERT_EQ(plan.cosine().size(), 7u);
  ASSERT_EQ(plan.sine().size(), 7u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Exact comparison needs the same float expression, in the same order, as create uses; a
    // rearranged formula could round differently.
    const float theta = static_cast<float>(i) * 6.2831855f / 8.0f;
    EXPECT_EQ(plan.cosine()[i], std::cos(theta));
    EXPECT_EQ(plan.sine()[i], std::sin(theta));
  }
  // Stride 2, then stride 4, copied from the first block.
  for (const auto& [entry, source] : {std::pair{4, 0}, std::pair{5, 2}, std::pair{6, 0}}) {
    EXPECT_EQ(plan.cosine()[entry], plan.cosine()[source]);
    EXPECT_EQ(plan.sine()[entry], plan.sine()[source]);
  }
}

TEST(PreparedFftTest, ValidateGivesTheTableLengthsOrRefusesTheSize) {
  struct Case {
    std::uint64_t n;
    FftTableLengths lengths;
  };
  // The swap count is half of what remains after removing the indices that equal their own
  // reversal: for 1024 that is (1024 - 32) / 2 = 496. The 2^32 case is affordable because validate
  // builds no tables.
  for (const Case& c : {Case{2, {1, 1, 0}}, Case{4, {3, 3, 1}}, Case{8, {7, 7, 2}}, Case{1024, {1023, 1023, 496}},
                        Case{std::uint64_t{1} << 32, {(1ull << 32) - 1, (1ull << 32) - 1, ((1ull << 32) - 65536) / 2}}}) {
    EXPECT_EQ(PreparedFft::validate(c.n), c.lengths) << c.n;
  }
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{6}, std::uint64_t{1000}, kUnlimited}) {
    EXPECT_EQ(invariant_message([n] { (void)PreparedFft::validate(n); }), "FFT size must be a power of two >= 2") << n;
  }
  EXPECT_EQ(invariant_message([] { (void)PreparedFft::create(3); }), "FFT size must be a power of two >= 2");
  // 2^33 is a power of two, so it passes the first check and is refused for having more than 32
  // index bits.
  EXPECT_EQ(invariant_message([] { (void)PreparedFft::validate(std::uint64_t{1} << 33); }),
            "FFT size must fit the bit-reversal table");
}

TEST(PreparedFftTest, SwapListIsTheBitReversalPermutation) {
  for (std::uint32_t bits = 1; bits <= 12; ++bits) {
    const std::uint64_t n = std::uint64_t{1} << bits;
    const PreparedFft plan = PreparedFft::create(n);
    ASSERT_EQ(plan.swaps().size(), PreparedFft::validate(n).swap_pairs);
    std::vector<std::uint32_t> order(n);
    // Swapping an identity list records which source index ends up at each position.
    for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
    for (const SwapPair pair : plan.swaps()) {
      ASSERT_LT(pair.i, pair.j);
      std::swap(order[pair.i], order[pair.j]);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      // Reversed bit by bit, independently of the mask-and-shift method that builds the table.
      std::uint32_t reversed = 0;
      for (std::uint32_t b = 0; b < bits; ++b) reversed |= ((i >> b) & 1u) << (bits - 1 - b);
      ASSERT_EQ(order[i], reversed) << "n " << n << " at " << i;
    }
  }
}

TEST(PreparedFftTest, ImpulseGivesAllOnes) {
  for (const std::uint64_t n : {2u, 16u, 1024u}) {
    const PreparedFft plan = PreparedFft::create(n);
    Signal s{std::vector<float>(n), std::vector<float>(n)};
    // Index 0 is its own reversal, so the impulse stays put. In each stage the nonzero bottom
    // inputs are absent, so twiddles multiply only zeros and the ones come out exact.
    s.re[0] = 1.0f;
    const Signal out = transform(plan, s);
    EXPECT_EQ(out.re, std::vector<float>(n, 1.0f)) << n;
    EXPECT_EQ(out.im, std::vector<float>(n, 0.0f)) << n;
  }
}

TEST(PreparedFftTest, MatchesADirectTransformInDoublePrecision) {
  constexpr std::uint64_t n = 1024;
  const PreparedFft plan = PreparedFft::create(n);
  Signal s = noise(n, 7);
  for (std::uint64_t i = 0; i < n; ++i) {
    // A cosine of amplitude 8 adds 8 * 1024 / 2 = 4096 at bins 37 and 987, well above the noise.
    s.re[i] += static_cast<float>(8.0 * std::cos(2.0 * std::numbers::pi * 37.0 * static_cast<double>(i) / n));
  }
  const Signal out = transform(plan, s);

  std::vector<std::complex<double>> expected(n);
  double peak = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (std::uint64_t m = 0; m < n; ++m) {
      // Reducing k * m modulo n leaves the root of unity unchanged but keeps the angle below one
      // turn, where it loses less precision.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * m) % n) / n;
      sum += std::complex<double>(s.re[m], s.im[m]) * std::polar(1.0, angle);
    }
    expected[k] = sum;
    peak = std::max(peak, std::abs(sum));
  }
  EXPECT_NEAR(peak, 4096.0, 100.0);  // the sine's bin
  double worst = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) {
    worst = std::max(worst, std::abs(std::complex<double>(out.re[k], out.im[k]) - expected[k]));
  }
  EXPECT_LE(worst, 1e-4 * peak);
}

TEST(PreparedFftTest, SineLandsInItsBinsWithHalfTheSizeAsMagnitude) {
  constexpr std::uint64_t n = 256;
  const PreparedFft plan = PreparedFft::create(n);
  Signal s{std::vector<float>(n), std::vector<float>(n)};
  for (std::uint64_t i = 0; i < n; ++i) {
    // Five whole periods fit in the array, so no energy leaks into neighbouring bins.
    s.re[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 5.0 * static_cast<double>(i) / n));
  }
  const Signal out = transform(plan, s);
  for (std::uint64_t k = 0; k < n; ++k) {
    const double magnitude = std::hypot(out.re[k], out.im[k]);
    const double expected = (k == 5 || k == n - 5) ? n / 2.0 : 0.0;
    EXPECT_NEAR(magnitude, expected, 1e-3) << k;
  }
  // sin gives -i n/2 at bin 5 and +i n/2 at its mirror.
  EXPECT_NEAR(out.im[5], -128.0, 1e-3);
  EXPECT_NEAR(out.im[n - 5], 128.0, 1e-3);
}

TEST(PreparedFftTest, BudgetsAndPathsGiveTheSameBits) {
  std::mt19937 rng(3);
  const bool have_avx2 = base::cpu_features().avx2;
  for (std::uint32_t bits = 1; bits <= 16; ++bits) {
    const std::uint64_t n = std::uint64_t{1} << bits;
    SCOPED_TRACE(n);
    const PreparedFft plan = PreparedFft::create(n);
    const Signal input = noise(n, bits);
    Signal whole;
    {
      const PortableOnly portable;
      whole = transform(plan, input);
      // A budget of 1 suspends after each single swap or butterfly, so resuming is tested at every
      // possible cursor position.
      EXPECT_EQ(transform(plan, input, 1), whole);
    }
    if (have_avx2) {
      EXPECT_EQ(transform(plan, input), whole);
    }
    EXPECT_EQ(transform(plan, input, 1), whole);
    EXPECT_EQ(transform(plan, input, 128), whole);

    // Random budgets, including zero and ones that cross stage boundaries.
    std::uniform_int_distribution<std::uint64_t> budget(0, 3 * n);
    // The upper limit of 3n lets a first call reach the fused opening pass: for n = 65536 that
    // needs 32640 swaps plus 98304 butterflies, below 196608.
    Signal sliced = input;
    FftCursor cursor;
    while (!plan.process(sliced.re, sliced.im, cursor, budget(rng))) {
    }
    EXPECT_EQ(sliced, whole);
  }
}

// Every path this machine runs (portable, 4-lane SSE2, 8-lane AVX2, AVX2
// with the 32 registers of AVX-512VL) at budgets that end inside stages,
// inside vector chunks and never, against one call of the portable path.
TEST(PreparedFftTest, EveryPathAndBudgetGivesTheUnlimitedPortableBits) {
  // Copied by value before any override, so it keeps describing the real machine.
  const base::CpuFeatures machine = base::cpu_features();
  base::CpuFeatures sse2_only{};
  sse2_only.sse2 = machine.sse2;
  base::CpuFeatures avx2_only = machine;
  avx2_only.avx512f = false;
  avx2_only.avx512vl = false;
  // Sizes below 64 skip the fused opening. After it, 256 has five stages left (a triple, then a
  // pair), 2048 has eight (four pairs) and 65536 has thirteen (a triple, then five pairs).
  for (const std::uint64_t n : {2u, 4u, 8u, 16u, 256u, 2048u, 65536u}) {
    const PreparedFft plan = PreparedFft::create(n);
    const Signal input = noise(n, static_cast<std::uint32_t>(n));
    Signal reference;
    {
      const PortableOnly portable;
      reference = transform(plan, input);
    }
    const base::CpuFeatures none{};
    for (const base::CpuFeatures* features : {&none, static_cast<const base::CpuFeatures*>(&sse2_only),
                                              static_cast<const base::CpuFeatures*>(&avx2_only),
                                              static_cast<const base::CpuFeatures*>(&machine)}) {
      base::override_cpu_features_for_testing(features);
      for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{128}, kUnlimited}) {
        // A non-fatal check, so a mismatch still reaches the reset below instead of leaving the
        // override in place.
        EXPECT_EQ(transform(plan, input, budget), reference)
            << "n " << n << " budget " << budget << " sse2 " << features->sse2 << " avx2 " << features->avx2
            << " avx512vl " << features->avx512vl;
      }
      base::override_cpu_features_for_testing(nullptr);
    }
  }
}

TEST(PreparedFftTest, CompletesInExactlyItsStepCount) {
  for (const std::uint64_t n : {2u, 4u, 64u, 2048u}) {
    SCOPED_TRACE(n);
    const PreparedFft plan = PreparedFft::create(n);
    // For n = 64 this is 28 swaps plus 32 * 6 butterflies, 220 steps.
    const std::uint64_t steps = plan.swaps().size() + (n / 2) * static_cast<std::uint64_t>(std::countr_zero(n));
    ASSERT_EQ(plan.total_steps(), steps);
    Signal s = noise(n, 1);
    FftCursor cursor;
    // For n = 2 this budget is already 0, so the cursor does not move.
    EXPECT_FALSE(plan.process(s.re, s.im, cursor, steps - 1));
    EXPECT_FALSE(plan.process(s.re, s.im, cursor, 0));
    EXPECT_TRUE(plan.process(s.re, s.im, cursor, 1));
    EXPECT_TRUE(plan.process(s.re, s.im, cursor, 5));  // a finished transform stays finished

    Signal t = noise(n, 1);
    FftCursor fresh;
    EXPECT_TRUE(plan.process(t.re, t.im, fresh, steps));
    EXPECT_EQ(t, s);
  }
}

TEST(PreparedFftTest, BuildingAllocatesOncePerTableAndProcessingNever) {
  // Size 2 has no swaps, so its swap table is not reserved and only the two twiddle tables
  // allocate. The counts also depend on the reserved lengths being large enough, since outgrowing
  // one would allocate again.
  for (const auto& [n, allocations] : {std::pair{2u, 2u}, std::pair{4u, 3u}, std::pair{4096u, 3u}}) {
    test_support::AllocationCounter counter;
    const PreparedFft plan = PreparedFft::create(n);
    EXPECT_EQ(counter.count(), allocations) << n;
    EXPECT_EQ(plan.swaps().size(), PreparedFft::validate(n).swap_pairs);

    Signal s = noise(n, 2);
    // Reset after noise, whose own vectors would otherwise be counted.
    counter.reset();
    FftCursor cursor;
    while (!plan.process(s.re, s.im, cursor, 128)) {
    }
    EXPECT_EQ(counter.count(), 0u) << n;
  }
}

TEST(PreparedFftDeathTest, ArraysOfTheWrongLengthStop) {
  const PreparedFft plan = PreparedFft::create(8);
  std::vector<float> re(8);
  std::vector<float> im(4);
  FftCursor cursor;
  // The real array has the right length, so the check that stops the process is the imaginary one.
  EXPECT_DEATH(plan.process(re, im, cursor, 1), "FFT imaginary array length must equal the plan size");
}

} // namespace
