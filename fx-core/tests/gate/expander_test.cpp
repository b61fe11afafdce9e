/*
 * Checks the expander's signal path and its gate logic. The audio is delayed by the lookahead
 * while the filtered sidechain drives the gates, so the expected outputs are indexed back by the
 * delay in frames. Steady levels are compared with the static curve, and the hold, link and
 * refresh tests read the settings and gates of the node. The final test covers both ways to
 * silence, a reset and a natural drain.
 */
#include "fx/gate/expander.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../graph/node_fixture.hpp"
#include "rates.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::kRateF;

// At 48 kHz the two parts lie near 160 Hz and 5.9 kHz, one on each side of the 300 to 3000 Hz
// sidechain band used below. The sum stays within 0.6.
float expander_program(int n) {
  const float t = static_cast<float>(n);
  return 0.4f * std::sin(0.021f * t) + 0.2f * std::sin(0.77f * t);
}

TEST(ExpanderNode, DryPathIsTheInputDelayedByTheLookahead) {
  struct Case {
    ExpanderLookahead lookahead;
    int frames;
  };
  // The delays of 96, 240 and 480 frames are 2, 5 and 10 ms at 48 kHz. Before the delay line has
  // filled, the output must be exact zero rather than old content.
  for (const Case c : {Case{ExpanderLookahead::off, 0}, Case{ExpanderLookahead::short_, 96},
                       Case{ExpanderLookahead::medium, 240}, Case{ExpanderLookahead::long_, 480}}) {
    testing::Node node(EffectNodeKind::expander(c.lookahead), {{K::mix, 0.0}, {K::listen_key, 0.0}}, kRateF);
    std::vector<float> in;
    for (int n = 0; n < 1200; ++n) {
      in.push_back(expander_program(n));
      const StereoFrame y = node.tick(in.back(), -in.back());
      const float expected = n >= c.frames ? in[static_cast<std::size_t>(n - c.frames)] : 0.0f;
      ASSERT_EQ(y.left, expected) << c.frames << " " << n;
      ASSERT_EQ(y.right, -expected);
    }
  }
}

TEST(ExpanderNode, ListenPlaysTheFilteredSidechainDelayed) {
  testing::Node node(EffectNodeKind::expander(ExpanderLookahead::short_),
                     {{K::listen_key, 1.0}, {K::low_cut_hz, 300.0}, {K::high_cut_hz, 3000.0}}, kRateF);
  CutFilterPair reference(kRateF);
  reference.set_cutoffs(300.0, 3000.0, false);
  std::vector<float> sidechain;
  for (int n = 0; n < 1000; ++n) {
    const float x = expander_program(n);
    // The filter runs before the delay, so each filtered value is stored and looked up 96 frames
    // later. The right input is half the left, and the left output must follow its own channel
    // alone.
    sidechain.push_back(static_cast<float>(reference.process({x, 0.5 * x})[0]));
    const StereoFrame y = node.tick(x, 0.5f * x);
    ASSERT_EQ(y.left, n >= 96 ? sidechain[static_cast<std::size_t>(n - 96)] : 0.0f) << n;
  }
}

// A constant level below the threshold; sidechain filters off, peak detection.
TEST(ExpanderNode, SteadyLevelsSettleOnTheStaticCurve) {
  struct Case {
    double below_db, gain;
  };
  // Ratio 3 adds 2 dB of cut for each dB below the threshold: 10 dB below gives 20 dB, a gain of
  // 0.1. At 20 dB below the curve asks for 40 dB, but the range caps it at 30, a gain of about
  // 0.0316. The negative case lies 5 dB above the threshold and passes unchanged.
  for (const Case c : {Case{10.0, 0.1}, Case{20.0, std::pow(10.0, -1.5)}, Case{-5.0, 1.0}}) {
    testing::Node node(EffectNodeKind::expander(ExpanderLookahead::off),
                       {{K::ratio, 3.0}, {K::knee_db, 0.0}, {K::range_db, 30.0}, {K::low_cut_hz, 0.0},
                        {K::high_cut_hz, 0.0}, {K::rms_blend, 0.0}, {K::attack_ms, 0.0}, {K::hold_ms, 0.0}},
                       kRateF);
    // The -40 here must match the node's default threshold, which the case doesn't set.
    const float x = static_cast<float>(std::pow(10.0, (-40.0 - c.below_db) / 20.0));
    StereoFrame y{};
    for (int n = 0; n < 48000; ++n) y = node.tick(x, x);
    EXPECT_NEAR(y.left / x, c.gain, 1e-5) << c.below_db;
    EXPECT_NEAR(y.right / x, c.gain, 1e-5);
  }
}

