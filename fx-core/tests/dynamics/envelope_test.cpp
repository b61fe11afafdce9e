/*
 * Exercises the envelope filter at two levels: the free function that maps an envelope level to a
 * cutoff, and the node that follows a signal and steers its filter with it. Some tests drive a
 * testing::Node frame by frame through tick and then read the inner node through
 * studio()->envelope_filter(). Others build EnvelopeFilterNode straight from a parameter array,
 * where update, process_sample and envelope_follow can be called without smoothed slots. The inner
 * state matters as much as the sound: followers, filter sections and cutoffs are read after a run.
 * State carries over from tick to tick, so the order of runs, resets and checks inside a test is
 * significant.
 */
#include "fx/dynamics/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../graph/node_fixture.hpp"
#include "../graph/signal.hpp"
#include "rates.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::kRateF;
const EffectNodeKind kKind = EffectNodeKind::of(EffectKind::envelope_filter);

// With lo 200 and hi 3200 the expected middle is sqrt(200 * 3200) = 800 Hz, the geometric mean, so
// the sweep is even in octaves rather than in hertz. An envelope equal to t must land there
// whatever the contour, and also at direction 0.5. A zero envelope rests at lo for direction 0 and
// at hi for direction 1. With link 0 the linked level is ignored, which the pair of cases with e =
// 0 and linked = t shows.
TEST(EnvelopeCutoff, SweepLawAtItsFixedPoints) {
  const double lo = 200.0, hi = 3200.0, t = 0.1;
  struct Case {
    double e, linked, link, contour, direction, hz;
  };
  const Case cases[] = {
      {t, t, 0.0, 0.0, 0.0, std::sqrt(lo * hi)},
      {t, t, 0.0, 1.0, 0.0, std::sqrt(lo * hi)},
      {0.0, 0.0, 0.0, 0.6, 0.0, lo},
      {0.0, 0.0, 0.0, 0.6, 1.0, hi},
      {0.0, t, 1.0, 0.0, 0.0, std::sqrt(lo * hi)},  // link 1: the louder channel's envelope
      {0.0, t, 0.0, 0.0, 0.0, lo},
      {t, t, 0.0, 0.0, 0.5, std::sqrt(lo * hi)},
  };
  for (const Case& c : cases) {
    // The tolerance is relative, so 800 Hz may be off by 8e-7 Hz and the two ends are judged
    // equally strictly.
    EXPECT_NEAR(envelope_cutoff(c.e, c.linked, c.link, t, c.contour, c.direction, lo, hi), c.hz, 1e-9 * c.hz)
        << c.e << " " << c.link << " " << c.contour << " " << c.direction;
  }
}

// Span 0 pins the filter at the base cutoff; the morph picks the response.
TEST(EnvelopeFilterNode, MorphGivesLowBandAndHighPass) {
  struct Case {
    double morph, frequency, lo_db, hi_db;
  };
  // The first two probes lie three octaves from the 800 Hz cutoff, on the side that the response
  // should reject: 6400 Hz for the low-pass and 100 Hz for the high-pass. A second-order slope of
  // 12 dB per octave gives about 36 dB there, so -30 dB leaves some margin. The band response is
  // probed at its centre, where it must have unity gain.
  const Case cases[] = {
      {-1.0, 6400.0, -200.0, -30.0},
      {1.0, 100.0, -200.0, -30.0},
      {0.0, 800.0, -0.05, 0.05},
  };
  for (const Case& c : cases) {
    testing::Node node(kKind,
                       {{K::envelope_span, 0.0}, {K::frequency, 800.0}, {K::mix, 1.0}, {K::envelope_body_hz, 0.0},
                        {K::gain_db, 0.0}, {K::envelope_morph, c.morph}},
                       kRateF);
    std::vector<float> in, out;
    for (std::size_t n = 0; n < 33600; ++n) {
      const float x = 0.5f * testing::sine(c.frequency, kRateF, n);
      const StereoFrame y = node.tick(x, x);
      // The first 0.6 s let the filter settle. The remaining 4800 samples hold a whole number of
      // cycles of each probe, 10 of them at 100 Hz, so the amplitude estimate isn't disturbed by a
      // partial cycle.
      if (n >= 28800) {
        in.push_back(x);
        out.push_back(y.left);
      }
    }
    const double g = testing::db(testing::amplitude_at(out, c.frequency, kRateF) /
                                 testing::amplitude_at(in, c.frequency, kRateF));
    EXPECT_GT(g, c.lo_db) << c.morph;
    EXPECT_LT(g, c.hi_db) << c.morph;
  }
}

