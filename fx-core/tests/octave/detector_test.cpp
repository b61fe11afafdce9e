/*
 * Drives a pitch detector with generated stereo frames and checks both its readings and the
 * filtered audio it writes back into the frame. A push filters the frame, gathers decimated
 * samples and analyses them at a fixed interval; frames in between return a pending tag. The
 * shared runner sorts the readings into pitched and empty ones. The tests go from constants
 * derived from the rate, through analysis timing and measured accuracy, to the choice between
 * octaves, reset and allocation.
 */
#include "fx/octave/detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

// A guitar-like tone: harmonics falling as 1/k with a little phase spread.
double harmonic_tone(double f, double rate, std::size_t n) {
  // The 1/k weights add up to 2.45, so the factor 0.4 keeps the peak at or below 0.98.
  double x = 0.0;
  for (int k = 1; k <= 6; ++k) x += std::sin(2.0 * std::numbers::pi * f * k * n / rate + 0.3 * k) / k;
  return 0.4 * x;
}

double detector_sine(double f, double rate, std::size_t n, double amplitude = 0.5) {
  return amplitude * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(n) / rate);
}

// The last pitched reading of `frames` frames of a signal; counts the
// analyses that found nothing.
struct Readings {
  // Stays at its initial value when no analysis found a pitch, so tests check the tag before they
  // use the frequency.
  PitchReading last{};
  std::size_t pitched = 0;
  std::size_t none = 0;
};

template <class Signal>
Readings run(OctavePitchDetector& detector, std::size_t frames, double upper, Signal signal) {
  Readings r;
  for (std::size_t n = 0; n < frames; ++n) {
    // Both channels get the same sample. The array is rebuilt for each frame because push
    // overwrites it with the filtered signal.
    std::array<double, 2> frame = {signal(n), signal(n)};
    const PitchReading reading = detector.push(frame, upper);
    if (reading.tag == PitchReading::kPitch) {
      r.last = reading;
      ++r.pitched;
    } else if (reading.tag == PitchReading::kNone) {
      ++r.none;
    }
  }
  return r;
}

TEST(OctavePitchDetector, RateConstants) {
  struct Case {
    float rate;
    std::uint64_t d;
    double b, low_pass;
    std::uint64_t lag, window, interval, skip;
  };
  // In these rows the decimation factor is rate / 3000 rounded down: 44100 gives 14 and 8999 gives
  // 2, not 3. The decimated rate is rate / d, and the low-pass cutoff is 0.28 times that, held to
  // 920, so 3150 gives 882 while 4000 would give 1120 and is capped.
  const Case cases[] = {{48000.0f, 16, 3000.0, 840.0, 137, 108, 11, 36},
                        {44100.0f, 14, 3150.0, 882.0, 144, 113, 11, 38},
                        {8000.0f, 2, 4000.0, 920.0, 182, 144, 14, 48},
                        {8999.0f, 2, 4499.5, 920.0, 205, 162, 16, 54}};
  for (const Case& c : cases) {
    const OctavePitchDetector detector(c.rate);
    EXPECT_EQ(detector.decimation(), c.d) << c.rate;
    EXPECT_EQ(detector.decimated_rate(), c.b) << c.rate;
    EXPECT_NEAR(detector.low_pass_hz(), c.low_pass, 1e-9) << c.rate;
    EXPECT_EQ(detector.maximum_lag(), c.lag) << c.rate;
    EXPECT_EQ(detector.window(), c.window) << c.rate;
    EXPECT_EQ(detector.analysis_interval(), c.interval) << c.rate;
    EXPECT_EQ(detector.skip(), c.skip) << c.rate;
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(detector.low_pass(1, k).cutoff, c.low_pass, 1e-9);
      EXPECT_DOUBLE_EQ(detector.low_pass(1, k).k, 1.0 / OctavePitchDetector::kLowPassQ[k]);
    }
  }
}

TEST(OctavePitchDetector, SilenceAnalysesToNothingAndPendingFramesAreStillFiltered) {
  OctavePitchDetector detector(48000.0f);
  const Readings silent = run(detector, 48000, 350.0, [](std::size_t) { return 0.0; });
  EXPECT_EQ(silent.pitched, 0u);
  // The first analysis runs on the first decimated frame, then every 11.
  EXPECT_EQ(silent.none, (48000u - 16u) / 176u + 1u);

  // The frame comes back through the same sections a reference builds.
  OctavePitchDetector fresh(48000.0f);
  // The reference is a 12 Hz high-pass followed by four low-pass stages at 840 Hz, the cutoff for
  // a 48000 Hz rate. The comparison is exact, so the order of the stages and their coefficients
  // must match those in push.
  filter::SvfSection64 high = filter::tpt_f64_rate(48000.0f);
  filter::tpt_f64(high, 12.0, 0.7071067811865476);
  std::array<filter::SvfSection64, 4> low;
  for (std::size_t k = 0; k < 4; ++k) {
    low[k] = filter::tpt_f64_rate(48000.0f);
    filter::tpt_f64(low[k], 840.0, OctavePitchDetector::kLowPassQ[k]);
  }
  for (std::size_t n = 0; n < 400; ++n) {
    const double x = detector_sine(440.0, 48000.0, n);
    std::array<double, 2> frame = {x, 0.25 * x};
    const PitchReading reading = fresh.push(frame, 350.0);
    double y = filter::svf_tick(high, x).high;
    for (auto& s : low) y = filter::svf_tick(s, y).low;
    ASSERT_EQ(frame[0], y) << n;
    // Counting from zero, analyses fall on frames 15, 191 and 367. The filtered sample is compared
    // on the pending frames as well.
    const bool analysed = n >= 15 && (n - 15) % 176 == 0;
    ASSERT_EQ(reading.tag != PitchReading::kPending, analysed) << n;
  }
}

