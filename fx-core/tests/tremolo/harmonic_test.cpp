/*
 * Checks a harmonic tremolo from its formulas up to the finished node. The shape function turns a
 * phase into an LFO value and the gain function turns that into a level; BandModulator splits a
 * channel at a crossover and scales each band by its own modulator; HarmonicTremoloNode drives
 * these from a running phase, with optical lag, ducking and beat locking in between. Expected
 * values come from closed formulas or from limits such as zero depth or zero mix. Node results
 * depend on past samples, so the tests run process_sample first and then read phase, cells or
 * states.
 */
#include "fx/tremolo/harmonic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "graph/signal.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

TEST(TremoloShape, CosineSymmetryAndSoftSquare) {
  // Steps of 1/16 are exact in binary, so the sum picks up no error and the loop makes exactly 16
  // passes.
  for (double p = 0.0; p < 1.0; p += 0.0625) {
    EXPECT_NEAR(tremolo_shape(p, 0.0, 0.5, 0.0), std::cos(kTwoPi * p), 1e-15) << p;
  }
  struct Case {
    double phase, offset, symmetry, shape, expected;
  };
  // Phase and offset are added and wrapped, as 0.9 + 0.3 = 1.2 gives 0.2. Symmetry 0.15 stretches
  // 0 … 0.15 over the first half cycle and the rest over the second: 0.575 is halfway through the
  // rest, so it reads as 0.75. Shape blends the cosine with the soft square: for c = 0.5 the
  // square gives 3.5 / 4 = 0.875, and shape 0.5 takes the midpoint, 0.6875.
  const Case cases[] = {
      {0.9, 0.3, 0.5, 0.0, std::cos(kTwoPi * 0.2)},   // wraps past 1
      {0.1, -0.3, 0.5, 0.0, std::cos(kTwoPi * 0.8)},  // and below 0
      {0.15, 0.0, 0.15, 0.0, -1.0},                   // the trough moves to the symmetry point
      {0.575, 0.0, 0.15, 0.0, std::cos(kTwoPi * 0.75)},
      {0.075, 0.0, 0.15, 0.0, std::cos(kTwoPi * 0.25)},
      {0.0, 0.0, 0.5, 1.0, 1.0},                      // 7c / (1 + 6|c|) at the crest
      {1.0 / 6.0, 0.0, 0.5, 1.0, 0.875},              // c = 0.5
      {1.0 / 6.0, 0.0, 0.5, 0.5, 0.6875},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(tremolo_shape(c.phase, c.offset, c.symmetry, c.shape), c.expected, 1e-12)
        << c.phase << " " << c.offset << " " << c.symmetry << " " << c.shape;
  }
  // The soft square keeps the zero crossings.
  EXPECT_NEAR(tremolo_shape(0.25, 0.0, 0.5, 1.0), 0.0, 1e-15);
  // With symmetry 0.15 the first crossing sits at half of 0.15, where the warped phase is 0.25.
  EXPECT_NEAR(tremolo_shape(0.15 / 2.0, 0.0, 0.15, 1.0), 0.0, 1e-15);
}

TEST(TremoloGain, DepthScalesBetweenOneAndTheTrough) {
  for (double p = 0.0; p < 1.0; p += 0.05) {
    // Depth 0 must give exactly 1, whatever the phase, symmetry and shape.
    EXPECT_EQ(tremolo_gain(p, 0.3, 0.7, 0.0), 1.0f) << p;
    EXPECT_EQ(tremolo_gain(p, 0.5, 0.0, 1.0), static_cast<float>((1.0 + std::cos(kTwoPi * p)) / 2.0)) << p;
  }
  EXPECT_EQ(tremolo_gain(0.5, 0.5, 0.0, 1.0), 0.0f);
  // The gain is 1 − depth × (1 − c) / 2. At the trough c = −1, so depth 0.6 leaves 0.4; the shape
  // of 0.4 has no effect there because both curves reach −1.
  EXPECT_EQ(tremolo_gain(0.5, 0.5, 0.4, 0.6), 0.4f);
  EXPECT_EQ(tremolo_gain(0.0, 0.5, 0.4, 0.6), 1.0f);
}