TEST(EnvelopeFilterNode, ProtectionKeepsTheDryBass) {
  // A protection frequency of 10 Hz gives an amount of one half, while the loop below finds the
  // section at 20 Hz when protection is 0. Both fit an amount that fades in over 0 to 20 Hz while
  // the section's cutoff stays at its lower limit, so turning protection off needs no cutoff of
  // zero.
  EXPECT_EQ(EnvelopeFilterNode(kRateF, testing::current_values(testing::make_slots(
                                          kKind, {{K::envelope_body_hz, 10.0}}, kRateF)))
                .protection_amount(),
            0.5);
  for (const double protection : {0.0, 380.0}) {
    testing::Node node(kKind,
                       {{K::envelope_span, 0.0}, {K::frequency, 1000.0}, {K::mix, 1.0}, {K::gain_db, 0.0},
                        {K::envelope_morph, 1.0}, {K::envelope_body_hz, protection}},
                       kRateF);
    EXPECT_EQ(node.processor.studio()->envelope_filter()->protection_section(0).cutoff, protection == 0.0 ? 20.0 : 380.0);
    std::vector<float> in, out;
    // The window is the last 9600 samples, 0.2 s, because 30 Hz needs that long for six whole
    // cycles.
    for (std::size_t n = 0; n < 57600; ++n) {
      const float x = 0.5f * testing::sine(30.0, kRateF, n);
      const StereoFrame y = node.tick(x, x);
      if (n >= 48000) {
        in.push_back(x);
        out.push_back(y.left);
      }
    }
    const double g = testing::db(testing::amplitude_at(out, 30.0, kRateF) / testing::amplitude_at(in, 30.0, kRateF));
    // A second-order high-pass at 1000 Hz takes about 61 dB off a 30 Hz tone, so unprotected bass
    // must fall below -40 dB. With protection at 380 Hz the dry bass fills in what the high-pass
    // removed, and the sum must come back to unity within 0.3 dB.
    if (protection == 0.0) {
      EXPECT_LT(g, -40.0);
    } else {
      EXPECT_NEAR(g, 0.0, 0.3);
    }
  }
}

TEST(EnvelopeFilterNode, FollowerFloorsEndInExactZeros) {
  testing::Node node(kKind, {}, kRateF);
  const EnvelopeFilterNode* f = node.processor.studio()->envelope_filter();
  for (std::size_t n = 0; n < 2400; ++n) node.tick(0.8f * testing::sine(440.0, kRateF, n), 0.0f);
  EXPECT_GT(f->follower(0).envelope, 0.01);
  EXPECT_EQ(f->follower(1).envelope, 0.0);
  // Decay alone approaches zero without reaching it in a useful time, so each state is cut to
  // exact zero below a floor. The mean square has the floor 1e-30, the square of 1e-15, because
  // its root is what gets compared with the peak. After each tick a state must therefore be zero
  // or at least its floor. The count bounds the loop to about 8.3 s of audio should the envelope
  // never end.
  for (int n = 0; n < 400000 && f->follower(0).envelope != 0.0; ++n) {
    node.tick(0.0f, 0.0f);
    const auto& s = f->follower(0);
    ASSERT_TRUE(s.envelope == 0.0 || s.envelope >= 1e-15);
    ASSERT_TRUE(s.peak == 0.0 || s.peak >= 1e-15);
    ASSERT_TRUE(s.mean_square == 0.0 || s.mean_square >= 1e-30);
  }
  EXPECT_EQ(f->follower(0).envelope, 0.0);
  EXPECT_EQ(f->cutoff(0), f->cutoff(1));  // link 1 (default)
  int n = 0;
  // Silence may take longer than the envelope, since the filter states have to run out too. Once
  // is_silent holds, skipping the node is valid only if further zero input gives exactly zero
  // output, which the 100 frames after it check.
  for (; n < 2'000'000 && !node.processor.is_silent(node.slots); ++n) node.tick(0.0f, 0.0f);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  for (int k = 0; k < 100; ++k) ASSERT_EQ(node.tick(0.0f, 0.0f), (StereoFrame{}));
}

// The right input is zero, so its own envelope is zero and its cutoff must rest at the minimum,
// while the left is swept more than an octave higher. With the link at 1 the two cutoffs would be
// equal.
TEST(EnvelopeFilterNode, LinkZeroLetsEachChannelFollowItsOwnEnvelope) {
  testing::Node node(kKind, {{K::stereo_link, 0.0}}, kRateF);
  for (std::size_t n = 0; n < 4800; ++n) node.tick(0.8f * testing::sine(440.0, kRateF, n), 0.0f);
  const EnvelopeFilterNode* f = node.processor.studio()->envelope_filter();
  EXPECT_GT(f->cutoff(0), 2.0f * f->cutoff(1));
  EXPECT_FLOAT_EQ(f->cutoff(1), static_cast<float>(f->minimum_cutoff()));
}

