/*
 * Checks a four-stage ladder filter with feedback, which keeps either 32-bit or 64-bit parameters
 * in a variant. Setting parameters derives the coefficients g, k and input_gain, and the stage
 * functions then solve one sample, advance the states in s and record iterations and failure
 * counts. With saturation 0 the tests compare against closed-form linear results; with saturation
 * they check convergence, bounds, decay to zero and exact output bits. The last test covers the
 * blending of tap gains by slope.
 */
#include "filter/ladder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/numbers.hpp"
#include "filter/ladder/response.hpp"
#include "sine_gain.hpp"
#include "test_support/alloc_counter.hpp"
#include "test_support/reference_math.hpp"

namespace filter {
namespace {

using base::kNaN;

// The argument order differs from the struct: saturation comes before drive here, but after it in
// the braces. Swapping them would still compile.
LadderParameters64 params64(double cutoff, double resonance, double saturation, double drive = 0.0,
                            double compensation = 0.0) {
  return {cutoff, resonance, drive, saturation, compensation};
}

TEST(Ladder, NewFilterDefaults) {
  struct Case {
    float rate;
    double want_rate;
    float want_cutoff;
  };
  const Case cases[] = {{48000.0f, 48000.0, 1200.0f},
                        {20000.0f, 20000.0, 1200.0f},
                        {2000.0f, 8000.0, 1200.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 48000.0, 1200.0f},
                        {1e7f, 1536000.0, 1200.0f}};
  for (const Case& c : cases) {
    const LadderFilter f = ladder_new(c.rate);
    EXPECT_EQ(f.sample_rate, c.want_rate);
    const auto* p = std::get_if<LadderParameters32>(&f.parameters);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cutoff, c.want_cutoff);
    EXPECT_EQ(p->resonance, 0.2f);
    EXPECT_EQ(p->saturation, 1.0f);
    EXPECT_EQ(f.g, std::tan(std::numbers::pi * 1200.0 / c.want_rate));
    // The float 0.2f is widened before the multiplication, so k isn't exactly 0.8, and the
    // expected value has to be formed the same way.
    EXPECT_EQ(f.k, 4.0 * static_cast<double>(0.2f));
    EXPECT_EQ(f.input_gain, 1.0);
    EXPECT_EQ(f.s[0], 0.0);
    EXPECT_EQ(f.nonconvergence_count, 0u);
  }
  EXPECT_EQ(ladder_init(48000.0f).g, ladder_new(48000.0f).g);
}

TEST(Ladder, ParametersAreSanitised) {
  LadderFilter f = ladder_new(48000.0f);
  ladder_f64(f, {kNaN, 9.0, 100.0, -1.0, kNaN});
  // This reference points into the variant, so it must not be read once ladder_f32 below has
  // stored the other alternative.
  const auto& p = std::get<LadderParameters64>(f.parameters);
  EXPECT_EQ(p.cutoff, 1200.0);
  EXPECT_EQ(p.resonance, 1.25);
  EXPECT_EQ(p.drive, 36.0);
  EXPECT_EQ(p.saturation, 0.0);
  EXPECT_EQ(p.compensation, 0.0);
  // k is four times the resonance, so the upper limit of 1.25 gives 5.
  EXPECT_EQ(f.k, 5.0);
  EXPECT_EQ(f.input_gain, std::pow(10.0, 36.0 / 20.0));

  ladder_f64(f, params64(1e9, 1.0, 0.5, -6.0, 1.0));
  EXPECT_EQ(std::get<LadderParameters64>(f.parameters).cutoff, 21600.0);
  // Compensation scales the input by 1 + k · compensation to offset the level lost to feedback.
  // Here that is 5, and -6 dB of drive brings it to about 2.51.
  EXPECT_EQ(f.input_gain, (4.0 * 1.0 + 1.0) * std::pow(10.0, -6.0 / 20.0));
  ladder_f32(f, {5.0f, -1.0f, 0.0f, 0.5f, 0.0f});
  EXPECT_EQ(std::get<LadderParameters32>(f.parameters).cutoff, 20.0f);
  EXPECT_EQ(f.k, 0.0);
}

TEST(Ladder, TangentOnlyOnCutoffOrPrecisionChange) {
  LadderFilter f = ladder_new(48000.0f);
  f.s = {0.1, 0.2, 0.3, 0.4};
  f.g = 0.125;  // a marker a recomputed tangent would overwrite
  ladder_f32(f, {1200.0f, 0.7f, 0.0f, 1.0f, 0.0f});
  EXPECT_EQ(f.g, 0.125);
  // A new resonance updates k but leaves the tangent marker, since g depends on cutoff and rate.
  EXPECT_EQ(f.k, 4.0 * static_cast<double>(0.7f));
  f.k = 9.0;  // same marker for k: unchanged values leave it
  ladder_f32(f, {1200.0f, 0.7f, 0.0f, 0.5f, 0.0f});
  EXPECT_EQ(f.k, 9.0);
  // The cutoff is still 1200, so it is the switch to the other variant alternative that forces g
  // to be recomputed.
  ladder_f64(f, params64(1200.0, 0.5, 1.0));  // the other precision recomputes everything
  EXPECT_EQ(f.g, std::tan(std::numbers::pi * 1200.0 / 48000.0));
  EXPECT_EQ(f.k, 2.0);
  EXPECT_EQ(f.s[3], 0.4);
}

// Steady-state amplitude of a tap under a unit sine.
template <class Tap>
double measured_gain(LadderFilter f, double frequency, Tap tap) {
  return filter_test::sine_gain(f.sample_rate, frequency,
                                [&](double x) { return tap(ladder_stages_f64(f, x)); });
}

TEST(Ladder, LinearSolveIsExact) {
  LadderFilter f = ladder_new(48000.0f);
  ladder_f64(f, params64(2000.0, 0.9, 0.0));
  for (int i = 0; i < 64; ++i) {
    // The states are saved before the call because it overwrites them, and the stage equations
    // need the old ones.
    const std::array<double, 4> s = f.s;
    const double x = std::sin(0.3 * i) + (i == 5 ? 2.0 : 0.0);
    const LadderOutput o = ladder_stages_f64(f, x);
    // Zero iterations shows that the linear case is solved directly instead of through the
    // iterative solver.
    EXPECT_EQ(f.iterations, 0);
    // The stage equations hold with φ(v) = v.
    const double u = x - f.k * o.lp[3];
    const double in[4] = {u, o.lp[0], o.lp[1], o.lp[2]};
    for (int j = 0; j < 4; ++j) {
      // Each stage is a trapezoidal one-pole, y = s + g · (in - y), and its next state is 2y - s.
      // Stage 0 takes the input minus k times the last output, which closes the feedback loop
      // within the same sample.
      const double r = o.lp[j] - s[j] - f.g * (in[j] - o.lp[j]);
      EXPECT_LE(std::fabs(r), 1e-15 * (1.0 + std::fabs(o.lp[j]))) << i << " stage " << j;
      EXPECT_EQ(f.s[j], 2.0 * o.lp[j] - s[j]);
    }
    EXPECT_EQ(o.hp[0], u - o.lp[0]);
  }
  EXPECT_EQ(f.nonconvergence_count, 0u);
}

TEST(Ladder, LinearResponses) {
  LadderFilter f = ladder_new(48000.0f);
  ladder_f64(f, params64(1000.0, 0.0, 0.0));
  // Without feedback the stages are four equal one-poles. Each passes √0.5 at the cutoff, so the
  // fourth tap has 0.7071⁴ = 0.25.
  EXPECT_NEAR(measured_gain(f, 1000.0, [](const LadderOutput& o) { return o.lp[3]; }), 0.25, 1e-6);
  EXPECT_NEAR(measured_gain(f, 1000.0, [](const LadderOutput& o) { return o.lp[0]; }), std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(measured_gain(f, 1000.0, [](const LadderOutput& o) { return o.hp[0]; }), std::sqrt(0.5), 1e-6);

  struct Case {
    double resonance;
    double dc;
  };
  // For a constant input each stage settles to its own input, so the last tap is 1 / (1 + 4 ·
  // resonance): 0.75 gives 1 / 4. The highpass and bandpass taps must settle to zero.
  const Case cases[] = {{0.2, 1.0 / 1.8}, {0.0, 1.0}, {0.75, 0.25}};
  for (const Case& c : cases) {
    LadderFilter step = ladder_new(48000.0f);
    ladder_f64(step, params64(1000.0, c.resonance, 0.0));
    LadderOutput o;
    for (int i = 0; i < 48000; ++i) o = ladder_stages_f64(step, 1.0);
    EXPECT_NEAR(o.lp[3], c.dc, 1e-9) << c.resonance;
    EXPECT_NEAR(o.hp[3], 0.0, 1e-9);
    EXPECT_NEAR(o.bp4, 0.0, 1e-9);
  }
}

TEST(Ladder, SaturatingSolveConvergesOnAFullScaleSine) {
  for (bool wide : {true, false}) {
    LadderFilter f = ladder_new(48000.0f);
    // The parameters stay 64-bit in both passes; only the processing function changes, so the
    // 32-bit path also runs on a filter set up in the other precision.
    ladder_f64(f, params64(1200.0, 1.0, 1.0));
    int most = 0;
    const test_support::AllocationCounter allocations;
    for (int i = 0; i < 24000; ++i) {
      const double x = std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0);
      if (wide) {
        ladder_stages_f64(f, x);
      } else {
        ladder_stages_f32(f, static_cast<float>(x));
      }
      most = std::max<int>(most, f.iterations);
    }
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_EQ(f.nonconvergence_count, 0u) << wide;
    EXPECT_EQ(f.clamp_count, 0u);
    // A count above zero proves that the iterative solver really ran, since the linear path would
    // also meet the upper bound.
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 16);
  }
}

