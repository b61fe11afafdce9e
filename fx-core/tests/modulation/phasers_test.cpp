/*
 * Checks a stereo phaser node through its public getters as well as its output, so tuning,
 * modulation and audio can each fail separately. A test builds a node from sixteen descriptor
 * values, drives it sample by sample with a tempo, then compares coefficients, weights, phase or
 * steady amplitude with closed-form results. Modulation only moves when a sample is processed, so
 * tests that read LFO phase or stage coefficients run at least one sample first. Later tests cover
 * reset, silence and allocation, where internal state matters more than the sound.
 */
#include "fx/modulation/phasers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "graph/signal.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

// Descriptor defaults in order.
struct Values {
  // The tests address values by position: 0 free LFO rate in Hz, 1 sweep depth, 2 regeneration, 3
  // mix, 4 choice of stage count, 5 centre in Hz, 7 beats per LFO cycle, 8 stage spread, 9 stereo
  // phase in degrees, 10 channel offset in semitones, 12 bass protection in Hz, 13 wet trim in dB,
  // 14 envelope share of the sweep, 15 release in ms. Reordering the descriptor breaks nearly
  // every test here.
  std::array<double, 16> v = {0.45, 0.65, 0.35, 0.5, 1.0, 870.0, 0.18, 0.0,
                              0.45, 78.0, 0.0, 6400.0, 0.0, 0.0, 0.0, 165.0};
  // Returns the object itself so that changes chain. The index is not checked and must stay below
  // 16.
  Values& set(std::size_t i, double x) {
    v[i] = x;
    return *this;
  }
};

// A still sweep: no depth, spread or offset, no regeneration.
Values still(double centre, double stages, double mix) {
  // The chain ends in a reference to a temporary, but returning by value copies it before the
  // temporary dies.
  return Values().set(1, 0.0).set(8, 0.0).set(2, 0.0).set(5, centre).set(4, stages).set(3, mix);
}

// Bilinear tuning of a first-order all-pass whose phase is a quarter turn at f. At a quarter of
// the sample rate the tangent is 1 and the coefficient 0; towards 0 Hz it approaches -1.
double coefficient_at(double f, double rate) {
  const double g = std::tan(std::numbers::pi * f / rate);
  return (g - 1.0) / (g + 1.0);
}

TEST(StageSpread, OffsetsPerStageAndSymmetricTaps) {
  for (const double m : stage_spread_multipliers(0.0)) EXPECT_EQ(m, 1.0);
  const double offsets[12] = {-6, 6, -2, 2, -4, 4, -1, 1, -5, 5, -3, 3};  // in twelfths
  const auto m = stage_spread_multipliers(1.5);
  // Spread scales the offsets in octaves: at 1.5 the first stage moves by -6/12 * 1.5 = -0.75
  // octave, a factor of about 0.595.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(m[i], std::exp2(offsets[i] / 12.0 * 1.5), 1e-15) << i;
  double log_sum = 0.0;
  for (std::size_t i = 0; i < 12; ++i) {
    log_sum += std::log2(m[i]);
    // The output can be tapped after 4, 6, 8 or 12 stages. The log offsets must cancel at each of
    // these points, so that spreading the stages keeps their geometric mean on the centre
    // whichever tap plays.
    if (i == 3 || i == 5 || i == 7 || i == 11) {
      EXPECT_NEAR(log_sum, 0.0, 1e-14) << "tap after " << i + 1;
    }
  }
}