// The wet path keeps running at mix 0, so the main section holds nonzero state while the output
// equals the input bit for bit. The node still counts as silent, because that state can't reach
// the output.
TEST(EnvelopeFilterNode, MixZeroWithListenOffPassesTheInputAndIsSilent) {
  testing::Node node(kKind, {{K::mix, 0.0}}, kRateF);
  for (std::size_t n = 0; n < 4800; ++n) {
    const float x = 0.6f * testing::sine(300.0, kRateF, n);
    ASSERT_EQ(node.tick(x, 0.5f * x), (StereoFrame{x, 0.5f * x}));
  }
  const EnvelopeFilterNode* f = node.processor.studio()->envelope_filter();
  EXPECT_NE(f->main_section(0).state1, 0.0);
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  // Turning the wet path on makes the same states audible.
  node.slots[3].smoother.set_target(0.5);
  // No tick runs between the new target and this check, so the pending mix target must be enough
  // to end the silent state. Waiting for the smoothed value to move would let a skipped node miss
  // the fade-in.
  EXPECT_FALSE(node.processor.is_silent(node.slots));
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
  EXPECT_EQ(f->main_section(0).state1, 0.0);
  EXPECT_EQ(f->follower(0).envelope, 0.0);
}

TEST(EnvelopeFilterNode, ListenPlaysTheSidechain) {
  testing::Node node(kKind, {{K::listen_key, 1.0}}, kRateF);
  // The reference uses 45 and 3600 Hz, which must equal the node's default sidechain cuts. The 9
  // kHz part lies above the high cut, so an unfiltered output would fail. Comparison starts at
  // sample 0, so the listen switch has to be fully on from the first tick.
  CutFilterPair reference(kRateF);
  reference.set_cutoffs(45.0, 3600.0, false);
  for (std::size_t n = 0; n < 2000; ++n) {
    const float x = 0.6f * testing::sine(300.0, kRateF, n) + 0.2f * testing::sine(9000.0, kRateF, n);
    const ChannelPair s = reference.process({x, x});
    ASSERT_FLOAT_EQ(node.tick(x, x).right, static_cast<float>(s[1])) << n;
  }
}

TEST(EnvelopeFilterNode, UpdateAppliesOnlyWhatChangedAndGlidesTheSidechainCuts) {
  const std::vector<double> d = testing::current_values(testing::make_slots(kKind, {}, kRateF));
  std::array<double, EnvelopeFilterNode::kParameterCount> v;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = d[i];
  EnvelopeFilterNode node(kRateF, v);
  const double protection_g = node.protection_section(0).g;
  const double top = node.maximum_cutoff();
  v[EnvelopeFilterNode::low_cut] = 0.0;
  v[EnvelopeFilterNode::span] = 1.0;
  // Low cut and span change together while protection stays as it was, so the protection
  // coefficient must keep its exact value. A span of 1 means one octave from minimum to maximum
  // cutoff, hence the factor of 2.
  node.update(v);
  EXPECT_EQ(node.sidechain().low_cut().engage().target(), 0.0);
  EXPECT_EQ(node.sidechain().low_cut().engage().value(), 1.0);  // fades out instead of jumping
  EXPECT_EQ(node.protection_section(0).g, protection_g);
  EXPECT_DOUBLE_EQ(node.maximum_cutoff(), 2.0 * node.minimum_cutoff());
  EXPECT_NE(node.maximum_cutoff(), top);
  v[EnvelopeFilterNode::protection] = 300.0;
  node.update(v);
  EXPECT_EQ(node.protection_section(1).cutoff, 300.0);
}

using EnvelopeValues = std::array<double, EnvelopeFilterNode::kParameterCount>;

// Copies by index, so the slot order must match the parameter enum of EnvelopeFilterNode, and
// current_values must return at least kParameterCount entries.
EnvelopeValues envelope_defaults() {
  const std::vector<double> d = testing::current_values(testing::make_slots(kKind, {}, kRateF));
  EnvelopeValues v;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = d[i];
  return v;
}

// A gated 220 Hz tone: bursts and gaps long enough for attack and release.
float gated_tone(std::size_t n) {
  // Each half of the gate lasts 6000 samples, or 125 ms. A burst holds 27.5 cycles, so the tone
  // starts and stops at zero crossings and the gate adds no clicks. A run of 48000 samples passes
  // four bursts and four gaps.
  const bool on = (n / 6000) % 2 == 0;
  return on ? 0.7f * testing::sine(220.0, kRateF, n) : 0.0f;
}

// The binary32 rounding of a step fraction, forced through memory so that no
// optimiser can fold it away.
double rounded_fraction(double ms) {
  volatile float f = static_cast<float>(time_constant_coefficient(ms, testing::kRate));
  return static_cast<double>(f);
}

