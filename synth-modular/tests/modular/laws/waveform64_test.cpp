/*
 * Checks the binary64 oscillator and the LFO against values worked out by hand, then for long-run
 * drift and random input. The phase is held as a high and a low part against a period equal to the
 * sample rate, and advancing adds the frequency in Hz, so a fraction is the phase divided by the
 * period. next() gives the value at the current phase and then moves on, which is why the tests
 * place the phase first and read one sample.
 */
#include "synth/modular/laws/waveform64.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

WaveformOscillator64 at_phase(Waveform shape, double cycles, double frequency) {
  WaveformOscillator64 osc = WaveformOscillator64::create(48000.0);
  osc.set_frequency(frequency);
  osc.set_shape(static_cast<std::uint8_t>(shape));
  // The triangle's integrator is set to fit the phase placed here, -1 at phase 0, so a test that
  // wants other integrator values has to write them after this helper returns.
  osc.set_phase(cycles);
  return osc;
}

TEST(Waveform64, FractionAtIsThePhaseMinusX) {
  PhaseAccumulator64 p{0.25 * 48000.0, 0.0, 48000.0};
  EXPECT_EQ(phase64::fraction_at(p, 0.5), -0.25);
  EXPECT_EQ(phase64::fraction_at(p, 0.0), 0.25);
  EXPECT_EQ(phase64::fraction_at(p, 1.0), -0.75);
  // The low part counts: one third of a period as a double-double.
  PhaseAccumulator64 third{16000.0, 0.0, 48000.0};
  EXPECT_NEAR(phase64::fraction_at(third, 0.0), 1.0 / 3.0, 1e-16);
}

TEST(Waveform64, SawAndSineAtKnownPhases) {
  // increment 0.01 at 48 kHz is 480 Hz.
  EXPECT_EQ(at_phase(Waveform::Saw, 0.25, 480.0).next(), -0.5);
  // Half an increment after the wrap the plain saw is 2 x 0.005 - 1 = -0.99, and the step
  // correction of -0.25 is subtracted, giving -0.74. Half an increment before the wrap 0.99 - 0.25
  // gives 0.74.
  EXPECT_NEAR(at_phase(Waveform::Saw, 0.005, 480.0).next(), -0.74, 1e-15);
  // Just before the wrap the other side of the step.
  const double late = at_phase(Waveform::Saw, 0.995, 480.0).next();
  EXPECT_NEAR(late, 0.74, 1e-12);
  EXPECT_EQ(at_phase(Waveform::Sine, 0.25, 480.0).next(), 1.0);
  EXPECT_EQ(at_phase(Waveform::Sine, 0.75, 480.0).next(), -1.0);
  EXPECT_NEAR(at_phase(Waveform::Sine, 0.125, 480.0).next(), std::sqrt(0.5), 1e-15);
}

TEST(Waveform64, NaivePulseWithoutIncrement) {
  for (int i = 0; i < 100; ++i) {
    const double phase = i / 100.0;
    PhaseAccumulator64 p{};
    // The period has to be in place before set_fraction, which stores the phase as a share of it:
    // 0.25 of 48000 is kept as 12000.
    p.period = 48000.0;
    sync_phase::set_fraction(p, phase);
    // A zero increment leaves no width for the edge correction, so the bare pulse remains. Phase
    // 0.5 itself already belongs to the low half.
    EXPECT_EQ(WaveformOscillator64::pulse(p, 0.5, 0.0), phase < 0.5 ? 1.0 : -1.0) << phase;
  }
}

TEST(Waveform64, PulseStepsAreBandLimited) {
  // Halfway into the step after the rising edge the correction is 3/4.
  PhaseAccumulator64 p{0.005 * 48000.0, 0.0, 48000.0};
  EXPECT_NEAR(WaveformOscillator64::pulse(p, 0.5, 0.01), 0.75, 1e-12);
  PhaseAccumulator64 q{0.505 * 48000.0, 0.0, 48000.0};
  // The falling edge mirrors the rising one: -1 + 0.25 at half an increment past the pulse width.
  EXPECT_NEAR(WaveformOscillator64::pulse(q, 0.5, 0.01), -0.75, 1e-12);
}

TEST(Waveform64, TriangleIntegratorHeldAtTwo) {
  WaveformOscillator64 osc = at_phase(Waveform::Triangle, 0.1, 480.0);
  osc.integrator = 1.9999999;
  osc.compensation = 1e-9;
  // Without leak nothing pulls the integrator back. Ten steps from phase 0.1 stay in the high half
  // of the pulse and keep pushing up, so the hold at 2 is reached and the compensation is cleared
  // with it.
  osc.leak = 0.0;
  for (int i = 0; i < 10; ++i) (void)osc.next();
  EXPECT_EQ(osc.integrator, 2.0);
  EXPECT_EQ(osc.compensation, 0.0);
}

