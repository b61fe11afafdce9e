/*
 * Checks the dynamic equalizer from its gain law up to whole-node behaviour. Steady sines are run
 * until the detector settles, and the measured gain is set against values worked out by hand from
 * threshold, ratio, knee and range. Other tests compare the listen output with a band filter
 * written out in the test, read the coefficients of the bells, and follow the state down to exact
 * zeros. Settings left out of a case take their defaults, and several expected numbers depend on
 * those defaults.
 */
#include "fx/dynamics/equalizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../graph/node_fixture.hpp"
#include "../graph/signal.hpp"
#include "rates.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::kRateF;
const EffectNodeKind kEqualizerKind = EffectNodeKind::of(EffectKind::dynamic_equalizer);

// The gain is measured over the final window, while amount is channel 0's detector result at the
// last sample. Both describe the same steady state only once the run has settled.
struct Measured {
  double gain_db;
  float amount;
};

// A sine at `frequency` for 1.1 s; the gain of the last 0.1 s.
Measured run(std::map<K, double> values, double frequency, double amplitude) {
  testing::Node node(kEqualizerKind, std::move(values), kRateF);
  std::vector<float> in, out;
  for (std::size_t n = 0; n < 52800; ++n) {
    const float x = static_cast<float>(amplitude) * testing::sine(frequency, kRateF, n);
    const StereoFrame y = node.tick(x, x);
    if (n >= 48000) {
      in.push_back(x);
      out.push_back(y.left);
    }
  }
  return {testing::db(testing::amplitude_at(out, frequency, kRateF) / testing::amplitude_at(in, frequency, kRateF)),
          node.processor.studio()->dynamic_eq()->amount(0)};
}

TEST(DynamicGain, LimitedToTheRangeWithItsSign) {
  struct Case {
    double amount, range, db;
  };
  // The amount is a magnitude, capped at the size of the range and given the range's sign: 10 with
  // range -6 becomes -6, and 2 becomes -2. A NaN amount yields the full range, so the result stays
  // finite and bounded.
  const Case cases[] = {{10.0, -6.0, -6.0}, {2.0, -6.0, -2.0}, {3.0, 6.0, 3.0},
                        {9.0, 6.0, 6.0},    {5.0, 0.0, 0.0},   {std::nan(""), -6.0, -6.0}};
  for (const Case& c : cases) EXPECT_EQ(dynamic_gain_db(c.amount, c.range), c.db) << c.amount << " " << c.range;
}

TEST(DynamicEqualizerNode, RangeZeroAndStaticZeroIsTheIdentity) {
  // The threshold of -84 dB keeps the detector far over its limit, so a change that got past the
  // zero range would break the exact equality.
  testing::Node node(kEqualizerKind, {{K::range_db, 0.0}, {K::gain_db, 0.0}, {K::threshold_db, -84.0}}, kRateF);
  for (std::size_t n = 0; n < 4800; ++n) {
    const float x = 0.9f * testing::sine(2800.0, kRateF, n) + 0.05f * testing::sine(90.0, kRateF, n);
    ASSERT_EQ(node.tick(x, -x), (StereoFrame{x, -x})) << n;
  }
}

TEST(DynamicEqualizerNode, StaticBellAndDynamicCutOnSteadySines) {
  // Range 0: a static bell at the static gain, whatever the level.
  const Measured fixed = run({{K::range_db, 0.0}, {K::gain_db, 6.0}, {K::threshold_db, -84.0}}, 2800.0, 0.5);
  EXPECT_NEAR(fixed.gain_db, 6.0, 0.02);
  // The band's RMS 10 dB over the threshold: 0.6·10 dB, capped at 6.
  const double over10 = std::sqrt(2.0) * std::pow(10.0, (-24.0 + 10.0) / 20.0);
  // The slope is 1 - 1/2.5 = 0.6, so 10 dB over the threshold asks for 6 dB, just the size of the
  // range. The static +3 dB and the dynamic -6 dB add to -3 dB.
  const Measured cut = run({{K::range_db, -6.0}, {K::ratio, 2.5}, {K::knee_db, 6.0}, {K::gain_db, 3.0}}, 2800.0, over10);
  EXPECT_NEAR(cut.amount, 6.0f, 0.02f);
  EXPECT_NEAR(cut.gain_db, 3.0 - 6.0, 0.05);
  // At the threshold, inside the knee: s·9/12.
  const double at = std::sqrt(2.0) * std::pow(10.0, -24.0 / 20.0);
  // Half the knee, 3 dB, squared and divided by twice the knee gives 9/12. Times 0.6 that is 0.45
  // dB.
  const Measured knee = run({{K::range_db, -6.0}, {K::ratio, 2.5}, {K::knee_db, 6.0}}, 2800.0, at);
  EXPECT_NEAR(knee.amount, 0.6f * 9.0f / 12.0f, 0.02f);
  // Ratio 1 never moves the bell.
  const Measured still = run({{K::range_db, -6.0}, {K::ratio, 1.0}}, 2800.0, over10);
  EXPECT_EQ(still.amount, 0.0f);
  EXPECT_NEAR(still.gain_db, 0.0, 0.02);
}

