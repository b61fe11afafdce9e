/*
 * Checks the transient shaper, which compares a fast and a slow follower of the input level and
 * turns their difference into gain. A settled tone should show no shaping and a sudden step should
 * show nearly all of it. Most of the checks call TransientShaper directly with a parameter array,
 * and the mix test goes through the node fixture. The last test looks at coefficients and follower
 * states around a parameter change and a reset.
 */
#include "fx/dynamics/transient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "../graph/node_fixture.hpp"
#include "../graph/signal.hpp"
#include "rates.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::kRateF;
const EffectNodeKind kTransientKind = EffectNodeKind::of(EffectKind::transient_shaper);

// The array is positional, so swapped arguments would compile unnoticed. The fifth entry is fixed
// at 1.0 for these tests.
std::array<double, 8> values(double attack_db, double sustain_db, double fast_ms, double slow_ms, double low_cut,
                             double gain, double mix) {
  return {attack_db, sustain_db, fast_ms, slow_ms, 1.0, low_cut, gain, mix};
}

// Both followers reach the same level on a steady tone, so the strong attack and sustain settings
// of +12 and -12 dB must have almost no effect. The first 1.9 s are left for settling, and the
// last 0.1 s holds 500 whole cycles.
TEST(TransientShaper, SettledSineGetsOnlyTheOutputGain) {
  TransientShaper shaper(kRateF, values(12.0, -12.0, 15.0, 20.0, 0.0, -6.0, 1.0));
  std::vector<float> in, out;
  for (std::size_t n = 0; n < 96000; ++n) {
    const float x = 0.5f * testing::sine(5000.0, kRateF, n);
    const StereoFrame y = shaper.process(x, x);
    if (n >= 91200) {
      in.push_back(x);
      out.push_back(y.right);
    }
  }
  const double gain = testing::amplitude_at(out, 5000.0, kRateF) / testing::amplitude_at(in, 5000.0, kRateF);
  EXPECT_NEAR(testing::db(gain), -6.0, 0.1);
}

TEST(TransientShaper, StepOnsetIsLiftedByAtMostTheAttackGain) {
  TransientShaper shaper(kRateF, values(6.0, 0.0, 1.8, 45.0, 0.0, 0.0, 1.0));
  float most = 0.0f;
  for (int n = 0; n < 4800; ++n) {
    const float x = n < 100 ? 0.0f : 0.5f;
    const StereoFrame y = shaper.process(x, x);
    // The 100 leading zeros let the step start from empty followers, and they are skipped because
    // the ratio would divide by zero. The 1.8 ms follower outruns the 45 ms one, so the lift comes
    // close to 6 dB, a factor of about 1.995. The upper bound allows a few rounding errors, and
    // the lower bound of 5.5 dB rules out a shaper that does nothing.
    if (x != 0.0f) most = std::fmax(most, y.left / x);
  }
  EXPECT_LE(most, static_cast<float>(std::pow(10.0, 0.3)) * 1.000001f);
  EXPECT_GT(testing::db(most), 5.5);
}

TEST(TransientShaper, MixZeroReturnsTheInputWithoutTheOutputGain) {
  testing::Node node(kTransientKind, {{K::mix, 0.0}, {K::gain_db, 9.0}, {K::attack_gain_db, 18.0}}, kRateF);
  for (std::size_t n = 0; n < 2000; ++n) {
    // Loud bursts of 20 samples in every 300 keep triggering the attack, so gain that got into the
    // dry path would be seen.
    const float x = (n % 300 < 20 ? 0.9f : 0.1f) * testing::sine(700.0, kRateF, n);
    ASSERT_EQ(node.tick(x, -x), (StereoFrame{x, -x})) << n;
  }
  EXPECT_TRUE(node.processor.is_silent(node.slots));
}

TEST(TransientShaper, LowCutAndCoefficientsChangeOnlyWithTheirParameters) {
  TransientShaper shaper(kRateF, values(4.0, 0.0, 1.8, 45.0, 0.0, 0.0, 1.0));
  EXPECT_EQ(shaper.low_cut_coefficient(), 0.0f);
  for (int n = 0; n < 100; ++n) shaper.process(0.5f, 0.5f);
  // A low-cut coefficient of zero means its state never moves, so it stays at exact zero even
  // under a constant input.
  EXPECT_EQ(shaper.channel(0).low_cut, 0.0f);
  const float slow = shaper.slow_coefficient();
  const float gain = shaper.output_gain();
  // Fast time and low cut are the two values that differ from the first set. Their new
  // coefficients are about 0.00692 for 3 ms and 0.0258 for 200 Hz, while the slow coefficient and
  // the output gain must keep their exact values.
  shaper.set_parameters(values(4.0, 0.0, 3.0, 45.0, 200.0, 0.0, 1.0));
  EXPECT_FLOAT_EQ(shaper.fast_coefficient(), static_cast<float>(1.0 - std::exp(-1000.0 / (3.0 * kRateF))));
  EXPECT_FLOAT_EQ(shaper.low_cut_coefficient(), static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 200.0 / kRateF)));
  EXPECT_EQ(shaper.slow_coefficient(), slow);
  EXPECT_EQ(shaper.output_gain(), gain);
  // A steady DC level is removed from the detector by the low cut, so the
  // followers fall back and the slow one dominates: sustain weighting.
  for (int n = 0; n < 48000; ++n) shaper.process(0.5f, 0.5f);
  EXPECT_LT(shaper.channel(0).fast, 1e-3f);
  shaper.reset();
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(shaper.channel(c).low_cut, 0.0f);
    EXPECT_EQ(shaper.channel(c).fast, 0.0f);
    EXPECT_EQ(shaper.channel(c).slow, 0.0f);
  }
}

} // namespace
} // namespace fx
