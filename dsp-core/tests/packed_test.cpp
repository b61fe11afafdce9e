/*
 * Checks the interval kernels of dsp::packed against hand-worked values, their portable forms,
 * their one-step-at-a-time equivalents and binary128 arithmetic. The randomized comparisons draw
 * operands from Generator, compute the wanted bits without the vector path, then run the kernel
 * under test and compare bit patterns, so signed zeros and NaN patterns count. Accumulating
 * kernels update their output in place, so both sides of a comparison must begin from copies of
 * the same values. Length mismatches must throw, and the kernels must not touch the heap.
 */
#include "dsp/enclosure/packed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "kernel_paths.hpp"
#include "quad_reference.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::Interval;
using dsp_test::have_avx2;
using dsp_test::kernel_paths;
using dsp_test::same_bits;
namespace packed = dsp::packed;

using base::kInf;
using base::kNaN;

using dsp_test::down;
using dsp_test::up;

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body,
// ahead of the first call to a vector kernel.
#define SKIP_WITHOUT_AVX2() \
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this machine"

TEST(PackedKernels, AccumulateScaledExamplesOnBothPaths) {
  // Five elements make one group of four plus a leftover, so the vector path also has to finish a
  // tail.
  const std::array<Interval, 5> input = {{{1, 1}, {0, 0}, {-1, 3}, {2, 2}, {5, 5}}};
  // Outputs start at exact zero, so the products are widened once and the sum adds no further
  // step: [1,2] times [-1,3] is [-2,6], stored as down(-2) and up(6). An exact zero input stays
  // exactly {0, 0}, without widening.
  const std::array<Interval, 5> want = {
      {{down(1), up(2)}, {0, 0}, {down(-2), up(6)}, {down(2), up(4)}, {down(5), up(10)}}};
  for (bool avx : kernel_paths()) {
    std::array<Interval, 5> out{};
    packed::accumulate_scaled(avx, {1, 2}, input, out);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(same_bits(out[i], want[i])) << avx << " " << i;

    // An infinite end sends its group to the scalar path.
    std::array<Interval, 4> inf_out = {{{-kInf, 0}, {0, 0}, {0, 0}, {0, 0}}};
    const std::array<Interval, 4> ones = {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}};
    packed::accumulate_scaled(avx, {1, 1}, ones, inf_out);
    // The upper end shows two roundings: the product 1 goes up to 1.0000000000000002, and adding
    // it to 0 goes up once more to 1.0000000000000004. The identity shortcut does not apply,
    // because {-inf, 0} is not an exact zero.
    EXPECT_TRUE(same_bits(inf_out[0], {-kInf, 1.0000000000000004})) << avx;

    // An overflowing product is refused by the vector path's result guard.
    std::array<Interval, 4> big_out{};
    const std::array<Interval, 4> big = {{{1e300, 1e300}, {1, 1}, {1, 1}, {1, 1}}};
    packed::accumulate_scaled(avx, {1e300, 1e300}, big, big_out);
    // The true product 1e600 overflows to infinity in both ends. Stepping the lower end down gives
    // the largest finite double, which is still a valid lower bound, while the upper end stays
    // infinite.
    EXPECT_TRUE(same_bits(big_out[0], {1.7976931348623157e308, kInf})) << avx;

    // x exact zero leaves the output untouched even against infinite inputs.
    std::array<Interval, 4> keep = {{{1, 2}, {0, 0}, {3, 3}, {-1, 0}}};
    const std::array<Interval, 4> wild = {{{-kInf, kInf}, {kInf, kInf}, {1, 1}, {kNaN, 0}}};
    const auto before = keep;
    // Without the early exit for an exact zero x, 0 times infinity would put NaN into the output,
    // and even {1, 2} would be widened by a needless addition.
    packed::accumulate_scaled(avx, {0, 0}, wild, keep);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(keep[i], before[i]));
  }
}