TEST(StereoPhaser, RateConstants) {
  struct Case {
    float rate;
    std::uint64_t interval;
  };
  // The control interval stays near a quarter of a millisecond: 48000 / 4000 = 12 samples, and
  // 44100 / 4000 = 11.025 gives 11.
  for (const Case c : {Case{48000.0f, 12}, Case{44100.0f, 11}, Case{8000.0f, 2}, Case{96000.0f, 24}}) {
    StereoPhaserNode node(c.rate, Values().v);
    EXPECT_EQ(node.control_interval(), c.interval) << c.rate;
    const double r = c.rate;
    EXPECT_EQ(node.attack_coefficient(), static_cast<float>(1.0 - std::exp(-1000.0 / (4.0 * r))));
    EXPECT_EQ(node.weight_coefficient(), static_cast<float>(1.0 - std::exp(-1000.0 / (3.5 * r))));
    EXPECT_EQ(node.release_coefficient(), static_cast<float>(1.0 - std::exp(-1000.0 / (165.0 * r))));
  }
  // A trim of 6 dB is a gain of 10^(6/20), about 1.995. The default choice 1 starts fully on its
  // own tap, with no fade in from another.
  StereoPhaserNode node(48000.0f, Values().set(13, 6.0).v);
  EXPECT_EQ(node.channel_settings().damping, static_cast<double>(static_cast<float>(0.5473181392530234)));
  EXPECT_EQ(node.channel_settings().bass, 0.0f);
  EXPECT_NEAR(node.channel_settings().wet_gain, 1.9952623149688795, 1e-15);
  EXPECT_EQ(node.tap(), 1u);
  EXPECT_EQ(node.weights(), (std::array<double, 4>{0, 1, 0, 0}));
}

TEST(StereoPhaser, LfoRateFreeOrOnTheTempo) {
  struct Case {
    double beats, tempo, expected_hz;
  };
  // With a beat count the rate is tempo / 60 / beats, so 4 beats at 120 give 2 / 4 = 0.5 Hz. The
  // beat count has a floor of 0.125, which turns 0.1 beats at 120 into 2 / 0.125 = 16 Hz; at 600
  // the same floor would give 80 Hz, and the 40 Hz cap takes over. Zero beats selects the free
  // rate.
  const Case cases[] = {
      {4.0, 120.0, 0.5}, {0.1, 120.0, 16.0}, {0.1, 600.0, 40.0}, {1.0, 90.0, 1.5}, {0.0, 120.0, 0.45},
      {4.0, std::numeric_limits<double>::quiet_NaN(), 40.0},  // an unknown tempo stays finite at the cap
  };
  for (const Case& c : cases) {
    StereoPhaserNode node(48000.0f, Values().set(7, c.beats).v);
    node.process_sample(0.0f, 0.0f, c.tempo);
    EXPECT_EQ(node.phase(), c.expected_hz / 48000.0) << c.beats << " " << c.tempo;
  }
}

// Steady-state amplitude of a sine on both channels.
double steady_amplitude(StereoPhaserNode& node, double f, double rate, std::size_t channel = 0) {
  std::vector<float> out;
  for (std::size_t n = 0; n < 19200; ++n) {
    const float x = testing::sine(f, rate, n);
    const StereoFrame y = node.process_sample(x, x, 120.0);
    // The first half of the run is dropped so that the start-up transient does not enter the
    // measured amplitude.
    if (n >= 9600) out.push_back(channel == 0 ? y.left : y.right);
  }
  return testing::amplitude_at(out, f, rate);
}

TEST(StereoPhaser, EachStageTurnsTheCentreByAQuarterCycle) {
  // After 6 stages the centre frequency is inverted and an even mix cancels
  // it; after 4, 8 or 12 it is back in phase.
  struct Case {
    double stages;
    double amplitude;
  };
  // The choices 0 to 3 stand for 4, 6, 8 and 12 stages. Six quarter turns make one and a half
  // cycles, hence the cancellation for choice 1 alone.
  for (const Case c : {Case{0, 1.0}, Case{1, 0.0}, Case{2, 1.0}, Case{3, 1.0}}) {
    StereoPhaserNode node(48000.0f, still(1000.0, c.stages, 0.5).v);
    EXPECT_NEAR(steady_amplitude(node, 1000.0, 48000.0), c.amplitude, 1e-3) << c.stages;
    for (const auto& stage : node.lattice(0).stages()) EXPECT_EQ(stage.coefficient, coefficient_at(1000.0, 48000.0));
  }
  StereoPhaserNode away(48000.0f, still(1000.0, 1, 0.5).v);
  // tan(pi/6) of the centre: each stage turns it by a sixth of a cycle.
  EXPECT_GT(steady_amplitude(away, 577.0, 48000.0), 0.99);
}

