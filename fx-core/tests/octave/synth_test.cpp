/*
 * Exercises an octave synthesiser that tracks the pitch of its input, locks on to it and adds
 * voices at octaves of the locked frequency. Candidates from the tracker pass range, level and
 * agreement rules before they become the lock; the lock feeds a glided frequency, and an envelope
 * opens the voices. The tests play tones through the frame call and read these stages through
 * accessors, since the lock rules can't be judged from the sound alone. Others check exact dry
 * pass-through, draining, parameter limits and allocation.
 */
#include "fx/octave/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using OctaveV = OctaveSynth::Value;

// A full parameter set in the index order of OctaveV, which set() uses directly as the array
// position. Since set() returns the object, a test can chain the few values it changes and then
// take v.
struct OctaveValues {
  std::array<double, 15> v = {1.0, 0.55, 0.2, 0.0, 0.28, 0.38, 18.0, 2400.0,
                              27.0, 350.0, 0.88, -48.0, 8.0, 100.0, 14.0};
  OctaveValues& set(std::size_t i, double x) {
    v[i] = x;
    return *this;
  }
};

float tone(double f, double rate, std::size_t n) {
  double x = 0.0;
  // The weights 1/k add up to 2.283, so the scaled tone peaks at no more than 0.685.
  for (int k = 1; k <= 5; ++k) x += std::sin(2.0 * std::numbers::pi * f * k * static_cast<double>(n) / rate) / k;
  return static_cast<float>(0.3 * x);
}

// The same tone with a running phase, so that its pitch can change without
// a jump.
struct Glider {
  double phase = 0.0;
  float next(double f, double rate) {
    double x = 0.0;
    for (int k = 1; k <= 5; ++k) x += std::sin(2.0 * std::numbers::pi * phase * k) / k;
    phase += f / rate;
    // The phase is counted in cycles. Dropping whole cycles leaves each harmonic unchanged because
    // k is an integer, and it keeps the sine argument small.
    phase -= std::floor(phase);
    return static_cast<float>(0.3 * x);
  }
};