TEST(PackedKernels, HornerAndSymmetricSpecialCases) {
  for (bool avx : kernel_paths()) {
    const std::array<Interval, 5> c = {{{1, 2}, {0, 0}, {-0.0, 0.0}, {kInf, kInf}, {3, 4}}};
    std::array<Interval, 5> acc = {{{9, 9}, {9, 9}, {9, 9}, {9, 9}, {9, 9}}};
    // A Horner step computes acc * x + c. With x exactly zero the old 9s must vanish and c must
    // arrive bit for bit, including the -0.0 lower end and the infinite pair, with no outward
    // rounding.
    packed::horner_step(avx, {0, 0}, c, acc);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(same_bits(acc[i], c[i])) << i;

    std::array<Interval, 4> out = {{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
    const auto before = out;
    const std::array<Interval, 4> u = {{{1, 1}, {0, 0}, {2, 3}, {5, 5}}};
    // A zero weight is a no-op: the outputs keep their bits instead of being widened by adding
    // zero.
    packed::symmetric_dispatch(avx, 0.0, u, u, out);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(out[i], before[i]));
    const std::array<Interval, 4> z{};
    // Here the weight is ordinary but the pair sums u + v are exact zeros, which must leave the
    // outputs alone as well.
    packed::symmetric_dispatch(avx, 2.5, z, z, out);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(out[i], before[i]));
    // The kernel adds w * (u + v): 1 + 0.5 * (1 + 1) = 2 must lie in out[0]. Element 1 has a zero
    // pair sum and so keeps its bits even though its neighbours change.
    packed::symmetric_dispatch(avx, 0.5, u, u, out);
    EXPECT_TRUE(dsp_test::contains(out[0], 2));
    EXPECT_TRUE(same_bits(out[1], before[1]));
  }
}

TEST(PackedKernels, LengthMismatchIsABrokenInvariant) {
  std::array<Interval, 3> a{};
  std::array<Interval, 4> b{};
  // Passing false picks the portable path, so these checks run on any machine. The x86 entry
  // points are called directly further down and need the AVX2 test first.
  EXPECT_THROW(packed::evaluate_checked(false, {1, 1}, a, b), base::InvariantFailure);
  EXPECT_THROW(packed::accumulate_scaled(false, {1, 1}, b, a), base::InvariantFailure);
  EXPECT_THROW(packed::horner_lanes_portable(a, b, b), base::InvariantFailure);
  if (have_avx2()) {
    std::array<Interval, 8> out{};
    EXPECT_THROW(packed::symmetric_x86(1.0, b, b, out), base::InvariantFailure);
    EXPECT_THROW(packed::horner_lanes_x86(b, a, b), base::InvariantFailure);
  }
}

// Ends drawn to hit every rule: finite, infinite, signed zeros, subnormals,
// overflowing magnitudes, NaN; intervals sometimes exact zero or reversed.
struct Generator {
  // The fixed seed makes a run repeatable with the same standard library, so the round number in a
  // failure message is enough to find the operands again.
  std::mt19937_64 rng{2024};
  double end() {
    switch (std::uniform_int_distribution<int>(0, 11)(rng)) {
      case 0: return kInf;
      case 1: return -kInf;
      case 2: return 0.0;
      case 3: return -0.0;
      // Scaling by 2^-1060 lands below the smallest normal double, 2^-1022, so the result is
      // subnormal or zero.
      case 4: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), -1060);
      // Magnitudes reach almost 2^1020. A product of two such values overflows, while one alone is
      // still finite.
      case 5: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), 1020);
      case 6: return kNaN;
      default: return dsp_test::wide_double(rng, -30, 30);
    }
  }
  // One draw in ten is an exact zero, which triggers the identity shortcuts. Sane intervals are
  // finite and ordered; the others take both ends from end() and may hold NaN, infinities or
  // reversed ends.
  Interval interval(bool sane) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    if (kind == 0) return {0, 0};
    if (sane) {
      const double a = dsp_test::wide_double(rng, -20, 20);
      // Adding a non-negative width keeps the ends in order. The width may round away entirely, as
      // 2^-40 does when added to 2^20, which gives another point interval.
      return kind == 1 ? Interval{a, a} : Interval{a, a + std::fabs(dsp_test::wide_double(rng, -40, 20))};
    }
    double a = end(), b = end();
    // Kinds 8 and 9 skip the swap. A NaN end compares false and is never moved, so it can turn up
    // at either end.
    if (kind < 8 && b < a) std::swap(a, b);  // reversed pairs stay now and then
    return {a, b};
  }
  void fill(std::span<Interval> s) {
    // Sanity is drawn once for the whole span. If it were drawn per element, few groups would be
    // free of hostile values and the vector path proper would hardly be exercised.
    const bool sane = std::bernoulli_distribution(0.6)(rng);
    for (auto& v : s) v = interval(sane);
  }
};

