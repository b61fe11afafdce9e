/*
 * Tests the de-esser from the outside, as gain on steady sines in and out of its band, and from
 * the inside, through its gain computer, detectors and floor. Parameters reach the node through
 * testing::Node, and the inner node is read through studio()->de_esser(). The split setting
 * decides how a result can be read: at 1 the reduction is confined to the band, and at 0 it scales
 * the whole signal, so that output divided by input is the gain itself. The later tests cover
 * exact pass-through, the stereo link and the way to silence.
 */
#include "fx/dynamics/sibilance.hpp"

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
const EffectNodeKind kDeEsserKind = EffectNodeKind::of(EffectKind::de_esser);

using testing::amplitude_at;
using testing::db;
using testing::sine;

// Runs a stereo sine through the node and returns the output gain in dB of
// the last 0.1 s after one second of settling.
double gain_db(std::map<K, double> values, double frequency, double amplitude) {
  testing::Node node(kDeEsserKind, std::move(values), kRateF);
  std::vector<float> in, out;
  for (std::size_t n = 0; n < 52800; ++n) {
    const float x = static_cast<float>(amplitude) * sine(frequency, kRateF, n);
    const StereoFrame y = node.tick(x, x);
    if (n >= 48000) {
      in.push_back(x);
      out.push_back(y.left);
    }
  }
  return db(amplitude_at(out, frequency, kRateF) / amplitude_at(in, frequency, kRateF));
}

// The threshold of -90 dB lies so far under the signal that the reduction reaches its 10 dB
// maximum. At 7000 Hz the full cut must show, while 300 Hz lies outside the band and must pass
// even though the setting is the same.
TEST(DeEsser, SibilantSineIsCutByTheMaximumAndOutOfBandPasses) {
  const std::map<K, double> settings{{K::split_mix, 1.0}, {K::threshold_db, -90.0}, {K::range_db, 10.0}};
  EXPECT_NEAR(gain_db(settings, 7000.0, 0.5), -10.0, 0.1);
  EXPECT_NEAR(gain_db(settings, 300.0, 0.5), 0.0, 0.2);
}

TEST(DeEsser, FloorStopsTheGainAtTheMaximumReduction) {
  // A 0.5 sine in the band has an RMS of −9.03 dBFS; 12 dB over the
  // threshold at ratio 5 and knee 6 the computer asks −9.6 dB.
  const double threshold = db(0.5 / std::sqrt(2.0)) - 12.0;
  // The threshold comes to about -21.03 dB, and 12 dB over it times 1 - 1/5 gives 9.6 dB of
  // requested cut. With the range at 6 dB the applied gain must stop at 10^(-0.3), about 0.501.
  // The computer still reports -9.6 dB, because the floor acts on the gain after it.
  testing::Node node(kDeEsserKind,
                     {{K::split_mix, 0.0}, {K::threshold_db, threshold}, {K::range_db, 6.0}, {K::knee_db, 6.0},
                      {K::ratio, 5.0}, {K::detector_ms, 40.0}},
                     kRateF);
  float ratio_min = 1.0f;
  for (std::size_t n = 0; n < 48000; ++n) {
    const float x = 0.5f * sine(7000.0, kRateF, n);
    const StereoFrame y = node.tick(x, x);
    // Samples near a zero crossing are skipped, since dividing by a tiny input would magnify
    // rounding errors and could give a false minimum.
    if (std::fabs(x) > 0.1f) ratio_min = std::fmin(ratio_min, y.left / x);
  }
  const DeEsserNode* d = node.processor.studio()->de_esser();
  EXPECT_NEAR(d->computer(0).gain_db(), -9.6, 0.15);
  EXPECT_FLOAT_EQ(d->floor_gain(), static_cast<float>(std::pow(10.0, -0.3)));
  EXPECT_NEAR(ratio_min, std::pow(10.0, -0.3), 1e-5);
}

