/*
 * Checks the comb resonator's arithmetic below the level of a whole node. A sample rate and a
 * frequency floor become a layout, raw settings are sanitised against that layout, and from both a
 * tuning is prepared, with its delay, interpolation weight and loop gain. The state keeps the
 * layout's history buffer together with the current settings and tuning, and its update prepares a
 * new tuning when a setting that affects it changes. Most expected values are worked out by hand,
 * while the ring test runs the real loop on an impulse and measures pitch and decay from the
 * result.
 */
#include "synth/comb/tuning.hpp"
#include "synth/modular/nodes/comb/node.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "base/numbers.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::CombLayout;
using synth::CombLayoutError;
using synth::CombMode;
using synth::CombResonatorState;
using synth::CombSettings;
using synth::CombTuning;

using base::kNaN;
using base::kInf;

// Dereferences the result unchecked, so pass only a rate and minimum that the layout accepts.
CombLayout layout(double rate = 48000.0, std::uint16_t minimum = 20) { return *CombLayout::create(rate, minimum); }

TEST(CombLayout, ChecksAndSizes) {
  struct Case {
    double rate;
    std::uint16_t minimum;
    CombLayoutError error;
  };
  // Rates from 8000 to 1536000 Hz and minimums from 20 to 1000 Hz are accepted, both ends
  // included. The row with both values wrong fixes the order of the checks: the sample rate is
  // reported first.
  const Case refused[] = {
      {7999.99, 20, CombLayoutError::InvalidSampleRate},
      {1536000.01, 20, CombLayoutError::InvalidSampleRate},
      {kNaN, 20, CombLayoutError::InvalidSampleRate},
      {kInf, 20, CombLayoutError::InvalidSampleRate},
      {7999.99, 19, CombLayoutError::InvalidSampleRate},
      {48000.0, 19, CombLayoutError::InvalidMinimumFrequency},
      {48000.0, 1001, CombLayoutError::InvalidMinimumFrequency},
  };
  for (const Case& c : refused) {
    const auto got = CombLayout::create(c.rate, c.minimum);
    ASSERT_FALSE(got.has_value()) << c.rate << " " << c.minimum;
    EXPECT_EQ(got.error(), c.error) << c.rate << " " << c.minimum;
  }
  struct Size {
    double rate;
    std::uint16_t minimum;
    std::uint64_t capacity;
  };
  // The capacity is the longest period rounded up to whole samples, plus 4. For 44100 Hz and 1000
  // Hz that is 44.1, rounded to 45, and 49 in all. Each sample is a double, hence 8 bytes apiece.
  for (const Size s : {Size{48000.0, 20, 2404}, Size{8000.0, 1000, 12}, Size{1536000.0, 20, 76804},
                       Size{44100.0, 1000, 49}}) {
    const auto got = CombLayout::create(s.rate, s.minimum);
    ASSERT_TRUE(got.has_value()) << s.rate;
    EXPECT_EQ(got->capacity, s.capacity) << s.rate;
    EXPECT_EQ(got->bytes, s.capacity * 8) << s.rate;
  }
  EXPECT_EQ(CombLayout::create(8000.0, 1000)->bytes, 96u);
  EXPECT_EQ(synth::debug_text(layout()),
            "CombLayout { sample_rate: 48000.0, minimum_frequency_hz: 20, capacity: 2404, bytes: 19232 }");
}

TEST(CombSettings, SanitisingTakesDefaultsThenClamps) {
  const CombSettings nonfinite{kNaN, kInf, -kInf, kNaN, kNaN, kInf, kNaN};
  const CombSettings d = synth::comb_settings::sanitize(nonfinite, layout());
  EXPECT_EQ(d.frequency_hz, 440.0);
  // Infinity takes the default like NaN does; it is not treated as a very large value and clamped
  // to 0.999999.
  EXPECT_EQ(d.feedback, 0.8);
  EXPECT_EQ(d.damping, 0.25);
  EXPECT_EQ(d.decay_ms, 1000.0);
  EXPECT_EQ(d.input_gain, 1.0);
  EXPECT_EQ(d.output_gain, 1.0);
  EXPECT_EQ(d.mix, 1.0);
  const CombSettings high = synth::comb_settings::sanitize({1e6, 2.0, 1.0, 1e9, 9.0, 9.0, 2.0}, layout());
  EXPECT_EQ(high.frequency_hz, 6000.0);
  EXPECT_EQ(high.feedback, 0.999999);
  EXPECT_EQ(high.damping, 0.95);
  EXPECT_EQ(high.decay_ms, 60000.0);
  EXPECT_EQ(high.input_gain, 4.0);
  EXPECT_EQ(high.output_gain, 4.0);
  EXPECT_EQ(high.mix, 1.0);
  const CombSettings low = synth::comb_settings::sanitize({1.0, -2.0, -1.0, 0.0, -1.0, -9.0, -1.0}, layout());
  EXPECT_EQ(low.frequency_hz, 20.0);
  EXPECT_EQ(low.feedback, -0.999999);
  EXPECT_EQ(low.damping, 0.0);
  EXPECT_EQ(low.decay_ms, 50.0);
  EXPECT_EQ(low.input_gain, 0.0);
  // The output gain may be negative and so invert the signal, with a range of -4 to 4, while the
  // input gain stops at 0.
  EXPECT_EQ(low.output_gain, -4.0);
  EXPECT_EQ(low.mix, 0.0);
}