// The length comes from a, so b must be at least as long. NaN results match when their bit
// patterns agree, which a plain == would never allow.
bool same_all(std::span<const Interval> a, std::span<const Interval> b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

TEST(PackedKernels, VectorPathsMatchPortableBitForBit) {
  SKIP_WITHOUT_AVX2();
  Generator g;
  constexpr std::size_t n = 6;  // one group of four and a tail of two
  std::array<Interval, n> a, b, c, out1, out2, xs;
  for (int round = 0; round < 100000; ++round) {
    g.fill(a);
    g.fill(b);
    g.fill(c);
    g.fill(xs);
    const Interval x = g.interval(std::bernoulli_distribution(0.7)(g.rng));

    // Both outputs are reset to c before each kernel, because the previous one has overwritten
    // them; a leftover difference would otherwise be blamed on the wrong kernel.
    out1 = c;
    out2 = c;
    packed::accumulate_scaled_portable(x, a, out1);
    packed::accumulate_scaled_avx2(x, a, out2);
    ASSERT_TRUE(same_all(out1, out2)) << "accumulate " << round;

    out1 = c;
    out2 = c;
    packed::horner_step_portable(x, a, out1);
    packed::horner_step_x86(x, a, out2);
    ASSERT_TRUE(same_all(out1, out2)) << "horner " << round;

    out1 = c;
    out2 = c;
    // Unlike horner_step, which shares one x across the span, this form takes a separate
    // multiplier for each element from xs.
    packed::horner_lanes_portable(xs, a, out1);
    packed::horner_lanes_x86(xs, a, out2);
    ASSERT_TRUE(same_all(out1, out2)) << "lanes " << round;

    // One weight in ten comes from end(), so zero, infinite and NaN weights reach both forms.
    const double w = std::bernoulli_distribution(0.1)(g.rng) ? g.end() : dsp_test::wide_double(g.rng, -10, 10);
    out1 = c;
    out2 = c;
    packed::symmetric_portable(w, a, b, out1);
    packed::symmetric_x86(w, a, b, out2);
    ASSERT_TRUE(same_all(out1, out2)) << "symmetric " << round;
  }
}

// The fused sum of runs gives the bits of one accumulate_scaled per run, on
// both paths, including groups that leave the vector path part way through.
// Every other round has positive scales only (the vector path's own form for
// them) against the same hostile inputs, and now and then a scale or an
// input that overflows the sums.
TEST(PackedKernels, FusedRunsMatchOneAccumulationPerRun) {
  Generator g;
  constexpr std::size_t n = 22;  // a block of sixteen, a group of four and a tail of two
  // The three spare elements let a run start at offset 0 to 3. The furthest window, 3 to 24, ends
  // exactly at the array's end.
  std::array<std::array<Interval, n + 3>, 6> inputs;
  std::array<packed::ScaledRun, 6> runs;
  for (int round = 0; round < 40000; ++round) {
    std::array<Interval, n> start, want;
    g.fill(start);
    const bool positive = round % 2 == 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      g.fill(inputs[k]);
      if (std::bernoulli_distribution(0.05)(g.rng)) {
        // Combined with the scale 1e10 below, this gives 1e310, beyond the largest double of about
        // 1.8e308. The index may also fall outside the run's window, in which case the element is
        // not seen.
        inputs[k][std::uniform_int_distribution<std::size_t>(0, n + 2)(g.rng)] = {-1e300, 1e300};
      }
      const std::size_t offset = std::uniform_int_distribution<std::size_t>(0, 3)(g.rng);
      const bool sane = std::bernoulli_distribution(0.8)(g.rng);
      Interval scale = g.interval(sane);
      if (positive) {
        const double a = std::fabs(dsp_test::wide_double(g.rng, -20, 20));
        const int kind = std::uniform_int_distribution<int>(0, 9)(g.rng);
        if (kind == 0) scale = {1e10, 1e10};
        if (kind == 1) scale = {a, a};
        // The lower end exceeds the upper here although both are positive, so a check of signs
        // alone would not notice the bad order.
        if (kind == 2) scale = {a * 1.5, a};  // reversed
        if (kind > 2) scale = {a, a * 1.5};
      }
      // A run borrows its input through a span, so the arrays in inputs must outlive runs and are
      // refilled before the runs are rebuilt.
      runs[k] = {scale, std::span<const Interval>(inputs[k]).subspan(offset, n)};
    }
    want = start;
    // The runs are applied in array order. Each addition rounds outward, so summing them in
    // another order could give different bits.
    for (const auto& run : runs) packed::accumulate_scaled(false, run.scale, run.input, want);
    for (bool avx : kernel_paths()) {
      std::array<Interval, n> got = start;
      packed::accumulate_runs(avx, runs, got);
      ASSERT_TRUE(same_all(got, want)) << avx << " " << round;
    }
  }
  // The runs still hold the last round's spans of 22 elements, and an output of 23 must be
  // refused.
  std::array<Interval, n + 1> out{};
  EXPECT_THROW(packed::accumulate_runs(false, runs, out), base::InvariantFailure);
}

