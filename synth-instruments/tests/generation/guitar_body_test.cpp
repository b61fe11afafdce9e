/*
 * Checks a guitar body filter whose sections 0 to 2 are the tunable resonances, section 3 the
 * highpass and section 4 the lowpass. The design tests read cutoffs and coefficients from
 * sections(); the measured tests feed process(input, mix) and judge the output by its spectrum,
 * against a hand-run copy of the filters, or after a long silence. Filter states carry over from
 * one process call to the next, so the samples fed beforehand are part of each state comparison.
 */
#include "synth/generation/guitar_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "test_support/alloc_counter.hpp"

namespace {

using synth::GuitarBody;

// |DTFT| of `response` at `frequency`.
double magnitude(const std::vector<float>& response, double frequency, double rate) {
  // One fixed rotation per sample replaces a sine and cosine for every term; doubles keep the
  // error of 16384 repeated multiplications small.
  const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
  std::complex<double> phasor = 1.0;
  std::complex<double> sum = 0.0;
  for (const float sample : response) {
    sum += static_cast<double>(sample) * phasor;
    phasor *= step;
  }
  return std::abs(sum);
}

TEST(GuitarBodyDesign, LowpassFollowsTheRate) {
  struct Case {
    float rate;
    float lowpass;
  };
  // The expected values fit the smaller of 8500 Hz and 0.32 times the rate: 0.32 × 16000 is 5120.
  // A rate of 4000 gives the same cutoff as 8000.
  const Case cases[] = {{48000.0f, 8500.0f}, {16000.0f, 5120.0f}, {8000.0f, 2560.0f}, {4000.0f, 2560.0f}};
  for (const Case& c : cases) {
    const GuitarBody body = GuitarBody::create(c.rate, 1.0f);
    EXPECT_EQ(body.sections()[4].cutoff, c.lowpass) << c.rate;
    EXPECT_EQ(body.sections()[3].cutoff, 48.0f);
    EXPECT_FLOAT_EQ(body.sections()[4].k, 1.0f / 0.7f);
  }
}

TEST(GuitarBodyDesign, SetScaleRetunesOnlyTheResonances) {
  GuitarBody body = GuitarBody::create(48000.0f, 1.0f);
  // The uneven input leaves the states nonzero; with silent sections the state checks below would
  // pass even if retuning cleared them.
  for (int i = 0; i < 100; ++i) body.process(i % 7 == 0 ? 1.0f : -0.25f, 1.0f);
  const auto before = body.sections();
  body.set_scale(1.4f);
  const auto& after = body.sections();
  EXPECT_EQ(after[0].cutoff, 110.0f / 1.4f);
  EXPECT_EQ(after[1].cutoff, 205.0f / 1.4f);
  EXPECT_EQ(after[2].cutoff, 435.0f / 1.4f);
  EXPECT_FLOAT_EQ(after[1].k, 1.0f / 8.5f);
  for (std::size_t i = 0; i < GuitarBody::kSectionCount; ++i) {
    EXPECT_EQ(after[i].state1, before[i].state1);
    EXPECT_EQ(after[i].state2, before[i].state2);
  }
  EXPECT_EQ(after[3].g, before[3].g);
  EXPECT_EQ(after[4].g, before[4].g);
}

TEST(GuitarBodyMeasured, ResonancesOfAScale14Body) {
  constexpr double kRate = 48000.0;
  GuitarBody body = GuitarBody::create(48000.0f, 1.4f);
  std::vector<float> response(16384);
  for (std::size_t i = 0; i < response.size(); ++i) response[i] = body.process(i == 0 ? 1.0f : 0.0f, 1.0f);
  // These are 110, 205 and 435 Hz divided by the scale 1.4.
  for (const double expected : {78.6, 146.4, 310.7}) {
    double best = 0.0;
    double best_frequency = 0.0;
    const double lo = expected * 0.95;
    const double hi = expected * 1.05;
    for (double f = lo; f <= hi; f += 0.1) {
      const double m = magnitude(response, f, kRate);
      if (m > best) {
        best = m;
        best_frequency = f;
      }
    }
    // A maximum at the edge of the ±5 % range could be a mere slope, so the peak must lie at least
    // 0.5 Hz inside.
    EXPECT_GT(best_frequency, lo + 0.5);
    EXPECT_LT(best_frequency, hi - 0.5);
    EXPECT_NEAR(best_frequency, expected, expected * 0.01);
  }
}

TEST(GuitarBodyMeasured, MixZeroIsTheBandLimitedDryPath) {
  GuitarBody body = GuitarBody::create(44100.0f, 1.0f);
  // Both sections are copied before the first sample, so they start from the same states as the
  // body's own.
  filter::SvfSection highpass = body.sections()[3];
  filter::SvfSection lowpass = body.sections()[4];
  for (int i = 0; i < 2000; ++i) {
    const float x = std::sin(0.05f * i) + (i % 13 == 0 ? 0.5f : 0.0f);
    // The comparison is exact, so the gain of 0.72, the highpass and the lowpass must run in this
    // order.
    const float expected = filter::svf_tick(lowpass, filter::svf_tick(highpass, x * 0.72f).high).low;
    ASSERT_EQ(body.process(x, 0.0f), expected) << i;
  }
}

TEST(GuitarBodyMeasured, DcDecaysAndSilenceEndsInZeroStates) {
  GuitarBody body = GuitarBody::create(48000.0f, 0.7f);
  float y = 1.0f;
  for (int i = 0; i < 48000; ++i) y = body.process(1.0f, 1.0f);
  EXPECT_LT(std::fabs(y), 1e-6f);
  // Ringing out from a loud input: the states reach exact zeros instead of
  // running on subnormals.
  test_support::AllocationCounter allocations;
  for (int i = 0; i < 4 * 48000; ++i) y = body.process(0.0f, 1.0f);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(y, 0.0f);
  for (const auto& section : body.sections()) {
    EXPECT_EQ(section.state1, 0.0f);
    EXPECT_EQ(section.state2, 0.0f);
  }
}

TEST(GuitarBodyState, ClearZeroesEveryState) {
  GuitarBody body = GuitarBody::create(48000.0f, 1.0f);
  for (int i = 0; i < 64; ++i) body.process(0.3f, 1.0f);
  body.clear();
  const GuitarBody fresh = GuitarBody::create(48000.0f, 1.0f);
  for (std::size_t i = 0; i < GuitarBody::kSectionCount; ++i) {
    EXPECT_EQ(body.sections()[i].state1, 0.0f);
    EXPECT_EQ(body.sections()[i].state2, 0.0f);
    // The coefficient must match an unused body: clear drops the states and keeps the tuning.
    EXPECT_EQ(body.sections()[i].a1, fresh.sections()[i].a1);
  }
}

}  // namespace