// The response of a one-pole TPT low-pass (and its complement) at f.
double lowpass_magnitude(double f, double crossover, double rate) {
  // The tangent applies the frequency warping of the digital filter to both f and the crossover,
  // so the ratio holds at high frequencies too. At f = crossover the result is 1 / √2, about
  // 0.707.
  const double t = std::tan(std::numbers::pi * f / rate), g = std::tan(std::numbers::pi * crossover / rate);
  return g / std::sqrt(t * t + g * g);
}
// The square of this and the square of the low-pass magnitude add up to 1 at a given frequency.
double highpass_magnitude(double f, double crossover, double rate) {
  const double t = std::tan(std::numbers::pi * f / rate), g = std::tan(std::numbers::pi * crossover / rate);
  return t / std::sqrt(t * t + g * g);
}

BandModulator modulator(double crossover_hz, double rate) {
  BandModulator m;
  const double g = std::tan(std::numbers::pi * crossover_hz / rate);
  // The modulator takes the filter coefficient, not a frequency. For 630 Hz at 48000 Hz, g is
  // about 0.0413 and the coefficient about 0.0396.
  m.modulation().crossover = g / (1.0 + g);
  return m;
}

double band_amplitude(BandModulator& m, std::size_t channel, double f, double rate) {
  std::vector<float> out;
  for (std::size_t n = 0; n < 19200; ++n) {
    const float y = m.modulate_band(channel, testing::sine(f, rate, n));
    // The first 9600 samples let the filter settle, which also clears what an earlier tone left in
    // a reused modulator. At 48000 Hz the measured 9600 hold whole cycles of the test tones: 20 at
    // 100 Hz, 126 at 630 Hz.
    if (n >= 9600) out.push_back(y);
  }
  return testing::amplitude_at(out, f, rate);
}

TEST(BandModulator, NoDepthAndUnitTrimsReproduceTheInput) {
  BandModulator m = modulator(630.0, 48000.0);
  m.modulation().low_depth = m.modulation().high_depth = 0.0;
  // Modulators away from 1 would change the sound at any real depth, so an unchanged output shows
  // that depth 0 cancels them.
  m.modulation().modulators = {{{-1.0, 0.3}, {0.2, -1.0}}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int n = 0; n < 5000; ++n) {
    const float l = noise(random), r = noise(random);
    // Equality is exact: splitting the sample into bands and joining them again may not leave even
    // a rounding error.
    ASSERT_EQ(m.modulate_band(0, l), l) << n;
    ASSERT_EQ(m.modulate_band(1, r), r) << n;
  }
}

TEST(BandModulator, OppositeModulatorsKeepOneBand) {
  const double rate = 48000.0, crossover = 630.0;
  BandModulator m = modulator(crossover, rate);
  m.modulation().low_depth = m.modulation().high_depth = 1.0;
  m.modulation().depth_scale = 1.0;
  // Left: low band silenced, high band kept; right the other way round.
  m.modulation().modulators = {{{-1.0, 1.0}, {1.0, -1.0}}};
  for (const double f : {100.0, 630.0, 5000.0}) {
    EXPECT_NEAR(band_amplitude(m, 0, f, rate), highpass_magnitude(f, crossover, rate), 1e-3) << f;
    EXPECT_NEAR(band_amplitude(m, 1, f, rate), lowpass_magnitude(f, crossover, rate), 1e-3) << f;
  }
  // Half the depth scale lowers the modulated band by half its depth.
  m.modulation().depth_scale = 0.5;
  // At modulator −1 and depth 1, half the depth scale leaves the low band a gain of 0.5, so half
  // of it is removed. Half the mix then halves that loss to a quarter.
  m.modulation().mix = 0.5;
  // Output x - low / 4, with the low band g / (g + j tan(pi f / rate)).
  const double t = std::tan(std::numbers::pi * 100.0 / rate), g = std::tan(std::numbers::pi * crossover / rate);
  // The low band lags in phase, so the subtraction has to be complex. It gives about 0.757;
  // subtracting plain magnitudes would give about 0.753, outside the 1e-3 tolerance.
  const double expected = std::abs(1.0 - 0.25 * g / std::complex<double>(g, t));
  EXPECT_NEAR(band_amplitude(m, 0, 100.0, rate), expected, 1e-3);

  m.modulation().mix = 0.0;
  EXPECT_EQ(m.modulate_band(0, 0.3f), 0.3f);
  EXPECT_DEATH(m.modulate_band(2, 0.0f), "band modulator channel out of range");
}