// The fused sum of symmetric pairs gives the bits of one symmetric_dispatch
// per run, on both paths, zero and non-finite weights included.
TEST(PackedKernels, FusedSymmetricRunsMatchOneDispatchPerRun) {
  Generator g;
  constexpr std::size_t n = 22;
  std::array<std::array<Interval, n + 3>, 5> us, vs;
  std::array<packed::SymmetricRun, 5> runs;
  for (int round = 0; round < 20000; ++round) {
    std::array<Interval, n> start, want;
    g.fill(start);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      g.fill(us[k]);
      g.fill(vs[k]);
      const std::size_t offset = std::uniform_int_distribution<std::size_t>(0, 3)(g.rng);
      const int kind = std::uniform_int_distribution<int>(0, 9)(g.rng);
      const double w = kind == 0 ? 0.0 : (kind == 1 ? g.end() : dsp_test::wide_double(g.rng, -10, 10));
      // The offsets of u and v always add up to 3, so the two spans never start at the same index:
      // 0 with 3, 1 with 2, and the reverse.
      runs[k] = {w, std::span<const Interval>(us[k]).subspan(offset, n),
                 std::span<const Interval>(vs[k]).subspan(3 - offset, n)};
    }
    want = start;
    for (const auto& run : runs) packed::symmetric_dispatch(false, run.weight, run.u, run.v, want);
    for (bool avx : kernel_paths()) {
      std::array<Interval, n> got = start;
      packed::symmetric_runs(avx, runs, got);
      ASSERT_TRUE(same_all(got, want)) << avx << " " << round;
    }
  }
  std::array<Interval, n + 1> out{};
  EXPECT_THROW(packed::symmetric_runs(false, runs, out), base::InvariantFailure);
}

// Groups the fused symmetric path must hand back whole, each placed in the
// sixteen-output block and in the group after it: a pair sum reversed by
// one step that rounding outward would reorder, an infinite end, a pair
// sum that overflows, and a NaN weight against exact zeros (everywhere, so
// that no other lane gives the group away).
TEST(PackedKernels, FusedSymmetricRunsHandBackHostileGroups) {
  // This is 1.5 - 2^-52. Adding 0.25 gives the ends 1.75 and 1.75 - 2^-52, and one outward step on
  // each would swap them into an ordered pair. The reversal therefore has to be detected before
  // rounding.
  const double below = std::nextafter(1.5, 0.0);
  struct Case {
    const char* name;
    Interval u, v;
    double w;
    bool everywhere;
  };
  const Case cases[] = {
      {"reversed by a step", {1.5, below}, {0.25, 0.25}, 0.5, false},
      {"infinite end", {-kInf, 1}, {1, 2}, -0.75, false},
      {"overflowing sum", {1e308, 1.5e308}, {1e308, 1.5e308}, 0.5, false},
      {"NaN weight", {0, 0}, {0, 0}, kNaN, true},
  };
  constexpr std::size_t n = 20;
  for (const Case& c : cases) {
    // Index 5 lies inside the block of sixteen and index 18 in the group of four after it, so both
    // loops must hand a group back.
    for (std::size_t at : {std::size_t{5}, std::size_t{18}}) {
      std::array<Interval, n> u, v, start;
      for (std::size_t i = 0; i < n; ++i) {
        // The other elements are finite and in order, so nothing but the planted case can force
        // the group off the vector path.
        u[i] = {0.25 * double(i), 0.25 * double(i) + 1};
        v[i] = {-1, 0.5 * double(i)};
        start[i] = {-2, 2};
        if (c.everywhere || i == at) {
          u[i] = c.u;
          v[i] = c.v;
        }
      }
      // The case's own weight sits in the middle run, so a NaN weight appears after one ordinary
      // run and before another. The third run swaps u and v and has a negative weight.
      const std::array<packed::SymmetricRun, 3> runs = {{{0.375, u, v}, {c.w, u, v}, {-1.25, v, u}}};
      std::array<Interval, n> want = start;
      for (const auto& run : runs) packed::symmetric_dispatch(false, run.weight, run.u, run.v, want);
      for (bool avx : kernel_paths()) {
        std::array<Interval, n> got = start;
        packed::symmetric_runs(avx, runs, got);
        ASSERT_TRUE(same_all(got, want)) << c.name << " " << at << " " << avx;
      }
    }
  }
}