TEST(DeEsser, NoReductionNoMixOrNoSignalInTheBandLeavesTheInput) {
  struct Case {
    std::map<K, double> values;
  };
  // Each case removes the reduction in its own way: a zero range, a dry mix, or a ratio of 1 whose
  // slope is zero. The threshold is far below the signal in all three, so the detector is active
  // and the output must still equal the input exactly.
  const Case cases[] = {
      {{{K::range_db, 0.0}, {K::threshold_db, -90.0}, {K::split_mix, 0.3}}},
      {{{K::mix, 0.0}, {K::threshold_db, -90.0}}},
      {{{K::ratio, 1.0}, {K::threshold_db, -90.0}, {K::split_mix, 0.0}}},
  };
  for (const Case& c : cases) {
    testing::Node node(kDeEsserKind, c.values, kRateF);
    for (std::size_t n = 0; n < 4800; ++n) {
      const float x = 0.7f * sine(7000.0, kRateF, n) + 0.2f * sine(440.0, kRateF, n);
      const StereoFrame y = node.tick(x, -x);
      ASSERT_EQ(y.left, x) << n;
      ASSERT_EQ(y.right, -x);
    }
  }
}

TEST(DeEsser, ListenPlaysTheBandAndLinkReducesBothChannelsAlike) {
  testing::Node listen(kDeEsserKind, {{K::listen_key, 1.0}}, kRateF);
  filter::TptSection band = filter::tpt_f64_rate(kRateF);
  // The values 7000 Hz and 1.8 must match the node's default band. A 6000 Hz input sits on the
  // flank of the band, where an error in frequency or Q changes the result.
  filter::tpt_f64(band, 7000.0, 1.8);
  for (std::size_t n = 0; n < 2000; ++n) {
    const float x = 0.5f * sine(6000.0, kRateF, n);
    const double bp = band.a1 * band.state1 + band.a2 * (x - band.state2);
    const double lp = band.state2 + band.a2 * band.state1 + band.a3 * (x - band.state2);
    band.state1 = 2.0 * bp - band.state1;
    band.state2 = 2.0 * lp - band.state2;
    ASSERT_FLOAT_EQ(listen.tick(x, x).left, static_cast<float>(band.k * bp)) << n;
  }

  // The right channel is 20 dB below the left, yet both exceed the -40 dB threshold, with RMS
  // levels near -9 and -29 dB. Unlinked detectors would ask for different cuts, so equal ratios
  // show that the reduction is shared.
  testing::Node linked(kDeEsserKind, {{K::split_mix, 0.0}, {K::threshold_db, -40.0}}, kRateF);
  StereoFrame y{};
  float l = 0.0f, r = 0.0f;
  for (std::size_t n = 0; n < 24000; ++n) {
    l = 0.5f * sine(7000.0, kRateF, n);
    r = 0.05f * sine(7000.0, kRateF, n);
    y = linked.tick(l, r);
  }
  // Guards the divisions below. The last frame has n = 23999, where the 7000 Hz sine is about
  // -0.79, so l is near -0.4, well away from a zero crossing.
  ASSERT_GT(std::fabs(l), 0.1f);
  EXPECT_FLOAT_EQ(y.left / l, y.right / r);
  EXPECT_LT(y.left / l, 0.9f);
}

TEST(DeEsser, ResetClearsDetectorsAndSilenceIsExact) {
  testing::Node node(kDeEsserKind, {{K::threshold_db, -60.0}}, kRateF);
  for (std::size_t n = 0; n < 4800; ++n) node.tick(0.5f * sine(7000.0, kRateF, n), 0.3f * sine(5000.0, kRateF, n));
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.processor.reset();
  const DeEsserNode* d = node.processor.studio()->de_esser();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  EXPECT_EQ(d->mean_square(0), 0.0f);
  EXPECT_EQ(d->computer(1).gain_db(), 0.0f);
  // Plays a new signal after the reset so that silence is now reached by decay alone. The loop
  // gives up after about 21 s of audio.
  for (std::size_t n = 0; n < 4800; ++n) node.tick(0.5f * sine(7000.0, kRateF, n), 0.0f);
  int n = 0;
  for (; n < 1'000'000 && !node.processor.is_silent(node.slots); ++n) node.tick(0.0f, 0.0f);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  for (int k = 0; k < 100; ++k) ASSERT_EQ(node.tick(0.0f, 0.0f), (StereoFrame{}));
}

} // namespace
} // namespace fx