TEST(BandModulator, DecaysToExactSilence) {
  BandModulator m = modulator(180.0, 48000.0);
  EXPECT_TRUE(m.is_silent());
  // Feeding channel 1 alone shows that silence does not depend on channel 0 only.
  m.modulate_band(1, 1.0f);
  EXPECT_FALSE(m.is_silent());
  int n = 0;
  // A one-pole state shrinks by a fixed factor per sample, so decay alone only nears zero. The
  // loop needs is_silent to turn true within 100000 samples.
  while (!m.is_silent() && n < 100000) {
    m.modulate_band(1, 0.0f);
    ++n;
  }
  EXPECT_TRUE(m.is_silent());
  m.modulate_band(0, 0.5f);
  m.reset();
  EXPECT_TRUE(m.is_silent());
}

// Descriptor defaults, value 4 as a beat length.
struct TremoloValues {
  // Positions the tests change: 0 the free rate in Hz, 1 and 2 the band depths, 3 the mix, 4 the
  // beat length with 0 for free running, 5 the shape, 7 the optical lag, 8 the band phase in
  // degrees, 10 the crossover and 14 the pick protection.
  std::array<double, 17> v = {3.2, 0.64, 0.76, 1.0, 0.0, 0.18, 0.5, 4.0, 180.0,
                              52.0, 630.0, 0.0, 0.0, 0.0, 0.35, -40.0, 95.0};
  // Returning the object lets calls chain on a temporary, so a test names just the values it
  // changes.
  TremoloValues& set(std::size_t i, double x) {
    v[i] = x;
    return *this;
  }
};

TEST(HarmonicTremolo, LfoRateFollowsTheDivisionAndTempo) {
  struct Case {
    double beats, tempo, expected_hz;
  };
  // The rate is tempo / 60 / beats: 90 / 60 / (1/3) = 4.5 Hz. A tempo of 600 would give 10 Hz but
  // is held to 8, and 5 is held to the rate of tempo 20. Beats of 0 take the free rate, 3.2 Hz.
  const Case cases[] = {
      {1.0, 120.0, 2.0}, {1.0, 600.0, 8.0}, {1.0, 5.0, 20.0 / 60.0}, {0.25, 120.0, 8.0},
      {0.0, 120.0, 3.2}, {1.0 / 3.0, 90.0, 4.5},
      {1.0, std::numeric_limits<double>::quiet_NaN(), 20.0 / 60.0},  // an unknown tempo takes the slowest
  };
  for (const Case& c : cases) {
    HarmonicTremoloNode node(48000.0f, TremoloValues().set(4, c.beats).v);
    for (int n = 0; n < 4800; ++n) node.process_sample(0.0f, 0.0f, c.tempo);
    // 4800 samples are a tenth of a second, so 2 Hz ends at phase 0.2 and 8 Hz at 0.8.
    EXPECT_NEAR(node.phase(), std::fmod(4800.0 * c.expected_hz / 48000.0, 1.0), 1e-9) << c.beats << " " << c.tempo;
  }
}