// Each control on its own: the default for a non-finite value, then the
// clamp; the frequency's ceiling is the rate / 8 and its floor the layout's
// minimum, at every supported rate.
TEST(CombSettings, OneControlAtATime) {
  struct Case {
    double rate;
    std::uint16_t minimum;
    int control;
    double raw;
    double sanitised;
  };
  // At 8000 Hz with a minimum of 1000 the ceiling is 8000 / 8 = 1000 as well, so one frequency is
  // left. NaN first becomes the default 440 and is then raised to 1000, which shows that the clamp
  // follows the default.
  const Case cases[] = {
      {48000.0, 20, 0, 30000.0, 6000.0}, {48000.0, 20, 0, kInf, 440.0},  {8000.0, 1000, 0, kNaN, 1000.0},
      {8000.0, 1000, 0, 999.0, 1000.0},  {1536000.0, 20, 0, 1e9, 192000.0}, {48000.0, 20, 1, 1.5, 0.999999},
      {48000.0, 20, 1, -1.5, -0.999999}, {48000.0, 20, 3, 10.0, 50.0},    {48000.0, 20, 2, 0.95, 0.95},
      {48000.0, 20, 5, -kInf, 1.0},      {48000.0, 20, 6, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    // Starts from the defaults in the order of the settings' fields, and the case then replaces
    // the one value that its control number selects.
    std::array<double, 7> raw{440.0, 0.8, 0.25, 1000.0, 1.0, 1.0, 1.0};
    raw[c.control] = c.raw;
    const CombSettings s =
        synth::comb_settings::sanitize({raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6]}, layout(c.rate, c.minimum));
    const std::array<double, 7> out{s.frequency_hz, s.feedback, s.damping, s.decay_ms, s.input_gain, s.output_gain, s.mix};
    EXPECT_EQ(out[c.control], c.sanitised) << "control " << c.control << " of " << c.raw << " at " << c.rate;
  }
}

TEST(CombTuning, FeedbackModeDelays) {
  struct Case {
    double frequency;
    double feedback;
    double delay;  // the loop delay with no damping
  };
  // With positive or zero feedback the loop delay is a full period, 48000 / 480 = 100. Negative
  // feedback inverts the signal on each pass, which supplies half a cycle, so the delay is half a
  // period, 50.
  for (const Case c : {Case{480.0, 0.5, 100.0}, Case{440.0, 0.0, 48000.0 / 440.0}, Case{480.0, -0.5, 50.0},
                       Case{700.0, -0.999999, 48000.0 / 1400.0}}) {
    const CombTuning t = synth::comb_tuning::prepare(layout(), CombMode::Feedback, {c.frequency, c.feedback, 0.0});
    const double omega = 2.0 * M_PI * c.frequency / 48000.0;
    // The small addition keeps a quotient that falls just short of a whole number, such as
    // 99.9999999999, from being floored to 99.
    EXPECT_EQ(t.delay_samples, static_cast<std::uint64_t>(std::floor(c.delay + 1e-9))) << c.frequency;
    // The interpolation weight delays the phase by exactly the fraction.
    const double w = t.fraction_weight;
    // Mixing a sample with its predecessor as 1 - w and w gives the response 1 - w + w e^(-j
    // omega), and this is its phase lag. The lag is not w x omega in general, so the weight is
    // solved for the set frequency: at 440 Hz the delay of 109.09 needs a lag of 0.09 samples
    // beyond 109.
    const double lag = std::atan2(w * std::sin(omega), 1.0 - w + w * std::cos(omega));
    EXPECT_NEAR(lag, (c.delay - static_cast<double>(t.delay_samples)) * omega, 1e-12) << c.frequency;
    EXPECT_EQ(t.gain, c.feedback);
    EXPECT_EQ(t.unclamped_gain, c.feedback);
    EXPECT_FALSE(t.gain_limited);
    EXPECT_EQ(t.decay_per_sample, 1.0);
  }
}