// Widening and centring gives the bits of add_or_identity and
// midpoint_radius element by element, on both paths.
TEST(PackedKernels, WidenCentreMatchesElementwiseOnBothPaths) {
  Generator g;
  // Ten elements give two groups of four and a tail of two.
  constexpr std::size_t n = 10;
  for (int round = 0; round < 40000; ++round) {
    std::array<Interval, n> in;
    g.fill(in);
    const double r =
        std::bernoulli_distribution(0.1)(g.rng) ? g.end() : std::fabs(dsp_test::wide_double(g.rng, -40, 2));
    // A radius from end() can be negative, infinite or NaN, so e itself may be reversed or not
    // finite.
    const Interval e = std::bernoulli_distribution(0.05)(g.rng) ? Interval{0, 0} : Interval{-r, r};
    for (bool avx : kernel_paths()) {
      std::array<Interval, n> out;
      std::array<double, n> mid, rad;
      packed::widen_centre(avx, e, in, out, mid, rad);
      for (std::size_t i = 0; i < n; ++i) {
        const Interval w = Interval::add_or_identity(in[i], e);
        const auto mr = Interval::midpoint_radius(w);
        ASSERT_TRUE(same_bits(out[i], w)) << avx << " " << round << " " << i;
        // Comparing bits is stricter than comparing doubles: == would accept 0.0 for -0.0 and
        // would reject two identical NaNs.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(mid[i]), std::bit_cast<std::uint64_t>(mr.midpoint)) << avx << " " << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(rad[i]), std::bit_cast<std::uint64_t>(mr.radius)) << avx << " " << i;
      }
    }
  }
  std::array<Interval, 4> a{}, b{};
  std::array<double, 3> m{}, r{};
  // The intervals agree at four elements while the midpoint and radius arrays hold three, so those
  // lengths must be checked too.
  EXPECT_THROW(packed::widen_centre(false, {-1, 1}, a, b, m, r), base::InvariantFailure);
}

// Weighted rows summed and widened give the bits of one accumulate_scaled
// per row from zero and then widen_centre, on both paths; rows, weights and
// widths are drawn from every hostile kind, with now and then a product that
// overflows, and rows of one, two or five.
TEST(PackedKernels, WeightedRowsWidenMatchesItsSteps) {
  Generator g;
  std::array<std::array<Interval, 8>, 5> rows;
  std::array<packed::WeightedRow, 5> terms;
  int finite = 0;
  for (int round = 0; round < 40000; ++round) {
    // Half of the rounds use two rows, and a quarter each use one and five.
    const std::size_t count = std::array<std::size_t, 4>{1, 2, 2, 5}[static_cast<std::size_t>(round % 4)];
    for (std::size_t k = 0; k < count; ++k) {
      g.fill(rows[k]);
      if (std::bernoulli_distribution(0.05)(g.rng)) {
        rows[k][std::uniform_int_distribution<std::size_t>(0, 7)(g.rng)] = {1e300, 1e301};
      }
      // A term stores just a weight and a pointer, with no length, so the caller must guarantee
      // that eight elements can be read there.
      terms[k] = {g.interval(std::bernoulli_distribution(0.9)(g.rng)), rows[k].data()};
      if (std::bernoulli_distribution(0.05)(g.rng)) terms[k].weight = {1e10, 2e10};
    }
    const double r =
        std::bernoulli_distribution(0.1)(g.rng) ? g.end() : std::fabs(dsp_test::wide_double(g.rng, -40, 2));
    const Interval e = std::bernoulli_distribution(0.05)(g.rng) ? Interval{0, 0} : Interval{-r, r};
    std::array<Interval, 8> sum;
    sum.fill(Interval::zero());
    for (std::size_t k = 0; k < count; ++k) packed::accumulate_scaled(false, terms[k].weight, rows[k], sum);
    // Finiteness is judged on the sum before e is added. An infinite or NaN width must therefore
    // not turn the kernel's return value to false.
    bool want_finite = true;
    for (const Interval& v : sum) want_finite = want_finite && v.is_finite();
    finite += want_finite ? 1 : 0;
    for (bool avx : kernel_paths()) {
      std::array<Interval, 8> out;
      std::array<double, 8> mid, rad;
      // Just the first count terms are passed; the ones behind them may be left over from an
      // earlier round.
      const bool got = packed::weighted_rows_widen(avx, std::span(terms.data(), count), e, out, mid, rad);
      ASSERT_EQ(got, want_finite) << avx << " " << round;
      // After a false return the outputs are not compared, so callers should not count on their
      // contents.
      if (!got) continue;
      for (std::size_t k = 0; k < 8; ++k) {
        const Interval w = Interval::add_or_identity(sum[k], e);
        const auto mr = Interval::midpoint_radius(w);
        ASSERT_TRUE(same_bits(out[k], w)) << avx << " " << round << " " << k;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(mid[k]), std::bit_cast<std::uint64_t>(mr.midpoint)) << avx << " " << k;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(rad[k]), std::bit_cast<std::uint64_t>(mr.radius)) << avx << " " << k;
      }
    }
  }
  EXPECT_GT(finite, 8000);  // the vector path's own cases are well represented
}