// A node built at given attack and release times follows the same envelope as
// one built at other times and updated to them, sample for sample, and its
// follower steps with the binary32-rounded fractions (a reference follower in
// plain scalar code).
TEST(EnvelopeFilterNode, ConstructedAndUpdatedNodesFollowTheSameEnvelope) {
  struct Case {
    double attack_ms, release_ms;
  };
  for (const Case c : {Case{10.0, 100.0}, Case{3.2, 160.0}, Case{0.5, 850.0}, Case{100.0, 18.0}}) {
    SCOPED_TRACE(std::to_string(c.attack_ms) + " / " + std::to_string(c.release_ms) + " ms");
    EnvelopeValues v = envelope_defaults();
    v[EnvelopeFilterNode::attack] = c.attack_ms;
    v[EnvelopeFilterNode::release] = c.release_ms;
    EnvelopeFilterNode built(kRateF, v);
    // The starting times 47 and 333 ms occur in none of the cases, so update has to recompute both
    // coefficients. It runs before the first sample, so both nodes begin with the same cleared
    // state.
    EnvelopeValues other = v;
    other[EnvelopeFilterNode::attack] = 47.0;
    other[EnvelopeFilterNode::release] = 333.0;
    EnvelopeFilterNode updated(kRateF, other);
    updated.update(v);
    std::size_t differing = 0;
    for (std::size_t n = 0; n < 48000; ++n) {
      const float x = gated_tone(n);
      const StereoFrame a = built.process_sample(x, 0.5f * x);
      const StereoFrame b = updated.process_sample(x, 0.5f * x);
      // Comparing bit patterns also tells -0 from +0. Mismatches are counted rather than asserted,
      // so a failure reports how many samples went apart.
      differing += std::bit_cast<std::uint32_t>(a.left) != std::bit_cast<std::uint32_t>(b.left) ||
                   std::bit_cast<std::uint32_t>(a.right) != std::bit_cast<std::uint32_t>(b.right);
    }
    EXPECT_EQ(differing, 0u);

    const double attack = rounded_fraction(c.attack_ms);
    const double release = rounded_fraction(c.release_ms);
    const double mean_square_step = rounded_fraction(v[EnvelopeFilterNode::detector]);
    volatile float decay_f = static_cast<float>(std::exp(-1000.0 / (8.0 * testing::kRate)));
    const double decay = decay_f;
    const double blend = v[EnvelopeFilterNode::blend];
    // A third node is needed because envelope_follow advances the follower's state, and the two
    // above have already run through the signal.
    EnvelopeFilterNode follower(kRateF, v);
    double peak = 0.0, mean_square = 0.0, envelope = 0.0;
    for (std::size_t n = 0; n < 48000; ++n) {
      const double s = gated_tone(n);
      // The peak jumps up at once and otherwise decays with an 8 ms time constant. Blend then
      // moves the level from peak at 0 to RMS at 1, and the envelope nears it with the attack
      // fraction when below and the release fraction otherwise. The floors come last, so they
      // affect the returned envelope and the next sample but not the level just computed. Since
      // the results are compared bit for bit, the order of these operations is part of what is
      // tested.
      peak = std::fmax(std::fabs(s), decay * peak);
      mean_square += (s * s - mean_square) * mean_square_step;
      const double level = peak + (std::sqrt(std::fmax(mean_square, 0.0)) - peak) * blend;
      envelope += (level - envelope) * (envelope < level ? attack : release);
      if (envelope < 1e-15) envelope = 0.0;
      if (peak < 1e-15) peak = 0.0;
      if (mean_square < 1e-30) mean_square = 0.0;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(follower.envelope_follow(0, s)), std::bit_cast<std::uint64_t>(envelope))
          << "sample " << n;
    }
  }
}

TEST(EnvelopeFilterNode, TimeCoefficientsAreRoundedToBinary32) {
  // The fraction per sample is 1 - exp(-1000 / (ms * rate)). For 3.2 ms at 48 kHz that is 1 -
  // exp(-1 / 153.6), about 0.00649. Using expm1 avoids the digits lost when a value near 1 is
  // subtracted from 1.
  const auto c = envelope_filter::time_coefficients(3.2, 160.0, 16.0, 48000.0);
  EXPECT_EQ(c.attack, static_cast<double>(static_cast<float>(-std::expm1(-1000.0 / (3.2 * 48000.0)))));
  EXPECT_EQ(c.release, static_cast<double>(static_cast<float>(-std::expm1(-1000.0 / (160.0 * 48000.0)))));
  EXPECT_EQ(c.mean_square, static_cast<double>(static_cast<float>(-std::expm1(-1000.0 / (16.0 * 48000.0)))));
}

} // namespace
} // namespace fx