// Runs the node's loop on a unit impulse and returns the delayed reads.
std::vector<double> ring(const CombTuning& t, std::size_t samples) {
  // The state is created in Feedback mode for all cases; the tuning put in its place on the next
  // line brings the gain and delay of the mode under test.
  synth::CombResonatorState state = synth::CombResonatorState::create(layout(), synth::CombMode::Feedback);
  state.tuning = t;
  std::vector<double> out;
  for (std::size_t n = 0; n < samples; ++n) {
    out.push_back(synth::CombResonatorNode::loop(state, n == 0 ? 1.0 : 0.0).read);
  }
  return out;
}

// The Hann-windowed component at omega of the first difference of y, which
// keeps the slow modes at and near 0 Hz out of the measurement.
double amplitude_at(const std::vector<double>& y, std::size_t start, std::size_t length, double omega) {
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t n = start + i;
    const double slope = y[n + 1] - y[n];
    // Tapering both ends of the window keeps the other harmonics of the ring from leaking into the
    // measured one.
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(length));
    sum += hann * slope * std::polar(1.0, -omega * static_cast<double>(n));
  }
  return std::abs(sum);
}

TEST(CombTuning, TheLoopRingsAtTheSetFrequencyAndDecaysInTheSetTime) {
  struct Case {
    CombMode mode;
    double frequency;
    double feedback;
    double damping;
    double decay_ms;
  };
  const Case cases[] = {
      {CombMode::DecayPositive, 480.0, 0.0, 0.6, 200.0},
      {CombMode::DecayNegative, 480.0, 0.0, 0.6, 200.0},
      {CombMode::DecayPositive, 1234.5, 0.0, 0.3, 500.0},
      {CombMode::DecayNegative, 97.0, 0.0, 0.1, 150.0},
      {CombMode::Feedback, 480.0, 0.9, 0.6, 1000.0},
      {CombMode::Feedback, 733.0, -0.9, 0.6, 1000.0},
  };
  constexpr double kRate = 48000.0;
  for (const Case& c : cases) {
    const CombTuning t = synth::comb_tuning::prepare(layout(), c.mode, {c.frequency, c.feedback, c.damping, c.decay_ms});
    ASSERT_FALSE(t.gain_limited);
    const std::size_t decay_samples = static_cast<std::size_t>(c.decay_ms * kRate / 1000.0);
    const std::size_t window = static_cast<std::size_t>(std::round(10.0 * kRate / c.frequency));
    // The pitch search reads windows 1 and 2 and the decay check reads one window after
    // decay_samples, so three extra windows and one sample for the difference cover both.
    const std::vector<double> y = ring(t, decay_samples + 3 * window + 1);

    const double omega = 2.0 * M_PI * c.frequency / kRate;
    double best = 0.0, best_omega = 0.0;
    // Searches 5 % to either side in steps of 0.01 %; the tolerance below is 0.2 %, or 20 steps.
    for (int i = -500; i <= 500; ++i) {
      const double candidate = omega * (1.0 + i * 1e-4);
      const double a = amplitude_at(y, window, 2 * window, candidate);
      if (a > best) best = a, best_omega = candidate;
    }
    EXPECT_NEAR(best_omega / omega, 1.0, 2e-3) << c.frequency;

    // Feedback mode is given a gain and not a time, so it has no decay target to measure.
    if (c.mode != CombMode::Feedback) {
      const double start = amplitude_at(y, 0, window, omega);
      const double end = amplitude_at(y, decay_samples, window, omega);
      // The level falls exponentially, so the time for a factor of 1000 (60 dB) follows from the
      // logarithm of the drop. If start / end is exactly 1000, the result is decay_samples itself.
      const double measured = static_cast<double>(decay_samples) * std::log(1000.0) / std::log(start / end);
      EXPECT_NEAR(measured / static_cast<double>(decay_samples), 1.0, 0.01) << c.frequency;
      // Multiplied over decay_samples this factor gives 1/1000; for 200 ms that is 9600 samples.
      EXPECT_NEAR(t.decay_per_sample, std::exp(-std::log(1000.0) / static_cast<double>(decay_samples)), 1e-12);
    }
  }
}