// The reference path encloses the exact element-wise results.
TEST(PackedKernels, PortableResultsEncloseExactValues) {
  std::mt19937_64 rng(7);
  Generator g;
  std::array<Interval, 8> a, b, c, acc;
  for (int round = 0; round < 3000; ++round) {
    for (auto* s : {&a, &b, &c}) {
      // Sane intervals are required here: sampling needs finite, ordered ends, and a NaN end would
      // make every containment check false.
      for (auto& v : *s) v = g.interval(true);
    }
    const Interval x = g.interval(true);
    const double w = dsp_test::wide_double(rng, -10, 10);
    // One sample of x serves all eight elements, since the kernel applies a single x to the whole
    // span.
    dsp_test::quad qx = dsp_test::sample_in(rng, x);
    acc = c;
    packed::accumulate_scaled(false, x, a, acc);
    for (int i = 0; i < 8; ++i) {
      const auto qa = dsp_test::sample_in(rng, a[i]);
      const auto qc = dsp_test::sample_in(rng, c[i]);
      ASSERT_TRUE(dsp_test::contains(acc[i], qc + qx * qa));
    }
    acc = c;
    packed::horner_step(false, x, a, acc);
    for (int i = 0; i < 8; ++i) {
      // The accumulator started as c, so the exact value is c * x + a. Picking an end of c and of
      // a is enough, because the ends belong to the intervals.
      ASSERT_TRUE(dsp_test::contains(acc[i], dsp_test::quad(c[i].lower) * qx + a[i].upper));
    }
    acc = c;
    packed::symmetric_dispatch(false, w, a, b, acc);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(dsp_test::contains(
          acc[i], dsp_test::quad(c[i].upper) + dsp_test::quad(w) * (dsp_test::quad(a[i].lower) + b[i].upper)));
    }
  }
}

TEST(PackedKernels, AllocateNothing) {
  std::array<Interval, 32> a{}, b{}, c{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = {double(i), double(i) + 1};
  const bool avx = have_avx2();
  // Counting starts after the inputs are filled and the CPU has been queried, so the count covers
  // the kernels and the small stack arrays of runs.
  test_support::AllocationCounter counter;
  packed::accumulate_scaled(avx, {1, 2}, a, c);
  packed::evaluate_checked(avx, {0.5, 0.5}, a, c);
  packed::symmetric_dispatch(avx, 0.25, a, b, c);
  packed::horner_lanes_portable(a, b, c);
  const std::array<packed::ScaledRun, 2> runs = {{{{1, 2}, a}, {{-1, 0.5}, b}}};
  packed::accumulate_runs(avx, runs, c);
  const std::array<packed::SymmetricRun, 2> pairs = {{{0.5, a, b}, {-0.25, b, a}}};
  packed::symmetric_runs(avx, pairs, c);
  std::array<double, 32> mid, rad;
  packed::widen_centre(avx, {-0.5, 0.5}, a, c, mid, rad);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
