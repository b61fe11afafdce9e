/*
 * Checks how the filter sections derive their coefficients from rate, cutoff and damping, and how
 * their states evolve sample by sample, in float and in double. The coefficient tests build a
 * section, retune it in place and compare its fields exactly, so an expected value must be
 * computed in the same type and the same order of operations as the section's own. The recurrence
 * tests feed a sine or silence through svf_process and judge the measured gains by tolerance, but
 * the decayed states by exact zero.
 */
#include "filter/svf.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "test_support/alloc_counter.hpp"

namespace filter {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Works from the stored g and k rather than from the cutoff, so it also holds for a section whose
// g was set by hand. The products are chained as g * a1 and then g * a2, because g * g * a1 could
// round differently and fail the exact comparison.
template <class S>
void expect_mixing_invariants(const S& s) {
  using T = decltype(s.g);
  EXPECT_EQ(s.a1, T(1) / (T(1) + s.g * (s.g + s.k)));
  EXPECT_EQ(s.a2, s.g * s.a1);
  EXPECT_EQ(s.a3, s.g * s.a2);
}

TEST(SvfCoefficients, NewSectionsAtTheirDefaults) {
  const SvfSection s = one_pole_prewarp(48000.0f);
  EXPECT_EQ(s.sample_rate, 48000.0f);
  EXPECT_EQ(s.cutoff, 1000.0f);
  EXPECT_EQ(s.k, 2.0f);
  const float g = std::tan(std::numbers::pi_v<float> * 1000.0f / 48000.0f);
  // Comparing bits is stricter than comparing values: it would also tell +0 from -0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s.g), std::bit_cast<std::uint32_t>(g));
  EXPECT_EQ(s.state1, 0.0f);
  EXPECT_EQ(s.state2, 0.0f);
  expect_mixing_invariants(s);

  // The double section starts at k = 1, the float one at k = 2. With k = 1/Q these are Q 1 and Q
  // 0.5.
  const SvfSection64 t = tpt_f64_rate(48000.0f);
  EXPECT_EQ(t.cutoff, 1000.0);
  EXPECT_EQ(t.k, 1.0);
  EXPECT_EQ(t.g, std::tan(std::numbers::pi * 1000.0 / 48000.0));
  expect_mixing_invariants(t);
  EXPECT_EQ(svf_init(48000.0f).g, s.g);
}

TEST(SvfCoefficients, RatesAreAtLeast8000WithNoUpperLimit) {
  struct Case {
    float rate;
    float expected;
    float cutoff;
  };
  // A finite rate that is too low is raised to 8000, while NaN and minus infinity fall back to
  // 48000. Minus infinity is the telling case, since a plain clamp would turn it into 8000.
  const Case cases[] = {{4000.0f, 8000.0f, 1000.0f},
                        {2'000'000.0f, 2'000'000.0f, 1000.0f},
                        {kNaNf, 48000.0f, 1000.0f},
                        {-std::numeric_limits<float>::infinity(), 48000.0f, 1000.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(one_pole_prewarp(c.rate).sample_rate, c.expected) << c.rate;
    EXPECT_EQ(tpt_f64_rate(c.rate).sample_rate, static_cast<double>(c.expected)) << c.rate;
    EXPECT_EQ(one_pole_prewarp(c.rate).cutoff, c.cutoff);
  }
}

TEST(SvfCoefficients, RetuneClampsCutoffAndQ) {
  struct Case {
    float cutoff, q;
    float want_cutoff, want_k;
    double want_k64;
  };
  // At 48000 the cutoff ends at 20 and at 21600, which is 0.45 of the rate, and NaN gives 1000.
  // Damping is 1/Q: Q 100 is held at 32 and gives 1/32, Q 0 gives 4 as Q 0.25 would, and a NaN Q
  // counts as 1.
  const Case cases[] = {{5.0f, 1.0f, 20.0f, 1.0f, 1.0},
                        {30000.0f, 1.0f, 21600.0f, 1.0f, 1.0},
                        {kNaNf, 1.0f, 1000.0f, 1.0f, 1.0},
                        {500.0f, 100.0f, 500.0f, 1.0f / 32.0f, 1.0 / 32.0},
                        {500.0f, 0.0f, 500.0f, 4.0f, 4.0},
                        {500.0f, kNaNf, 500.0f, 1.0f, 1.0}};
  for (const Case& c : cases) {
    SvfSection s = one_pole_prewarp(48000.0f);
    svf_prewarp_checked(s, c.cutoff, c.q);
    EXPECT_EQ(s.cutoff, c.want_cutoff) << c.cutoff;
    EXPECT_EQ(s.k, c.want_k) << c.q;
    EXPECT_EQ(s.g, std::tan(std::numbers::pi_v<float> * c.want_cutoff / 48000.0f));
    expect_mixing_invariants(s);

    SvfSection64 t = tpt_f64_rate(48000.0f);
    svf_f64(t, c.cutoff, c.q);
    EXPECT_EQ(t.cutoff, static_cast<double>(c.want_cutoff));
    EXPECT_EQ(t.k, c.want_k64);
    EXPECT_EQ(t.g, std::tan(std::numbers::pi * t.cutoff / 48000.0));
    expect_mixing_invariants(t);
  }
}

TEST(SvfCoefficients, ResonanceLaw) {
  struct Case {
    float resonance, k;
  };
  // The law is k = 2 - 1.9 * resonance with the resonance held in 0 to 1, so 7 acts as 1, and -1
  // and NaN act as 0. The expected values stay written as float expressions because 2.0f - 1.9f is
  // not the same float as 0.1f.
  const Case cases[] = {{0.0f, 2.0f}, {1.0f, 2.0f - 1.9f}, {0.5f, 2.0f - 1.9f * 0.5f},
                        {7.0f, 2.0f - 1.9f}, {-1.0f, 2.0f}, {kNaNf, 2.0f}};
  for (const Case& c : cases) {
    SvfSection s = one_pole_prewarp(48000.0f);
    s.k = 9.0f;  // force a recompute even for k = 2
    svf_prewarp(s, 1000.0f, c.resonance);
    EXPECT_EQ(s.k, c.k) << c.resonance;
    expect_mixing_invariants(s);
  }
}

TEST(SvfCoefficients, TangentOnlyOnACutoffChangeAndStatesUntouched) {
  SvfSection s = one_pole_prewarp(48000.0f);
  s.state1 = 0.5f;
  s.state2 = -0.25f;
  s.g = 0.125f;  // a marker: a recomputed tangent would overwrite it
  // The cutoff equals the stored 1000, so only the damping changes: k becomes 1/3 and the mixing
  // coefficients are rebuilt from the marker g.
  svf_prewarp_checked(s, 1000.0f, 3.0f);
  EXPECT_EQ(s.g, 0.125f);
  EXPECT_EQ(s.k, 1.0f / 3.0f);
  expect_mixing_invariants(s);
  const SvfSection before = s;
  svf_prewarp_checked(s, 1000.0f, 3.0f);  // nothing changed
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s.a1), std::bit_cast<std::uint32_t>(before.a1));
  // A new cutoff must replace the marker, while both states keep their values so that a retune
  // does not interrupt the sound.
  svf_prewarp_checked(s, 1200.0f, 3.0f);
  EXPECT_EQ(s.g, std::tan(std::numbers::pi_v<float> * 1200.0f / 48000.0f));
  EXPECT_EQ(s.state1, 0.5f);
  EXPECT_EQ(s.state2, -0.25f);