TEST(CombTuning, ALongLowDecayIsLimited) {
  for (const CombMode mode : {CombMode::DecayPositive, CombMode::DecayNegative}) {
    // A 60 s decay may lose only about 0.12 % per period of 480 samples, but damping of 0.95 takes
    // off more than that. The loop gain that would make up for it lies above 0.999999, so it is
    // held there and the ring dies sooner than asked.
    const CombTuning t = synth::comb_tuning::prepare(layout(), mode, {100.0, 0.0, 0.95, 60000.0});
    EXPECT_TRUE(t.gain_limited);
    EXPECT_GT(std::fabs(t.unclamped_gain), 0.999999);
    EXPECT_EQ(t.gain, mode == CombMode::DecayPositive ? 0.999999 : -0.999999);
  }
  // Feedback mode never reports a limit.
  EXPECT_FALSE(synth::comb_tuning::prepare(layout(), CombMode::Feedback, {100.0, 5.0, 0.95, 60000.0}).gain_limited);
}

TEST(CombResonatorState, BuildsWithDefaultsAndOneAllocation) {
  test_support::AllocationCounter counter;
  const CombResonatorState s = CombResonatorState::create(layout(), CombMode::DecayPositive);
  // The single allocation is the history buffer.
  EXPECT_EQ(counter.count(), 1u);
  EXPECT_EQ(s.history.capacity(), 2404u);
  EXPECT_EQ(s.history.written(), 0u);
  EXPECT_EQ(s.damped, 0.0);
  EXPECT_EQ(s.tuning, synth::comb_tuning::prepare(layout(), CombMode::DecayPositive, CombSettings{}));
  EXPECT_EQ(s.settings.frequency_hz, 440.0);
}

TEST(CombResonatorState, UpdateRetunesOnlyForTheTuningSettings) {
  CombResonatorState s = CombResonatorState::create(layout(), CombMode::Feedback);
  test_support::AllocationCounter counter;

  const CombTuning before = s.tuning;
  // Only the two gains and the mix differ from the defaults, and none of them enters the tuning.
  CombResonatorState::update(s, {440.0, 0.8, 0.25, 1000.0, 2.0, -3.0, 0.25});
  EXPECT_EQ(s.tuning, before);
  EXPECT_EQ(s.settings.mix, 0.25);
  EXPECT_EQ(s.settings.input_gain, 2.0);

  // Past the clamp the tuned frequency stays, but the raw request is new.
  CombResonatorState::update(s, {9000.0, 0.8, 0.25, 1000.0, 2.0, -3.0, 0.25});
  EXPECT_EQ(s.tuning.requested_frequency, 9000.0);
  EXPECT_EQ(s.tuning.frequency, 6000.0);
  // 9000 and 12000 both clamp to 6000, so a comparison of clamped frequencies would miss this
  // change; the raw request must be part of it.
  CombResonatorState::update(s, {12000.0, 0.8, 0.25, 1000.0});
  EXPECT_EQ(s.tuning.requested_frequency, 12000.0);

  CombResonatorState::update(s, {500.0, -0.5, 0.0, 1000.0});
  EXPECT_EQ(s.tuning, synth::comb_tuning::prepare(layout(), CombMode::Feedback, {500.0, -0.5, 0.0}));
  CombResonatorState::update(s, {kNaN, -0.5, 0.0, 1000.0});
  EXPECT_EQ(s.tuning.frequency, 440.0);
  // The default replaces NaN before the request is stored. A stored NaN would compare unequal to
  // itself and cause a new tuning on every update.
  EXPECT_EQ(s.tuning.requested_frequency, 440.0);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(CombObservation, ValuesBecomeFiniteBinary32) {
  // The large value in the eighth place lies halfway between FLT_MAX and 2^128. A plain cast would
  // round it to infinity, so limiting only after a check of the double for infinity is not enough.
  const std::array<double, 10> in{kNaN, kInf, -kInf, 1e39, -1e39, 0.1, -0.0, 3.4028235677973366e38, 1.0, 440.0};
  const auto out = synth::CombObservation::to_binary32(in);
  const std::array<float, 10> want{0.0f, 0.0f, 0.0f, FLT_MAX, -FLT_MAX, 0.1f, -0.0f, FLT_MAX, 1.0f, 440.0f};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

}  // namespace