TEST(DynamicEqualizerNode, ListenPlaysTheSidechainBandAndLinkSharesTheChange) {
  testing::Node node(kEqualizerKind, {{K::listen_key, 1.0}}, kRateF);
  filter::TptSection band = filter::tpt_f64_rate(kRateF);
  filter::tpt_f64(band, 2800.0, 2.0);
  for (std::size_t n = 0; n < 2000; ++n) {
    const float x = 0.5f * testing::sine(1900.0, kRateF, n);
    // Both outputs are computed from the old states before either state is updated; mixing the
    // order would be a different filter. The 1900 Hz tone lies off the 2800 Hz centre, so a wrong
    // frequency or Q would show. Multiplying by k brings the band's peak gain to one.
    const double bp = band.a1 * band.state1 + band.a2 * (x - band.state2);
    const double lp = band.state2 + band.a2 * band.state1 + band.a3 * (x - band.state2);
    band.state1 = 2.0 * bp - band.state1;
    band.state2 = 2.0 * lp - band.state2;
    ASSERT_FLOAT_EQ(node.tick(x, x).left, static_cast<float>(band.k * bp)) << n;
  }

  for (const double link : {0.0, 1.0}) {
    testing::Node eq(kEqualizerKind, {{K::stereo_link, link}}, kRateF);
    for (std::size_t n = 0; n < 24000; ++n) eq.tick(0.5f * testing::sine(2800.0, kRateF, n), 0.0f);
    const DynamicEqualizerNode* d = eq.processor.studio()->dynamic_eq();
    EXPECT_GT(d->amount(0), 5.0f);
    // The right input is silent, so its own amount stays zero even with the link on. The link
    // shares the resulting gain change, seen in the bell coefficients, and not the detector
    // amounts. At 0 dB the bell's k is 1/Q, which is 0.5 for the default Q of 2.
    EXPECT_EQ(d->amount(1), 0.0f);
    // The right bell sits at the static gain only without the link.
    const double k_static = 1.0 / 2.0;
    if (link == 0.0) {
      EXPECT_DOUBLE_EQ(d->bell_section(1).k, k_static);
    } else {
      EXPECT_DOUBLE_EQ(d->bell_section(1).k, d->bell_section(0).k);
    }
  }
}

TEST(DynamicEqualizerNode, SilenceEndsInExactZerosAndResetClears) {
  testing::Node node(kEqualizerKind, {}, kRateF);
  // The right channel gets a constant level instead of a tone, so the decay to silence has to cope
  // with DC as well.
  for (std::size_t n = 0; n < 4800; ++n) node.tick(0.5f * testing::sine(2800.0, kRateF, n), 0.1f);
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  int n = 0;
  for (; n < 2'000'000 && !node.processor.is_silent(node.slots); ++n) node.tick(0.0f, 0.0f);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  for (int k = 0; k < 100; ++k) ASSERT_EQ(node.tick(0.0f, 0.0f), (StereoFrame{}));
  // The node is excited again so that reset has real state to clear, separately from the natural
  // decay tested above.
  for (std::size_t k = 0; k < 4800; ++k) node.tick(0.5f * testing::sine(2800.0, kRateF, k), 0.1f);
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  EXPECT_EQ(node.processor.studio()->dynamic_eq()->amount(0), 0.0f);
}

} // namespace
} // namespace fx