  SvfSection64 t = tpt_f64_rate(44100.0f);
  t.g = 0.125;
  tpt_f64(t, 1000.0, 2.0);
  EXPECT_EQ(t.g, 0.125);
  EXPECT_EQ(t.k, 0.5);
}

TEST(SvfCoefficients, ShelfGainAndDamping) {
  SvfSection64 s = tpt_f64_rate(48000.0f);
  // The shelf uses a = 10^(dB/40). For +48 dB that is 10^1.2, about 15.85, so the returned scale a
  // * a - 1 is about 250.2 and k = 1/(Q * a). The exponent is written as 48.0 * 0.025 to round as
  // the filter's does; the literal 1.2 is compared only by tolerance.
  const double a = std::pow(10.0, 48.0 * 0.025);
  EXPECT_NEAR(a, std::pow(10.0, 1.2), 1e-12);
  EXPECT_EQ(shelf_f64(s, 1000.0, 1.0, 48.0), a * a - 1.0);
  EXPECT_EQ(s.k, 1.0 / a);
  // Unchanged values still report the scale.
  EXPECT_EQ(shelf_f64(s, 1000.0, 1.0, 48.0), a * a - 1.0);
  EXPECT_EQ(shelf_f64(s, 1000.0, 1.0, 100.0), a * a - 1.0);  // clamped to +48

  // A NaN gain counts as 0 dB: a is 1, the scale is 0 and k is 1/Q.
  EXPECT_EQ(shelf_f64(s, 1000.0, 1.0, std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_EQ(s.k, 1.0);
  const double a6 = std::pow(10.0, 6.0 * 0.025);
  // A NaN Q counts as 1, which leaves k = 1/a6, about 0.708.
  shelf_f64(s, 1000.0, std::numeric_limits<double>::quiet_NaN(), 6.0);
  EXPECT_EQ(s.k, 1.0 / (1.0 * a6));
}

// Steady-state gains of the three outputs at `frequency`.
template <class S, class T>
SvfOutput<double> measured_gains(S s, double frequency) {
  // The section arrives by value, so the caller's states stay as they were and each measurement
  // starts from them.
  const double rate = s.sample_rate;
  const int n = static_cast<int>(rate) * 2;
  // The first second only lets the transient die away. At 48000 the sums cover samples 48000 to
  // 95999, a whole number of cycles for an integer frequency, so the sine and cosine parts do not
  // leak into each other.
  const int from = n - static_cast<int>(rate);
  double acc[3][2] = {};
  for (int i = 0; i < n; ++i) {
    const double w = 2.0 * std::numbers::pi * frequency * i / rate;
    const SvfOutput<T> y = svf_process(s, static_cast<T>(std::sin(w)));
    if (i < from) continue;
    const double v[3] = {y.low, y.band, y.high};
    for (int j = 0; j < 3; ++j) {
      acc[j][0] += v[j] * std::sin(w);
      acc[j][1] += v[j] * std::cos(w);
    }
  }
  // A sine of amplitude A correlated with itself sums to A * N / 2, hence the factor 2 / N. Taking
  // hypot of both sums makes the result independent of the phase shift.
  const double scale = 2.0 / (n - from);
  return {scale * std::hypot(acc[0][0], acc[0][1]), scale * std::hypot(acc[1][0], acc[1][1]),
          scale * std::hypot(acc[2][0], acc[2][1])};
}

TEST(SvfRecurrence, OutputsAtTheCutoffHaveGainQ) {
  // The tolerances scale with q, so they are relative errors; the float section is allowed a
  // thousand times more than the double one.
  for (double q : {0.5, 2.0, 8.0}) {
    SvfSection64 t = tpt_f64_rate(48000.0f);
    tpt_f64(t, 1000.0, q);
    const SvfOutput<double> g64 = measured_gains<SvfSection64, double>(t, 1000.0);
    EXPECT_NEAR(g64.low, q, 1e-6 * q);
    EXPECT_NEAR(g64.band, q, 1e-6 * q);
    EXPECT_NEAR(g64.high, q, 1e-6 * q);

    SvfSection s = one_pole_prewarp(48000.0f);
    svf_prewarp_checked(s, 1000.0f, static_cast<float>(q));
    const SvfOutput<double> g32 = measured_gains<SvfSection, float>(s, 1000.0);
    EXPECT_NEAR(g32.low, q, 1e-3 * q);
    EXPECT_NEAR(g32.band, q, 1e-3 * q);
  }
  // Far below the cutoff only the low output passes; far above only the high.
  SvfSection64 t = tpt_f64_rate(48000.0f);
  // This section keeps its default cutoff of 1000 and k = 1. At 10 Hz, a hundredth of the cutoff,
  // a second-order high output is about 0.0001, well under the bound.
  const SvfOutput<double> low = measured_gains<SvfSection64, double>(t, 10.0);
  EXPECT_NEAR(low.low, 1.0, 1e-3);
  EXPECT_LT(low.high, 1e-3);
  const SvfOutput<double> high = measured_gains<SvfSection64, double>(t, 20000.0);
  EXPECT_NEAR(high.high, 1.0, 1e-2);
  EXPECT_LT(high.low, 1e-2);
}

TEST(SvfRecurrence, DecayEndsInExactZeroStates) {
  SvfSection s = one_pole_prewarp(48000.0f);
  SvfSection64 t = tpt_f64_rate(48000.0f);
  svf_process(s, 1.0f);
  svf_process(t, 1.0);
  // Created after the setup and the impulse, so only the loop of silent samples falls within its
  // lifetime.
  const test_support::AllocationCounter allocations;
  // At 48000 this is a little over four seconds of silence. The states must reach zero itself,
  // since a decay that lingers in subnormal values can slow down many processors.
  for (int i = 0; i < 200000; ++i) {
    svf_process(s, 0.0f);
    svf_process(t, 0.0);
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(s.state1, 0.0f);
  EXPECT_EQ(s.state2, 0.0f);
  EXPECT_EQ(t.state1, 0.0);
  EXPECT_EQ(t.state2, 0.0);
}

TEST(SvfCoefficients, RetuningAllocatesNothing) {
  SvfSection s = one_pole_prewarp(48000.0f);
  SvfSection64 t = tpt_f64_rate(48000.0f);
  const test_support::AllocationCounter allocations;
  // The cutoff moves by 1 Hz on each pass and the damping differs between successive calls on a
  // section, so no call can skip its work as unchanged.
  for (int i = 0; i < 100; ++i) {
    svf_prewarp(s, 100.0f + i, 0.5f);
    svf_prewarp_checked(s, 100.0f + i, 2.0f);
    tpt_f64(t, 100.0 + i, 2.0);
    shelf_f64(t, 100.0 + i, 2.0, 3.0);
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace filter