TEST(StereoPhaser, StageFrequenciesFromSweepSpreadAndClamps) {
  struct Case {
    Values values;
    std::size_t channel, stage;
    double frequency;
  };
  // Stereo phase 180 starts the left LFO at its trough and the right at its
  // crest; shape 0 is the sine.
  const Values sweep = Values().set(1, 1.0).set(6, 0.0).set(9, 180.0).set(8, 0.0);
  // Spread 3 moves stage 9 by 5/12 * 3 = 1.25 octaves. A channel offset of 12 semitones is shared,
  // half an octave down on the left and half up on the right. Full depth reaches 2.5 octaves
  // either way: from 80 Hz the trough would be 14.1 Hz and is held at 25, and from 6000 Hz the
  // crest would be about 33.9 kHz and is held at 0.45 of the rate.
  const Case cases[] = {
      {still(1000.0, 1, 1).set(8, 1.0), 0, 0, 1000.0 * std::exp2(-0.5)},
      {still(1000.0, 1, 1).set(8, 3.0), 0, 9, 1000.0 * std::exp2(1.25)},
      {still(1000.0, 1, 1).set(10, 12.0), 0, 4, 1000.0 * std::exp2(-0.5)},
      {still(1000.0, 1, 1).set(10, 12.0), 1, 4, 1000.0 * std::exp2(0.5)},
      {Values(sweep).set(5, 80.0), 0, 0, 25.0},
      {Values(sweep).set(5, 80.0), 1, 0, 80.0 * std::exp2(2.5)},
      {Values(sweep).set(5, 6000.0), 1, 3, 0.45 * 48000.0},
      {Values(sweep).set(5, 1000.0).set(14, 1.0), 0, 0, 1000.0 * std::exp2(-2.5)},  // the envelope alone, at rest
  };
  for (const Case& c : cases) {
    StereoPhaserNode node(48000.0f, c.values.v);
    node.process_sample(0.0f, 0.0f, 120.0);
    EXPECT_NEAR(node.lattice(c.channel).stages()[c.stage].coefficient, coefficient_at(c.frequency, 48000.0), 1e-12)
        << c.channel << " " << c.stage << " " << c.frequency;
  }
}

TEST(StereoPhaser, CoefficientsGlideBetweenControlSteps) {
  for (const float rate : {48000.0f, 44100.0f}) {
    StereoPhaserNode node(rate, Values().set(0, 12.0).set(1, 1.0).v);
    const std::uint64_t interval = node.control_interval();
    std::vector<double> k;
    for (int n = 0; n < 200; ++n) {
      node.process_sample(0.1f, 0.1f, 120.0);
      k.push_back(node.lattice(1).stages()[5].coefficient);
    }
    for (std::size_t n = interval + 1; n < k.size(); ++n) {
      const double step = k[n] - k[n - 1], previous = k[n - 1] - k[n - 2];
      // Coefficients run in straight lines between control steps, so the slope may change only on
      // a multiple of the interval. The fast, full-depth sweep makes that change large enough to
      // tell from rounding.
      if (n % interval == 0) {
        EXPECT_GT(std::fabs(step - previous), 1e-9) << rate << " sample " << n;
      } else {
        EXPECT_NEAR(step, previous, 1e-15) << rate << " sample " << n;
      }
    }
  }
}