TEST(Ladder, HugeInputsStayInRange) {
  struct Case {
    double saturation, drive;
    bool clamps;
  };
  // The linear ladder oscillates and grows without bound above resonance 1.
  const Case cases[] = {{1.0, 0.0, false}, {1.0, 36.0, false}, {0.0, 36.0, true}, {0.5, 0.0, true}};
  for (const Case& c : cases) {
    LadderFilter f = ladder_new(48000.0f);
    ladder_f64(f, params64(3000.0, 1.25, c.saturation, c.drive));
    for (int i = 0; i < 4000; ++i) {
      const LadderOutput o = ladder_stages_f64(f, 1e6);
      const double all[] = {o.lp[0], o.lp[1], o.lp[2], o.lp[3], o.hp[0], o.hp[1],
                            o.hp[2], o.hp[3], o.bp2,   o.bp4};
      for (double v : all) {
        // The asserts end the test at the first bad sample, because later ones would fail as a
        // consequence and bury the cause.
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::fabs(v), 1e6);
      }
      for (double s : f.s) ASSERT_LE(std::fabs(s), 1e6);
    }
    // Full saturation bounds the ladder by itself, even with 36 dB of drive, so the clamp must
    // stay unused there. At 0 and 0.5 it has to step in.
    EXPECT_EQ(f.clamp_count > 0, c.clamps) << c.saturation << " " << c.drive;
  }
}