TEST(HarmonicTremolo, OpticalCellsAndBandPhase) {
  // No optical lag: the cells are the LFO values.
  HarmonicTremoloNode direct(48000.0f, TremoloValues().set(7, 0.0).set(0, 7.0).v);
  for (int n = 0; n < 3000; ++n) {
    direct.process_sample(0.1f, -0.1f, 120.0);
    ASSERT_EQ(direct.cells(), direct.lfo_values()) << n;
  }
  // With it the cells lag behind.
  HarmonicTremoloNode lagging(48000.0f, TremoloValues().set(7, 20.0).set(0, 7.0).v);
  double gap = 0.0;
  for (int n = 0; n < 3000; ++n) {
    lagging.process_sample(0.1f, -0.1f, 120.0);
    // The largest gap over the run is kept, because the distance between cell and LFO changes
    // along the curve.
    gap = std::fmax(gap, std::fabs(lagging.cells()[0] - lagging.lfo_values()[0]));
  }
  EXPECT_GT(gap, 0.1);

  // Band phase 180 puts the bands in opposition; 0 moves them together.
  HarmonicTremoloNode opposed(48000.0f, TremoloValues().set(5, 0.0).v);
  HarmonicTremoloNode together(48000.0f, TremoloValues().set(5, 0.0).set(8, 0.0).v);
  for (int n = 0; n < 2000; ++n) {
    opposed.process_sample(0.0f, 0.0f, 120.0);
    together.process_sample(0.0f, 0.0f, 120.0);
    // Values 0 and 1 are the two bands of the left channel, 2 and 3 those of the right. Half a
    // cycle turns a cosine into its negative, up to rounding; with band phase 0 both bands use the
    // same phase, so they match exactly below.
    ASSERT_NEAR(opposed.lfo_values()[1], -opposed.lfo_values()[0], 1e-12) << n;
    ASSERT_NEAR(opposed.lfo_values()[3], -opposed.lfo_values()[2], 1e-12) << n;
    ASSERT_EQ(together.lfo_values()[1], together.lfo_values()[0]) << n;
    ASSERT_EQ(together.lfo_values()[3], together.lfo_values()[2]) << n;
  }
}

TEST(HarmonicTremolo, BandsMovingTogetherAreAPlainTremolo) {
  // Equal depths, no trims, no optical lag or pick protection: the crossover
  // drops out and the whole signal is scaled by the cell's gain.
  const TremoloValues values = TremoloValues().set(8, 0.0).set(7, 0.0).set(14, 0.0).set(1, 0.7).set(2, 0.7);
  HarmonicTremoloNode node(48000.0f, values.v);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (int n = 0; n < 6000; ++n) {
    const float l = noise(random), r = noise(random);
    const StereoFrame y = node.process_sample(l, r, 120.0);
    const auto& cells = node.cells();
    // After process_sample, cells() holds the values used for that sample. A cell of 1 gives gain
    // 1, and −1 gives 1 − 2 × 0.7 × 0.5 = 0.3.
    ASSERT_NEAR(y.left, l * (1.0 - (1.0 - cells[0]) * 0.7 * 0.5), 1e-6) << n;
    ASSERT_NEAR(y.right, r * (1.0 - (1.0 - cells[2]) * 0.7 * 0.5), 1e-6) << n;
  }
}

TEST(HarmonicTremolo, MixZeroPassesTheInputWhileTheCrossoverRuns) {
  HarmonicTremoloNode node(44100.0f, TremoloValues().set(3, 0.0).v);
  for (std::size_t n = 0; n < 4000; ++n) {
    const float l = testing::sine(220.0, 44100.0, n), r = -0.5f * l;
    ASSERT_EQ(node.process_sample(l, r, 120.0), (StereoFrame{l, r})) << n;
  }
  // The filter has followed the input while the mix hid it, so raising the mix later starts from a
  // running state and not from zero.
  EXPECT_NE(node.crossover_states()[0], 0.0);
  EXPECT_NE(node.crossover_states()[1], 0.0);
  EXPECT_FALSE(node.is_silent());
  node.update(TremoloValues().set(3, 1.0).v);
  EXPECT_NE(node.process_sample(0.5f, 0.5f, 120.0).left, 0.5f);
}

TEST(HarmonicTremolo, SilenceFollowsTheCrossoverStates) {
  HarmonicTremoloNode node(48000.0f, TremoloValues().v);
  EXPECT_TRUE(node.is_silent());
  node.process_sample(0.0f, 0.25f, 120.0);
  EXPECT_FALSE(node.is_silent());
  int n = 0;
  while (!node.is_silent() && n < 200000) {
    node.process_sample(0.0f, 0.0f, 120.0);
    ++n;
  }
  EXPECT_TRUE(node.is_silent());
  // Silence means a state of exactly zero, not merely a small one.
  EXPECT_EQ(node.crossover_states()[1], 0.0);
  node.process_sample(0.7f, 0.0f, 120.0);
  node.reset();
  EXPECT_TRUE(node.is_silent());
  EXPECT_EQ(node.phase(), 0.0);
}