TEST(StereoPhaser, TapChangeCrossfades) {
  StereoPhaserNode node(48000.0f, Values().v);
  node.process_sample(0.2f, 0.2f, 120.0);
  node.update(Values().set(4, 3.0).v);
  EXPECT_EQ(node.tap(), 3u);
  double last_six = 1.0;
  std::size_t n = 0;
  // The sample limit ends the loop if the weight never snaps to exactly 1. Until then the old tap
  // must fall strictly and the unused taps must stay at exactly 0.
  while (node.weights()[3] != 1.0 && n < 48000) {
    node.process_sample(0.2f, 0.2f, 120.0);
    ++n;
    const auto& w = node.weights();
    if (w[3] == 1.0) break;
    ASSERT_LT(w[1], last_six) << n;
    ASSERT_GT(w[3], 0.0) << n;
    ASSERT_EQ(w[0], 0.0);
    ASSERT_EQ(w[2], 0.0);
    last_six = w[1];
  }
  EXPECT_EQ(node.weights(), (std::array<double, 4>{0, 0, 0, 1}));
  // 3.5 ms to e^-1, snapping at 1e-5: about 40 ms.
  EXPECT_GT(n, 1800u);
  // The time constant is 168 samples, and ln(1e5) is about 11.5, which puts the snap near sample
  // 1934.
  EXPECT_LT(n, 2200u);
}

TEST(StereoPhaser, MixZeroPassesTheInputWhileTheLatticesRun) {
  for (const double bass : {0.0, 300.0}) {
    StereoPhaserNode node(44100.0f, Values().set(3, 0.0).set(12, bass).v);
    for (std::size_t n = 0; n < 3000; ++n) {
      const float l = testing::sine(330.0, 44100.0, n), r = 0.5f * l;
      // Exact equality, also with bass protection on: at mix 0 no rounding from the wet path may
      // reach the output. The lattices still have to run, as the state checks below show.
      ASSERT_EQ(node.process_sample(l, r, 120.0), (StereoFrame{l, r})) << n;
    }
    EXPECT_NE(node.lattice(0).stages()[0].state, 0.0);
    EXPECT_NE(node.lattice(1).feedback_state(), 0.0);
    EXPECT_FALSE(node.is_silent());
  }
}

TEST(StereoPhaser, RegenerationAndWetTrimAtDc) {
  // Every all-pass stage passes DC unchanged, so a step settles at
  // x / (1 - regeneration) times the wet gain.
  struct Case {
    double regeneration, trim_db;
  };
  // Regeneration 0.5 doubles the step to 0.5 and -0.5 brings it to about 0.167. At 0.88 with -6 dB
  // it is 0.25 / 0.12 * 0.501, about 1.04.
  for (const Case c : {Case{0.5, 0.0}, Case{-0.5, 0.0}, Case{0.88, -6.0}, Case{0.0, 12.0}}) {
    StereoPhaserNode node(48000.0f, still(500.0, 0, 1).set(2, c.regeneration).set(13, c.trim_db).v);
    StereoFrame y;
    for (int n = 0; n < 48000; ++n) y = node.process_sample(0.25f, 0.25f, 120.0);
    const double expected = 0.25 / (1.0 - c.regeneration) * std::pow(10.0, c.trim_db / 20.0);
    EXPECT_NEAR(y.left, expected, 1e-5 * expected) << c.regeneration;
  }
}