TEST(Ladder, NaNInputProcessesAsZero) {
  for (bool wide : {true, false}) {
    LadderFilter a = ladder_new(48000.0f);
    // One normal sample gives the filter non-zero states before it is copied. A NaN that reset the
    // states instead of acting as a zero input would then show up as a difference.
    ladder_stages_f64(a, 0.5);
    LadderFilter b = a;
    for (int i = 0; i < 8; ++i) {
      if (wide) {
        const LadderOutput oa = ladder_stages_f64(a, kNaN);
        const LadderOutput ob = ladder_stages_f64(b, 0.0);
        EXPECT_EQ(oa.lp[3], ob.lp[3]);
        EXPECT_EQ(oa.hp[1], ob.hp[1]);
      } else {
        const LadderOutput32 oa = ladder_stages_f32(a, std::numeric_limits<float>::quiet_NaN());
        const LadderOutput32 ob = ladder_stages_f32(b, 0.0f);
        EXPECT_EQ(oa.bp2, ob.bp2);
      }
    }
    for (int j = 0; j < 4; ++j) {
      EXPECT_TRUE(std::isfinite(a.s[j]));
      EXPECT_EQ(a.s[j], b.s[j]);
    }
  }
}

// After an impulse the saturating 64-bit ladder must fall to exact zeros:
// states left to sink into subnormals keep every later sample at the
// iteration limit, each counted as a failed solve.
TEST(Ladder, ImpulseDecaysToExactSilence) {
  LadderFilter f = ladder_new(48000.0f);
  ladder_f64(f, params64(1000.0, 0.5, 1.0));
  int last_nonzero = -1;
  int most_late_iterations = 0;
  for (int i = 0; i < 60000; ++i) {
    const LadderOutput o = ladder_stages_f64(f, i == 0 ? 1.0 : 0.0);
    if (o.lp[3] != 0.0 || o.hp[3] != 0.0) last_nonzero = i;
    if (i >= 20000) most_late_iterations = std::max<int>(most_late_iterations, f.iterations);
  }
  EXPECT_LT(last_nonzero, 20000);
  // Once the states are exactly zero, the solver has nothing to iterate on, so late samples must
  // report no iterations at all.
  EXPECT_EQ(most_late_iterations, 0);
  EXPECT_EQ(f.nonconvergence_count, 0u);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(f.s[j], 0.0) << j;
    EXPECT_EQ(f.y[j], 0.0) << j;
  }
}