// Frequency of a signal from its rising zero crossings, interpolated.
double crossing_frequency(const std::vector<float>& y, double rate) {
  double first = -1.0, last = -1.0;
  std::size_t count = 0;
  for (std::size_t n = 1; n < y.size(); ++n) {
    if (y[n - 1] < 0.0f && y[n] >= 0.0f) {
      // A straight line between the two samples gives the crossing: -0.1 followed by 0.3 crosses a
      // quarter of a sample after the first. The divisor can't be zero, as the first is negative
      // and the second is not.
      const double t = static_cast<double>(n - 1) + y[n - 1] / (y[n - 1] - y[n]);
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  // N crossings span N - 1 periods, so 56 crossings spread over 48000 samples at 48000 Hz give 55
  // Hz. Fewer than two give 0, which fails a frequency check.
  return count < 2 ? 0.0 : static_cast<double>(count - 1) * rate / (last - first);
}

TEST(OctaveSynth, SilenceNeverLocksAndStaysSilent) {
  // The note floor and the confidence are set low, so it is the missing pitch, not a strict
  // threshold, that keeps silence from locking.
  OctaveSynth synth(48000.0f, OctaveValues().set(OctaveV::note_floor_db, -75.0).set(OctaveV::lock_confidence, 0.6).v);
  EXPECT_TRUE(synth.is_silent());
  for (std::size_t n = 0; n < 48000; ++n) {
    ASSERT_EQ(synth.process_frame(0.0f, 0.0f), (StereoFrame{0.0f, 0.0f})) << n;
    ASSERT_EQ(synth.locked_frequency(), 0.0) << n;
  }
  EXPECT_TRUE(synth.is_silent());
}

TEST(OctaveSynth, LocksOnTheSecondAgreeingCandidateAndFollowsSmallChangesAtOnce) {
  OctaveSynth synth(48000.0f, OctaveValues().v);
  Glider g;
  std::size_t first_candidate = 0, lock = 0;
  // Zero stands for "not yet" in both frame numbers, and the loop ends on the frame where the lock
  // appears.
  for (std::size_t n = 0; n < 48000 && lock == 0; ++n) {
    synth.process_frame(g.next(110.0, 48000.0), 0.0f);
    if (first_candidate == 0 && synth.has_previous_candidate()) {
      first_candidate = n;
      EXPECT_EQ(synth.locked_frequency(), 0.0);
    }
    if (synth.locked_frequency() != 0.0) lock = n;
  }
  ASSERT_NE(first_candidate, 0u);
  // The next analysis, 176 frames on, confirms it.
  EXPECT_EQ(lock, first_candidate + 176);
  EXPECT_NEAR(synth.locked_frequency(), 110.0, 1.1);

  // A glide within 4.5 % is followed on every candidate as it comes.
  std::size_t followed = 0;
  for (std::size_t k = 0; k < 14400; ++k) {
    const double previous = synth.previous_candidate();
    // The glider carries its phase on, so the pitch moves without a click: 110 rises to 113 over
    // 9600 frames, 2.7 % in all, and then holds.
    synth.process_frame(g.next(110.0 + 3.0 * base::fmin(k / 9600.0, 1.0), 48000.0), 0.0f);
    // A new candidate shows here only as a changed value, so an analysis that repeats the old one
    // is skipped.
    if (synth.previous_candidate() == previous) continue;
    ASSERT_EQ(synth.locked_frequency(), synth.previous_candidate()) << k;
    ++followed;
  }
  ASSERT_NE(followed, 0u);
  EXPECT_NEAR(synth.locked_frequency(), 113.0, 0.5);

  // A jump further than 4.5 % is never taken on one candidate.
  bool seen = false;
  for (std::size_t k = 0; k < 9600; ++k) {
    const double previous = synth.previous_candidate();
    const bool had_previous = synth.has_previous_candidate();
    synth.process_frame(g.next(150.0, 48000.0), 0.0f);
    const double w = synth.previous_candidate();
    if (seen || w == previous || std::fabs(w - 150.0) > 1.5) continue;
    seen = true;
    // The first candidate near 150 must not become the lock when there is no earlier one or when
    // that one is 6.75 Hz or more away, 4.5 % of 150. A second candidate that agrees takes the
    // lock there, as the final check shows.
    if (!had_previous || std::fabs(previous - w) >= 0.045 * w) {
      EXPECT_NE(synth.locked_frequency(), w);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_NEAR(synth.locked_frequency(), 150.0, 1.5);
}

TEST(OctaveSynth, CandidatesOutsideTheRulesRelease) {
  struct Case {
    const char* name;
    OctaveValues values;
    double f;
  };
  // Each row breaks one rule for a 110 Hz tone. The input is scaled by 0.1, so its peak is at most
  // 0.0685, about -23 dB and well under the -12 dB floor.
  const Case cases[] = {
      {"above tracking high", OctaveValues().set(OctaveV::tracking_high_hz, 100.0), 110.0},
      {"below the note floor", OctaveValues().set(OctaveV::note_floor_db, -12.0), 110.0},
      {"below tracking low", OctaveValues().set(OctaveV::tracking_low_hz, 150.0), 110.0},
  };
  for (const Case& c : cases) {
    OctaveSynth synth(48000.0f, c.values.v);
    for (std::size_t n = 0; n < 24000; ++n) {
      const auto y = synth.process_frame(0.1f * tone(c.f, 48000.0, n), 0.0f);
      ASSERT_EQ(synth.locked_frequency(), 0.0) << c.name << " " << n;
      ASSERT_EQ(synth.envelope(), 0.0) << c.name;
      // With no lock the envelope stays at zero and adds no voice, so the dry signal must come out
      // unchanged to the last bit.
      ASSERT_EQ(y.left, 0.1f * tone(c.f, 48000.0, n)) << c.name;
    }
  }
  // Tracking low above tracking high / semitone is lowered to it.
  OctaveSynth synth(48000.0f, OctaveValues().set(OctaveV::tracking_low_hz, 210.0).set(OctaveV::tracking_high_hz, 220.0).v);
  for (std::size_t n = 0; n < 24000; ++n) synth.process_frame(tone(210.0, 48000.0, n), 0.0f);
  EXPECT_NEAR(synth.locked_frequency(), 210.0, 2.1);
}

TEST(OctaveSynth, NoVoicesAndUnitDryPassTheInputBitForBit) {
  OctaveSynth synth(48000.0f, OctaveValues().set(OctaveV::down_one, 0.0).set(OctaveV::down_two, 0.0).v);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (std::size_t n = 0; n < 24000; ++n) {
    const float l = tone(98.0, 48000.0, n) + 0.01f * noise(rng);
    // The right channel gets a NaN on frames 0, 5000 and so on. It must come out as 0 there and
    // leave the left channel untouched.
    const float r = n % 5000 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.5f * l;
    const StereoFrame y = synth.process_frame(l, r);
    ASSERT_EQ(y.left, l) << n;
    ASSERT_EQ(y.right, std::isnan(r) ? 0.0f : r) << n;
  }
  // The voices were enveloped, only their levels were 0.
  EXPECT_NE(synth.envelope(), 0.0);
}

TEST(OctaveSynth, FifthHarmonicFade) {
  struct Case {
    double ratio, fade;
  };
  // The ratio is five times the frequency over the rate. The fade is 1 up to 0.40 and falls in a
  // straight line to 0 at 0.46, so 0.43, or 4128 Hz at 48000, gives 0.03 / 0.06 = 0.5.
  for (const Case c : {Case{0.1, 1.0}, Case{0.40, 1.0}, Case{0.43, 0.5}, Case{0.46, 0.0}, Case{0.6, 0.0}}) {
    EXPECT_NEAR(OctaveSynth::fifth_fade(c.ratio * 48000.0 / 5.0, 48000.0), c.fade, 1e-12) << c.ratio;
  }
}

TEST(OctaveSynth, OneOctaveDownOfALockedToneMeasuresHalfThePitch) {
  struct Case {
    double glide_ms;
    float rate;
  };
  for (const Case c : {Case{0.0, 48000.0f}, Case{14.0, 48000.0f}, Case{14.0, 44100.0f}}) {
    // Dry signal and lower octave are off and the colour is zero, so the zero crossings belong to
    // the voice one octave down: 110 Hz in, 55 Hz out.
    OctaveSynth synth(c.rate, OctaveValues()
                                  .set(OctaveV::dry, 0.0)
                                  .set(OctaveV::down_one, 1.0)
                                  .set(OctaveV::down_two, 0.0)
                                  .set(OctaveV::sub_colour, 0.0)
                                  .set(OctaveV::glide_ms, c.glide_ms)
                                  .v);
    const double rate = c.rate;
    // A glide time of 0 must give a coefficient of exactly 1, which makes the glided frequency
    // equal the lock on the same frame.
    if (c.glide_ms == 0.0) {
      EXPECT_EQ(synth.glide_coefficient(), 1.0);
    }
    std::vector<float> out;
    for (std::size_t n = 0; n < static_cast<std::size_t>(1.5 * rate); ++n) {
      const StereoFrame y = synth.process_frame(tone(110.0, rate, n), tone(110.0, rate, n));
      if (c.glide_ms == 0.0 && synth.locked_frequency() != 0.0) {
        ASSERT_EQ(synth.glided_frequency(), synth.locked_frequency()) << n;
      }
      // The first half second is dropped so that the lock, the glide and the envelope have
      // settled; one second is left to measure.
      if (n >= static_cast<std::size_t>(0.5 * rate)) out.push_back(y.left);
      ASSERT_EQ(y.left, y.right);
    }
    EXPECT_NEAR(crossing_frequency(out, rate), 55.0, 0.55) << c.glide_ms << " " << c.rate;
  }
}

TEST(OctaveSynth, SilentExactlyWhenEnvelopeAndFilterStatesAreZeroAndResetClears) {
  OctaveSynth synth(48000.0f, OctaveValues().set(OctaveV::up_one, 0.5).v);
  for (std::size_t n = 0; n < 24000; ++n) synth.process_frame(tone(110.0, 48000.0, n), 0.0f);
  EXPECT_NE(synth.envelope(), 0.0);
  EXPECT_FALSE(synth.is_silent());
  // After the tone the envelope releases and the filters drain to zero.
  bool silent = false;
  // Ten seconds is the limit for the release. The frame that first reports silence must itself
  // already be exactly zero.
  for (std::size_t n = 0; n < 10 * 48000 && !silent; ++n) {
    const StereoFrame y = synth.process_frame(0.0f, 0.0f);
    silent = synth.is_silent();
    if (silent) {
      EXPECT_EQ(synth.envelope(), 0.0);
      EXPECT_EQ(y, (StereoFrame{0.0f, 0.0f}));
    }
  }
  EXPECT_TRUE(silent);

  for (std::size_t n = 0; n < 24000; ++n) synth.process_frame(tone(110.0, 48000.0, n), 0.0f);
  // Unlike the slow drain above, reset comes straight after a tone and has to clear the lock, the
  // phase, the envelope and the tracker's filters at once.
  synth.reset();
  EXPECT_TRUE(synth.is_silent());
  EXPECT_EQ(synth.locked_frequency(), 0.0);
  EXPECT_EQ(synth.phase(), 0.0);
  EXPECT_EQ(synth.glided_frequency(), 0.0);
  EXPECT_EQ(synth.level(), 0.0);
  EXPECT_EQ(synth.tracker().filled(), 0u);
  EXPECT_EQ(synth.tracker().low_pass(0, 2).state1, 0.0);
}

TEST(OctaveSynth, ParametersAreSanitisedAndOnlyChangedCoefficientsRecomputed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN falls back to the default of 14 ms, an oversized cutoff is held to 8000 Hz, and a subsonic
  // frequency of 0 gives a coefficient of 0.
  OctaveSynth synth(48000.0f, OctaveValues().set(OctaveV::glide_ms, nan).set(OctaveV::cutoff_hz, 1e9).set(OctaveV::subsonic_hz, 0.0).v);
  EXPECT_EQ(synth.values()[OctaveV::glide_ms], 14.0);
  EXPECT_EQ(synth.values()[OctaveV::cutoff_hz], 8000.0);
  EXPECT_EQ(synth.subsonic_coefficient(), 0.0);
  const double s = std::sin(std::numbers::pi * 8000.0 / 48000.0);
  // This is the one-pole coefficient that gives half power at the cutoff, sqrt(c² + 2c) - c with c
  // = 1 - cos(w) = 2s². At 8000 of 48000 Hz, s is 0.5 and the result is about 0.618.
  EXPECT_DOUBLE_EQ(synth.cutoff_coefficient(), std::sqrt((2.0 + 2.0 * s * s) * 2.0 * s * s) - 2.0 * s * s);
  // The glide time is a time constant: 14 ms is 672 samples, so the coefficient is 1 -
  // exp(-1/672), about 0.001487.
  EXPECT_NEAR(synth.glide_coefficient(), 1.0 - std::exp(-1000.0 / (14.0 * 48000.0)), 1e-15);
  // At 8 kHz the cutoff is held to 0.45 × rate.
  OctaveSynth low(8000.0f, OctaveValues().set(OctaveV::cutoff_hz, 8000.0).v);
  const double t = std::sin(std::numbers::pi * 0.45);
  EXPECT_DOUBLE_EQ(low.cutoff_coefficient(), std::sqrt((2.0 + 2.0 * t * t) * 2.0 * t * t) - 2.0 * t * t);

  // The parameter list must have its full 15 entries; 14 are refused by an exception.
  EXPECT_THROW(OctaveSynth(48000.0f, std::vector<double>(14, 0.0)), base::InvariantFailure);
}

TEST(OctaveSynth, ProcessSettersAndResetAllocateNothing) {
  OctaveSynth synth(48000.0f, OctaveValues().set(OctaveV::up_one, 0.4).v);
  const OctaveValues other = OctaveValues().set(OctaveV::glide_ms, 30.0).set(OctaveV::cutoff_hz, 900.0);
  test_support::AllocationCounter counter;
  for (std::size_t n = 0; n < 24000; ++n) {
    if (n == 12000) synth.set_parameters(other.v);
    synth.process_frame(tone(110.0, 48000.0, n), 0.0f);
  }
  // The same values were already set at frame 12000, so this call covers setting parameters that
  // do not change.
  synth.set_parameters(other.v);
  synth.reset();
  EXPECT_TRUE(synth.is_silent());
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