TEST(HarmonicTremolo, PickProtectionDucksTheDepthsAndRecovers) {
  HarmonicTremoloNode node(48000.0f, TremoloValues().set(14, 0.35).v);
  for (int n = 0; n < 4800; ++n) node.process_sample(0.0f, 0.0f, 120.0);
  // Silence must not trigger any ducking, so the factor is still exactly 1.
  EXPECT_EQ(node.duck(), 1.0);
  double lowest = 1.0;
  for (std::size_t n = 0; n < 480; ++n) {
    const float x = 0.5f * testing::sine(440.0, 48000.0, n);
    node.process_sample(x, x, 120.0);
    lowest = std::fmin(lowest, node.duck());
  }
  EXPECT_LT(lowest, 0.8);
  // Protection 0.35 may lower the depths to 1 − 0.35 = 0.65 at most; the 1e-12 allows for
  // rounding.
  EXPECT_GE(lowest, 0.65 - 1e-12);
  // Counting on from 480 keeps the sine unbroken, so no second attack occurs. The duck has to
  // recover while the tone still sounds, as it answers the onset and not the level.
  for (std::size_t n = 480; n < 96000; ++n) {
    const float x = 0.5f * testing::sine(440.0, 48000.0, n);
    node.process_sample(x, x, 120.0);
  }
  EXPECT_GT(node.duck(), 0.99);
}

TEST(HarmonicTremolo, BeatPositionLocksThePhaseWithADeclick) {
  HarmonicTremoloNode node(48000.0f, TremoloValues().set(4, 0.5).set(7, 0.0).v);
  for (int n = 0; n < 1000; ++n) node.process_sample(0.0f, 0.0f, 120.0);
  // A copy, since the next process_sample overwrites the values inside the node.
  const auto before = node.lfo_values();
  node.set_beat_position(10.125);  // a quarter of the way into a half-beat cycle
  node.process_sample(0.0f, 0.0f, 120.0);
  // Half a beat per cycle puts beat 10.125 at 20.25 cycles, phase 0.25. At tempo 120 the LFO runs
  // at 4 Hz, and the one sample processed adds 4 / 48000.
  EXPECT_NEAR(node.phase(), 0.25 + 4.0 / 48000.0, 1e-12);
  // The first value after the jump continues from the last one.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(node.lfo_values()[i], before[i], 1e-12) << i;
  EXPECT_EQ(node.declick_countdown(), 383u);  // 8 ms, one sample spent
  for (int n = 0; n < 383; ++n) node.process_sample(0.0f, 0.0f, 120.0);
  EXPECT_EQ(node.declick_countdown(), 0u);
  node.process_sample(0.0f, 0.0f, 120.0);
  // The phase moves on after the values are computed, so they belong to the phase one step back.
  // With the countdown at 0, no trace of the jump remains.
  EXPECT_NEAR(node.lfo_values()[0], tremolo_shape(node.phase() - 4.0 / 48000.0, 0.0, 0.5, 0.18), 1e-9);

  // A free-running LFO ignores the position, and it is used only once.
  HarmonicTremoloNode free(48000.0f, TremoloValues().v);
  free.process_sample(0.0f, 0.0f, 120.0);
  free.set_beat_position(0.5);
  free.process_sample(0.0f, 0.0f, 120.0);
  // Two samples at the free rate of 3.2 Hz, with no jump towards beat 0.5.
  EXPECT_NEAR(free.phase(), 2.0 * 3.2 / 48000.0, 1e-15);
  EXPECT_EQ(free.declick_countdown(), 0u);
}

TEST(HarmonicTremolo, NothingAllocatesAfterConstruction) {
  HarmonicTremoloNode node(96000.0f, TremoloValues().v);
  // Counting starts after construction, so memory the node takes for itself is left out.
  test_support::AllocationCounter counter;
  for (std::size_t n = 0; n < 2000; ++n) {
    // The crossover moves on each pass and the beat length switches between locked and free
    // running, so both paths run while allocations are counted. The values sit in a std::array,
    // which takes no heap memory.
    node.update(TremoloValues().set(10, 400.0 + static_cast<double>(n)).set(4, n % 2 ? 0.25 : 0.0).v);
    const float x = testing::sine(300.0, 96000.0, n);
    node.set_beat_position(static_cast<double>(n) * 0.01);
    node.process_sample(x, x, 133.0);
  }
  node.reset();
  EXPECT_TRUE(node.is_silent());
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