TEST(OctavePitchDetector, MeasuredPitchOfSteadyTones) {
  struct Case {
    const char* name;
    float rate;
    double f;
    bool harmonic;
    double tolerance;
  };
  const Case cases[] = {
      {"110 sine", 48000.0f, 110.0, false, 0.005},   {"82.41 sine", 48000.0f, 82.41, false, 0.01},
      {"329.63 sine", 48000.0f, 329.63, false, 0.01}, {"110 guitar", 48000.0f, 110.0, true, 0.01},
      {"196 guitar", 44100.0f, 196.0, true, 0.01},    {"82.41 guitar", 8000.0f, 82.41, true, 0.01},
  };
  for (const Case& c : cases) {
    OctavePitchDetector detector(c.rate);
    const double rate = c.rate;
    const Readings r = run(detector, static_cast<std::size_t>(rate), 350.0, [&](std::size_t n) {
      return c.harmonic ? harmonic_tone(c.f, rate, n) : detector_sine(c.f, rate, n);
    });
    ASSERT_EQ(r.last.tag, PitchReading::kPitch) << c.name;
    // The tolerance is relative: 0.005 on 110 Hz allows 0.55 Hz.
    EXPECT_NEAR(r.last.frequency, c.f, c.tolerance * c.f) << c.name;
    EXPECT_LE(r.last.confidence, 1.0) << c.name;
    if (!c.harmonic) {
      EXPECT_GE(r.last.confidence, 0.95) << c.name;
    }
  }
}

TEST(OctavePitchDetector, PrefersTheOctaveAboveTheRangeOverASubharmonicInside) {
  // Period of 110 Hz, but nearly periodic at 220 Hz.
  const auto signal = [](std::size_t n) { return detector_sine(220.0, 48000.0, n) + detector_sine(110.0, 48000.0, n, 0.03); };
  struct Case {
    double upper;
    double expected;
  };
  // With the limit at 150, the 220 Hz reading lies above it, so a caller can reject the note; 110
  // would pass as a note in range. With the limit at 300 both lie inside, and the exact period of
  // 110 Hz is reported.
  for (const Case c : {Case{150.0, 220.0}, Case{300.0, 110.0}}) {
    OctavePitchDetector detector(48000.0f);
    const Readings r = run(detector, 24000, c.upper, signal);
    ASSERT_EQ(r.last.tag, PitchReading::kPitch) << c.upper;
    EXPECT_NEAR(r.last.frequency, c.expected, 0.01 * c.expected) << c.upper;
  }
}

TEST(OctavePitchDetector, ResetRestoresTheFreshState) {
  OctavePitchDetector detector(44100.0f);
  // 5000 frames are 357 groups of 14 plus 2, so the reset comes in the middle of a decimation
  // group and has to clear that count too.
  run(detector, 5000, 350.0, [](std::size_t n) { return detector_sine(150.0, 44100.0, n); });
  detector.reset();
  EXPECT_EQ(detector.filled(), 0u);
  EXPECT_EQ(detector.high_pass(0).state1, 0.0);
  EXPECT_EQ(detector.low_pass(1, 3).state2, 0.0);
  // The first analysis comes after a full interval, as from new.
  OctavePitchDetector fresh(44100.0f);
  for (std::size_t n = 0; n < 3000; ++n) {
    std::array<double, 2> a = {detector_sine(100.0, 44100.0, n), 0.0};
    // Each detector needs its own copy, since push changes the frame in place. Comparing the
    // copies afterwards also shows any filter state left over from before the reset.
    std::array<double, 2> b = a;
    const PitchReading x = detector.push(a, 350.0);
    const PitchReading y = fresh.push(b, 350.0);
    ASSERT_EQ(x.tag, y.tag) << n;
    ASSERT_EQ(x.frequency, y.frequency) << n;
    ASSERT_EQ(a, b) << n;
  }
}

TEST(OctavePitchDetector, PushAndResetAllocateNothing) {
  OctavePitchDetector detector(48000.0f);
  // Construction is left out of the count. The 20000 frames include 114 analyses, so the analysis
  // itself is measured along with the filtering.
  test_support::AllocationCounter counter;
  run(detector, 20000, 350.0, [](std::size_t n) { return harmonic_tone(110.0, 48000.0, n); });
  detector.reset();
  EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace fx