// Folds the eight bytes of v into the hash, lowest first. Shifting the integer instead of walking
// through memory keeps the result independent of byte order, and the unsigned product wraps by
// definition. Because it hashes bits, 0.0 and -0.0 give different results.
std::uint64_t mix_bits(std::uint64_t h, double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  for (int i = 0; i < 8; ++i) {
    h ^= (b >> (8 * i)) & 0xffu;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A saturated sine never comes near the silence threshold: its outputs on
// both paths keep the exact bits they had before the threshold applied to
// the relative path (FNV-1a of all ten taps of 4800 samples). The input's
// sines are the correctly rounded ones, so the bits are the same on every
// processor.
TEST(Ladder, SineOutputBitsArePinned) {
  std::uint64_t h64 = 0xcbf29ce484222325ull, h32 = h64;
  // Two filters keep the 64-bit and 32-bit paths from sharing state, so each hash depends on its
  // own path.
  LadderFilter f = ladder_new(48000.0f);
  ladder_f64(f, params64(1000.0, 0.5, 1.0));
  LadderFilter g = ladder_new(48000.0f);
  ladder_f32(g, {1000.0f, 0.5f, 0.0f, 1.0f, 0.0f});
  for (int n = 0; n < 4800; ++n) {
    const double x = 0.8 * test_support::nearest_sin(2.0 * std::numbers::pi * 440.0 * n / 48000.0);
    const LadderOutput o = ladder_stages_f64(f, x);
    // The order is part of the pinned value: lowpass taps, highpass taps, then bp2 and bp4. The
    // float taps widen to double without rounding, so one hash function serves both paths.
    for (double v : o.lp) h64 = mix_bits(h64, v);
    for (double v : o.hp) h64 = mix_bits(h64, v);
    h64 = mix_bits(mix_bits(h64, o.bp2), o.bp4);
    const LadderOutput32 p = ladder_stages_f32(g, static_cast<float>(x));
    for (float v : p.lp) h32 = mix_bits(h32, v);
    for (float v : p.hp) h32 = mix_bits(h32, v);
    h32 = mix_bits(mix_bits(h32, p.bp2), p.bp4);
  }
  EXPECT_EQ(h64, 0x5b528e002eecf2f6ull);
  EXPECT_EQ(h32, 0x3bc88c15e060a53full);
}

TEST(Ladder, CountersSaturate) {
  LadderFilter f = ladder_new(48000.0f);
  // HugeInputsStayInRange shows that a linear ladder with this resonance and drive does clamp.
  // With the counter already at its maximum, one wrapping increment would leave a small number.
  ladder_f64(f, params64(3000.0, 1.25, 0.0, 36.0));
  f.clamp_count = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < 4000; ++i) ladder_stages_f64(f, 1e6);
  EXPECT_EQ(f.clamp_count, std::numeric_limits<std::uint64_t>::max());
}

TEST(Ladder, RetuningAllocatesNothing) {
  LadderFilter f = ladder_new(48000.0f);
  const test_support::AllocationCounter allocations;
  for (int i = 0; i < 64; ++i) {
    // Alternating the two setters switches the variant's alternative, so storing either parameter
    // type is covered along with the recomputed tangent.
    ladder_f32(f, {500.0f + i, 0.5f, 3.0f, 1.0f, 0.5f});
    ladder_f64(f, params64(700.0 + i, 0.3, 0.5, 1.0, 0.2));
    ladder_stages_f32(f, 0.25f);
  }
  EXPECT_EQ(allocations.count(), 0u);
}

TEST(LadderResponse, SlopeBlendsNeighbouringTaps) {
  // Row 0 is all zeros, so reading the wrong row would show at once.
  const std::array<double, 4> rows[] = {{0.0, 0.0, 0.0, 0.0}, {1.0, 2.0, 4.0, 8.0}};
  struct Case {
    double slope, value, lower;
  };
  // Taps are 6 dB per octave apart and the blend is linear: 15 lies halfway between 12 and 18,
  // giving 2 + 0.5 · (4 - 2) = 3, with 2 as the lower tap. Slopes outside 6 to 24 are clamped, and
  // NaN acts as 24.
  const Case cases[] = {{6.0, 1.0, 1.0},  {12.0, 2.0, 2.0}, {18.0, 4.0, 4.0}, {24.0, 8.0, 8.0},
                        {15.0, 3.0, 2.0}, {3.0, 1.0, 1.0},  {kNaN, 8.0, 8.0}, {30.0, 8.0, 8.0},
                        {21.0, 6.0, 4.0}, {7.5, 1.25, 1.0}};
  for (const Case& c : cases) {
    const auto r = ladder_response::tap_gain_f64(rows, 1, c.slope);
    EXPECT_EQ(r.value, c.value) << c.slope;
    EXPECT_EQ(r.lower, c.lower) << c.slope;
  }
  const std::array<float, 4> frow[] = {{1.0f, 2.0f, 4.0f, 8.0f}};
  EXPECT_EQ(ladder_response::tap_gain_f32(frow, 0, 15.0f).value, 3.0f);
}

}  // namespace
}  // namespace filter