TEST(StereoPhaser, BassProtectionKeepsTheDryLowEnd) {
  // Six stages at 80 Hz with an even mix cancel 80 Hz; bass protection at
  // 800 Hz lets it through.
  StereoPhaserNode plain(48000.0f, still(80.0, 1, 0.5).v);
  EXPECT_LT(steady_amplitude(plain, 80.0, 48000.0), 0.01);
  StereoPhaserNode guarded(48000.0f, still(80.0, 1, 0.5).set(12, 800.0).v);
  EXPECT_NEAR(steady_amplitude(guarded, 80.0, 48000.0), 1.0, 0.02);
  EXPECT_NE(guarded.lattice(0).bass_states()[0], 0.0f);
  EXPECT_EQ(guarded.channel_settings().bass, static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi / 60.0)));

  // Turning the protection off must also clear its filter states, or old bass would return when it
  // is switched on again.
  guarded.update(still(80.0, 1, 0.5).set(12, 0.0).v);
  EXPECT_EQ(guarded.channel_settings().bass, 0.0f);
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(guarded.lattice(c).bass_states(), (std::array<float, 2>{0.0f, 0.0f}));
  }
  // From here the plain mix: both nodes now agree sample for sample once
  // their lattices agree, which a reset of both arranges.
  plain.reset();
  guarded.reset();
  for (std::size_t n = 0; n < 2000; ++n) {
    const float x = testing::sine(150.0, 48000.0, n);
    ASSERT_EQ(plain.process_sample(x, x, 120.0), guarded.process_sample(x, x, 120.0)) << n;
  }
}

TEST(StereoPhaser, EnvelopeAttackAndRelease) {
  StereoPhaserNode node(48000.0f, Values().v);
  for (int n = 0; n < 4800; ++n) node.process_sample(1.0f, -0.5f, 120.0);
  // 4800 samples are 100 ms, or 25 attack time constants of 4 ms, so the remaining error is about
  // 1e-11.
  EXPECT_NEAR(node.envelope(), 1.0 / 1.125, 1e-9);
  for (int n = 0; n < 7920; ++n) node.process_sample(0.0f, 0.0f, 120.0);  // 165 ms
  EXPECT_NEAR(node.envelope(), std::exp(-1.0) / 1.125, 2e-3);
}

TEST(StereoPhaser, ResetIsSilentUntilASampleArrives) {
  StereoPhaserNode node(48000.0f, Values().set(12, 120.0).v);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int n = 0; n < 2000; ++n) node.process_sample(noise(random), noise(random), 120.0);
  EXPECT_FALSE(node.is_silent());
  node.reset();
  EXPECT_TRUE(node.is_silent());
  EXPECT_EQ(node.phase(), 0.0);
  EXPECT_EQ(node.weights(), (std::array<double, 4>{0, 1, 0, 0}));
  for (int n = 0; n < 1000; ++n) {
    ASSERT_EQ(node.process_sample(0.0f, 0.0f, 120.0), (StereoFrame{}));
    ASSERT_TRUE(node.is_silent()) << n;
  }
  node.process_sample(0.0f, 1e-3f, 120.0);
  EXPECT_FALSE(node.is_silent());

  // A reset node renders like a new one.
  StereoPhaserNode fresh(48000.0f, Values().set(12, 120.0).v);
  // The silent samples above have moved the LFO on, so a second reset is needed before the two
  // nodes can match.
  node.reset();
  for (std::size_t n = 0; n < 1000; ++n) {
    const float x = testing::sine(700.0, 48000.0, n);
    ASSERT_EQ(node.process_sample(x, -x, 120.0), fresh.process_sample(x, -x, 120.0)) << n;
  }
}

TEST(StereoPhaser, NothingAllocatesAfterConstruction) {
  StereoPhaserNode node(96000.0f, Values().v);
  // Created after the node, so the buffers built in the constructor are not counted.
  test_support::AllocationCounter counter;
  for (std::size_t n = 0; n < 3000; ++n) {
    // The spread moves on every sample and the tap changes every 500 samples, about 5 ms at this
    // rate. That is far shorter than a full crossfade, so updates also arrive while weights are
    // still gliding.
    node.update(Values().set(8, 0.001 * static_cast<double>(n)).set(4, static_cast<double>(n / 500 % 4)).v);
    const float x = testing::sine(300.0, 96000.0, n);
    node.process_sample(x, x, 140.0);
  }
  node.reset();
  EXPECT_TRUE(node.is_silent());
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
