/*
 * Checks a 64-tap filter kernel that delays a signal by 31 samples plus a fraction strictly
 * between 0 and 1. The tests look at the taps directly and through their frequency response: unit
 * sum, mirror symmetry at one half, group delay and gain in the passband. A fraction outside the
 * open interval must raise an invariant failure, and building a kernel must not allocate.
 */
#include "dsp/delay/fractional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "test_support/alloc_counter.hpp"

namespace dsp::delay {
namespace {

// The tap sum is the gain at zero frequency.
double tap_sum(const std::array<float, kFractionalTaps>& k) {
  double s = 0.0;
  for (float t : k) s += t;
  return s;
}

// Group delay −dφ/dω of the kernel at ω, from Σ n·h[n]·e^(−jωn) / H(ω).
double group_delay(const std::array<float, kFractionalTaps>& k, double w) {
  // Differentiating H brings down a factor -jn, so the negative phase slope is the real part of nh
  // / h. This needs H(ω) to be nonzero, which holds in the passband where it is called.
  std::complex<double> h = 0.0, nh = 0.0;
  for (int n = 0; n < kFractionalTaps; ++n) {
    const std::complex<double> e = std::polar(1.0, -w * n);
    h += static_cast<double>(k[n]) * e;
    nh += static_cast<double>(n) * k[n] * e;
  }
  return (nh / h).real();
}

TEST(FractionalKernel, HalfSampleIsSymmetric) {
  const auto k = fractional_kernel(0.5f);
  // A delay of 31.5 lies midway between taps 31 and 32, so tap j must equal tap 63 - j exactly.
  for (int j = 0; j < kFractionalTaps; ++j) EXPECT_EQ(k[j], k[63 - j]) << j;
  EXPECT_NEAR(tap_sum(k), 1.0, 1e-6);
  // An ideal sinc half a sample from its centre is 2/π, about 0.637.
  EXPECT_GT(k[31], 0.6f);
}

TEST(FractionalKernel, DelayIs31PlusTheFraction) {
  for (float f : {0.1f, 0.25f, 0.5f, 0.75f, 0.9f}) {
    const auto k = fractional_kernel(f);
    EXPECT_NEAR(tap_sum(k), 1.0, 1e-6);
    // These are fractions of π, so the delay is checked up to 0.8 of Nyquist.
    for (double w : {0.01, 0.1, 0.5, 0.8}) {
      EXPECT_NEAR(group_delay(k, w * std::numbers::pi), 31.0 + f, 1e-3) << f << " at " << w;
    }
    // Flat passband: a unit gain well below Nyquist.
    std::complex<double> h = 0.0;
    for (int n = 0; n < kFractionalTaps; ++n) h += static_cast<double>(k[n]) * std::polar(1.0, -0.5 * n);
    EXPECT_NEAR(std::abs(h), 1.0, 1e-3);
  }
}

TEST(FractionalKernel, TinyFractionIsNearlyAnImpulse) {
  const auto k = fractional_kernel(1e-7f);
  EXPECT_NEAR(k[31], 1.0f, 1e-6f);
  EXPECT_NEAR(tap_sum(k), 1.0, 1e-6);
  for (int j = 0; j < kFractionalTaps; ++j) {
    if (j != 31) {
      EXPECT_LT(std::fabs(k[j]), 1e-6f) << j;
    }
  }
}

TEST(FractionalKernel, FractionOutsideTheOpenIntervalIsABrokenInvariant) {
  // NaN belongs here because both comparisons in the condition are false for it.
  for (float f : {0.0f, 1.0f, -0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
    try {
      fractional_kernel(f);
      // Reached only when the call returns without throwing.
      ADD_FAILURE() << f;
    } catch (const base::InvariantFailure& e) {
      EXPECT_EQ(e.message(), "assertion failed: fraction > 0.0 && fraction < 1.0");
    }
  }
}

TEST(FractionalKernel, AllocatesNothing) {
  const test_support::AllocationCounter allocations;
  const auto k = fractional_kernel(0.3f);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_NE(k[0], 0.0f);
}

}  // namespace
}  // namespace dsp::delay