TEST(Waveform64, TriangleFollowsTheNaiveShape) {
  WaveformOscillator64 osc = at_phase(Waveform::Triangle, 0.0, 480.0);
  EXPECT_EQ(osc.integrator, -1.0);
  double peak = -2.0;
  // 480 Hz takes 100 samples per cycle, so this loop covers one full period and must meet the
  // peak.
  for (int i = 0; i < 100; ++i) peak = std::max(peak, osc.next());
  EXPECT_NEAR(peak, 1.0, 0.15);
}

TEST(Waveform64, FrequencySetUp) {
  WaveformOscillator64 osc = WaveformOscillator64::create(48000.0);
  osc.set_frequency(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(osc.frequency, 440.0);
  osc.set_frequency(-5.0f);
  EXPECT_EQ(osc.frequency, 0.0);
  // At 0 Hz a quarter of the increment would be no leak at all; the value is 1 / 7200 instead. At
  // the cap of 0.45 x 48000 = 21600 Hz the quarter applies.
  EXPECT_EQ(osc.leak, 1.0 / (0.15 * 48000.0));
  osc.set_frequency(1e9);
  EXPECT_EQ(osc.frequency, 21600.0);
  EXPECT_EQ(osc.increment, 0.45);
  EXPECT_EQ(osc.leak, 0.45 / 4.0);
  osc.set_phase(-0.25);
  EXPECT_EQ(sync_phase::fraction(osc.phase), 0.75);
  osc.set_phase(std::numeric_limits<float>::infinity());
  EXPECT_EQ(osc.phase.hi, 0.0);
}

TEST(Waveform64, LfoWithoutStepKeepsItsPhase) {
  LfoPhase64 lfo;
  sync_phase::set_fraction(lfo.phase, 0.25);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lfo.next_value(), 1.0f);
  EXPECT_EQ(lfo.phase.hi, 12000.0);
  lfo.triangle = 1;
  EXPECT_EQ(lfo.next_value(), 0.0f);
  // The step is in units of the period, so 12000 of 48000 is a quarter cycle per call.
  lfo.step = 12000.0f;
  EXPECT_EQ(lfo.next_value(), 0.0f);  // value before the step
  EXPECT_EQ(lfo.next_value(), 1.0f);  // phase 0.5
}

TEST(Waveform64, NoDriftOverAHundredMillionSamples) {
  WaveformOscillator64 osc = WaveformOscillator64::create(48000.0);
  osc.set_frequency(440.0);
  constexpr std::uint64_t kSamples = 100'000'000;
  for (std::uint64_t i = 0; i < kSamples; ++i) sync_phase::advance_free(osc.phase, osc.frequency, 1.0);
  // The exact phase is an integer remainder: 440 x 10^8 mod 48000 = 32000, a fraction of 2/3. The
  // product exceeds 32 bits, hence the ull constants. The tolerance is a single unit in the last
  // place.
  const double expected = static_cast<double>((440ull * kSamples) % 48000ull) / 48000.0;
  EXPECT_NEAR(sync_phase::fraction(osc.phase), expected, std::nextafter(expected, 1.0) - expected);
}

TEST(Waveform64, RandomSetUpStaysFiniteWithoutAllocating) {
  std::mt19937 rng(66);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 5e-324, -5e-324, 1e300, -1e300};
  std::uniform_real_distribution<double> uniform(-30000.0, 30000.0);
  WaveformOscillator64 osc = WaveformOscillator64::create(44100.0);
  LfoPhase64 lfo;
  test_support::AllocationCounter allocations;
  for (int i = 0; i < 20000; ++i) {
    const auto pick = [&] { return rng() % 4 == 0 ? specials[rng() % std::size(specials)] : uniform(rng); };
    // The differing intervals 7, 11, 13 and 17 make frequency, phase, shape and width change in
    // shifting combinations.
    if (i % 7 == 0) osc.set_frequency(pick());
    if (i % 11 == 0) osc.set_phase(pick());
    if (i % 13 == 0) osc.set_shape(static_cast<std::uint8_t>(rng() % 4));
    // Gives widths from 0.05 to 0.94, so the pulse never closes fully.
    if (i % 17 == 0) osc.width = 0.05 + (rng() % 90) / 100.0;
    const double v = osc.next();
    // The triangle's integrator may go up to 2, but the output still has to stay within -1 and 1.
    ASSERT_TRUE(std::isfinite(v) && v >= -1.0 && v <= 1.0) << i;
    // Steps run from -300 to 300, so the LFO also moves backwards.
    if (i % 5 == 0) lfo.step = static_cast<float>(uniform(rng) / 100.0);
    lfo.triangle = static_cast<std::uint8_t>(i % 2);
    ASSERT_TRUE(std::isfinite(lfo.next_value()));
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace synth