TEST(ExpanderNode, HoldIncludesTheLookaheadAndRefreshRecomputesOnlyWhatChanged) {
  const std::vector<double> defaults =
      testing::current_values(testing::make_slots(EffectNodeKind::expander(ExpanderLookahead::short_), {}, kRateF));
  std::array<double, 16> v;
  for (std::size_t i = 0; i < 16; ++i) v[i] = defaults[i];
  v[ExpanderNode::hold] = 0.0;
  ExpanderNode node(kRateF, ExpanderLookahead::short_, v);
  // Even with a hold of 0 ms the gate has to stay open for the 96 lookahead frames. The detector
  // sees a drop that much earlier than the delayed audio, so closing at once would cut the end of
  // the sound.
  EXPECT_EQ(node.settings().hold_samples, 96u);
  const double close = node.settings().close_coefficient;
  const double decay = node.peak_decay_factor();
  v[ExpanderNode::attack] = 0.0;
  v[ExpanderNode::hold] = 10.0;
  v[ExpanderNode::threshold] = -50.0;
  node.refresh(v);
  // An attack of 0 ms means opening in one step, hence a coefficient of exactly 1. A hold of 10 ms
  // gives 480 samples plus the lookahead. Release and peak decay weren't touched, so their
  // coefficients must keep the same bits.
  EXPECT_EQ(node.settings().open_coefficient, 1.0);
  EXPECT_EQ(node.settings().hold_samples, 480u + 96u);
  EXPECT_EQ(node.settings().threshold_db, -50.0);
  EXPECT_EQ(node.settings().close_coefficient, close);
  EXPECT_EQ(node.peak_decay_factor(), decay);
  // A NaN listen value must become 0, or it would spread through the smoother into the output.
  v[ExpanderNode::listen] = std::nan("");
  node.refresh(v);
  EXPECT_EQ(node.listen_smoother().target(), 0.0);
}

TEST(ExpanderNode, HoldDelaysTheClosingByHoldSamples) {
  // Attack and peak decay instant, so the level follows the input exactly.
  std::array<double, 16> v{-40.0, 3.0, 0.0, 30.0, 0.0, 0.0, 1.0, 5.0, 0.0, 0.0, 10.0, 0.0, 0.0, 1.0, 0.0, 1.0};
  ExpanderNode node(kRateF, ExpanderLookahead::off, v);
  ASSERT_EQ(node.settings().hold_samples, 48u);
  // The level of 0.5, about -6 dB, opens the gate above the -40 dB threshold. The drop to 0.001,
  // or -60 dB, then starts the hold.
  for (int n = 0; n < 100; ++n) node.process(0.5f, 0.5f);
  int held = 0;
  for (; held < 200; ++held) {
    node.process(0.001f, 0.001f);
    if (node.gate(2).attenuation_db > 0.0) break;
  }
  // Low samples 0 to 47 are held without attenuation, and sample 48 is the first to be cut.
  EXPECT_EQ(held, 48);
}

TEST(ExpanderNode, LinkChoosesBetweenLinkedAndOwnGates) {
  for (const double link : {0.0, 1.0}) {
    testing::Node node(EffectNodeKind::expander(ExpanderLookahead::off),
                       {{K::stereo_link, link}, {K::low_cut_hz, 0.0}, {K::knee_db, 0.0}, {K::rms_blend, 0.0}}, kRateF);
    StereoFrame y{};
    // The right level is -60 dB, 20 dB under the threshold. Linked, the loud left channel keeps it
    // open; on its own it settles 30 dB down, a gain of about 0.0316.
    for (int n = 0; n < 48000; ++n) y = node.tick(0.5f, 0.001f);
    EXPECT_FLOAT_EQ(y.left, 0.5f);
    if (link == 1.0) {
      EXPECT_FLOAT_EQ(y.right, 0.001f);
    } else {
      EXPECT_NEAR(y.right / 0.001f, std::pow(10.0, -1.5), 1e-4);
    }
  }
}

TEST(ExpanderNode, ResetThenSilenceGivesExactZerosAndSilence) {
  testing::Node node(EffectNodeKind::expander(ExpanderLookahead::medium), {}, kRateF);
  for (int n = 0; n < 3000; ++n) node.tick(expander_program(n), expander_program(n + 7));
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  const ExpanderNode* e = node.processor.studio()->expander();
  EXPECT_EQ(e->gate(0).attenuation_db, 0.0);
  EXPECT_FALSE(e->gate(2).open);
  // The 1000 zero frames exceed the 240-frame lookahead, so a sample left in the delay line by
  // reset would come out and fail here.
  for (int n = 0; n < 1000; ++n) {
    const StereoFrame y = node.tick(0.0f, 0.0f);
    ASSERT_EQ(y.left, 0.0f);
    ASSERT_EQ(y.right, 0.0f);
  }
  // Without a reset the tail drains: the delay empties and the filters settle.
  for (int n = 0; n < 3000; ++n) node.tick(expander_program(n), expander_program(n + 7));
  int n = 0;
  for (; n < 1'000'000 && !node.processor.is_silent(node.slots); ++n) node.tick(0.0f, 0.0f);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  // The delay line must be truly empty when silence is reported, or stopping the processing would
  // strand samples that come out later.
  EXPECT_EQ(e->lookahead().nonzero(), 0u);
}

} // namespace
} // namespace fx
