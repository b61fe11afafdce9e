/*
 * Checks how a pitch delivery turns notes, bends and glide laws into a frequency. The slew step is
 * tested alone first, then the delivery built on it: validation of laws, summing and clamping,
 * caching, gliding, retargeting and reset. A delivery keeps its state between calls, so the order
 * of start_note, set_law and advance within a test matters. Most results are compared exactly,
 * since arriving precisely on a target is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synth/modular/control/control_law.hpp"
#include "synth/modular/runtime/pitch_delivery.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClampRange, LinearStepsLandExactlyOnTheTarget) {
  // 24 per second at 48000: 2000 steps from 0 to 1, the last one exact.
  const double coefficient = 24.0 / 48000.0;
  double value = 0.0;
  double compensation = 0.0;
  int steps = 0;
  // The cap of 5000 ends the loop if the value never lands on 1.0. Adding 0.0005 again and again
  // gathers rounding error, which is what the carried compensation is for.
  while (value != 1.0 && steps < 5000) {
    const double next = control_law::clamp_range_f64(coefficient, SlewMode::Linear, value, 1.0, compensation);
    ASSERT_GE(next, value);
    ASSERT_LE(next, 1.0);
    value = next;
    ++steps;
  }
  EXPECT_EQ(steps, 2000);
  EXPECT_EQ(compensation, 0.0);
}

TEST(ClampRange, Cases) {
  struct Case {
    double coefficient;
    SlewMode mode;
    double current, target, compensation;
    double expected, expected_compensation;
  };
  // The first row keeps its carry of 0.25, while the row that arrives by a covering step clears
  // it.
  const Case cases[] = {
      // d = 0 gives the target.
      {0.5, SlewMode::Linear, 2.0, 2.0, 0.25, 2.0, 0.25},
      // Linear coefficient 0 freezes.
      {0.0, SlewMode::Linear, 0.0, 1.0, 0.0, 0.0, 0.0},
      // A coefficient covering the distance arrives and clears the carry.
      {3.0, SlewMode::Linear, 0.0, -2.0, 1e-17, -2.0, 0.0},
      // Falling by the coefficient.
      {0.25, SlewMode::Linear, 1.0, 0.0, 0.0, 0.75, 0.0},
      // Exponential: the fraction of the distance, kept between the ends.
      {0.5, SlewMode::Exponential, 0.0, 4.0, 0.0, 2.0, 0.0},
      {1.5, SlewMode::Exponential, 0.0, 4.0, 0.0, 4.0, 0.0},
  };
  for (const Case& c : cases) {
    // The carry is passed by reference and written back, so each case works on its own copy.
    double compensation = c.compensation;
    EXPECT_EQ(control_law::clamp_range_f64(c.coefficient, c.mode, c.current, c.target, compensation), c.expected)
        << c.current << " -> " << c.target;
    EXPECT_EQ(compensation, c.expected_compensation);
  }
}

TEST(PitchDelivery, OffLawAndInvalidLawsInstallTheOffRates) {
  // The default law is off; the other two are refused for a negative rate and for a zero time. All
  // three must end up as the default law, with its rates set but not gliding.
  for (const GlideLaw law : {GlideLaw{}, GlideLaw{GlideKind::Linear, -1.0f, 5.0f},
                             GlideLaw{GlideKind::Exponential, 0.0f, 100.0f}}) {
    const PitchDelivery d = PitchDelivery::create(law, 48000.0);
    ASSERT_TRUE(d.glide());
    EXPECT_EQ(d.glide()->law, GlideLaw{});
    EXPECT_EQ(d.glide()->slew.mode, SlewMode::Linear);
    EXPECT_EQ(d.glide()->slew.rise, 24.0 / 48000.0);
    EXPECT_EQ(d.glide()->slew.fall, 36.0 / 48000.0);
    EXPECT_FALSE(d.glide()->slew.gliding);
  }
  PitchDelivery d = PitchDelivery::create(GlideLaw{GlideKind::Linear, 12.0f, 6.0f}, 1000.0);
  EXPECT_TRUE(d.glide()->slew.gliding);
  // A refused law leaves the earlier rates in place, so the rise is still 12 per second.
  EXPECT_FALSE(d.set_law(GlideLaw{GlideKind::Linear, std::numeric_limits<float>::infinity(), 1.0f}));
  EXPECT_EQ(d.glide()->slew.rise, 12.0 / 1000.0);
  EXPECT_TRUE(d.set_law(GlideLaw{GlideKind::Exponential, 10.0f, 20.0f}));
  EXPECT_EQ(d.glide()->slew.mode, SlewMode::Exponential);
  // The exponential share per sample is 1 - exp(-1000 / (ms * rate)). For 10 ms at 1000 Hz that is
  // 1 - exp(-0.1), about 0.095 of the remaining distance.
  EXPECT_EQ(d.glide()->slew.rise, -std::expm1(-1000.0 / (10.0 * 1000.0)));
  EXPECT_TRUE(d.set_law(GlideLaw{}));
  EXPECT_FALSE(d.glide()->slew.gliding);
  EXPECT_EQ(d.glide()->slew.fall, 36.0 / 1000.0);

  // Without a glide the call only answers the validation.
  PitchDelivery poly = PitchDelivery::create(std::nullopt, 48000.0);
  EXPECT_TRUE(poly.set_law(GlideLaw{GlideKind::Linear, 1.0f, 1.0f}));
  EXPECT_FALSE(poly.glide());
}

TEST(PitchDelivery, AdvanceSumsTheSemitonesAndClamps) {
  PitchDelivery d = PitchDelivery::create(std::nullopt, 48000.0);
  // Before a note has started, the delivery sounds 440 Hz at key 69.
  EXPECT_EQ(d.advance(0.0, 0.0), 440.0);
  EXPECT_EQ(d.pitch(), 69.0);
  // Key 81 is given a reference of 440 on purpose: the frequency comes from the reference and the
  // bends, not from the key. Twelve semitones up is therefore 880, and twelve down is 220.
  d.start_note(81, 440.0, 0.0, false);
  EXPECT_EQ(d.pitch(), 81.0);
  EXPECT_EQ(d.advance(12.0, 0.0), 880.0);
  EXPECT_EQ(d.advance(kNaN, -12.0), 220.0) << "a NaN bend counts as 0";
  EXPECT_EQ(d.advance(12.0, kNaN), 880.0);

  // The three terms are summed with their rounding errors: 1 + 1e16 - 1e16
  // is 1, where plain addition gives 0.
  d.start_note(69, 440.0, 1.0, false);
  EXPECT_EQ(d.advance(1e16, -1e16), 440.0 * std::exp2(1.0 / 12.0));

  struct Case {
    double reference, bend;
    double expected_bend, expected;
  };
  // In the first row the clamped bend of 96 is eight octaves, a factor of 256 on 1e6, so the
  // frequency limit applies as well.
  const Case cases[] = {
      {1e6, 150.0, 96.0, 1e6},         // bend clamped to 96, frequency to 1e6
      {1e-6, -96.0, -96.0, 1e-6},      // below 1e-6 Hz
      {0.0, 0.0, 0.0, 440.0},          // a reference outside the range sounds 440
      {kNaN, kNaN, 0.0, 440.0},
      {2e6, 0.0, 0.0, 440.0},
  };
  for (const Case& c : cases) {
    d.start_note(69, c.reference, c.bend, false);
    EXPECT_EQ(d.note_bend(), c.expected_bend);
    EXPECT_EQ(d.advance(0.0, 0.0), c.expected) << c.reference << " " << c.bend;
  }
  // Keys above 127, the top MIDI key, are clamped.
  d.start_note(200, 440.0, 0.0, false);
  EXPECT_EQ(d.pitch(), 127.0);
}

TEST(PitchDelivery, CachedOnReferenceAndSum) {
  PitchDelivery d = PitchDelivery::create(std::nullopt, 48000.0);
  d.start_note(60, 261.6255653005986, 0.25, false);
  const double first = d.advance(0.5, 0.125);
  EXPECT_EQ(d.advance(0.5, 0.125), first);
  EXPECT_EQ(d.cached_frequency(), first);
  // The bend moves the semitone sum from 0.875 to 1.125 while the reference stays the same, so a
  // cache keyed on the reference alone would return the old value.
  d.start_note(60, 261.6255653005986, 0.5, false);
  EXPECT_NE(d.advance(0.5, 0.125), first) << "a changed bend recomputes";
}

TEST(PitchDelivery, LinearGlideBetweenNotes) {
  // 12 semitones per second at 1000 Hz: an octave in 1000 samples.
  PitchDelivery d = PitchDelivery::create(GlideLaw{GlideKind::Linear, 12.0f, 12.0f}, 1000.0);
  d.start_note(69, 440.0, 0.0, false);
  EXPECT_EQ(d.advance(0.0, 0.0), 440.0) << "the first note never glides";
  d.start_note(81, 880.0, 0.0, true);
  double f = 0.0;
  // 500 steps of 0.012 semitones make 6, half an octave, hence the factor sqrt(2).
  for (int i = 0; i < 500; ++i) f = d.advance(0.0, 0.0);
  EXPECT_NEAR(f, 440.0 * std::sqrt(2.0), 1e-9);
  // This makes 1001 steps in all, one more than the nominal 1000, so rounding on the way cannot
  // leave the glide short of its target.
  for (int i = 0; i < 501; ++i) f = d.advance(0.0, 0.0);
  EXPECT_EQ(f, 880.0);
  // The slew holds semitones relative to 440 Hz, so 880 Hz is 12.
  EXPECT_EQ(d.glide()->slew.value, 12.0);

  // The off law jumps.
  ASSERT_TRUE(d.set_law(GlideLaw{}));
  d.start_note(57, 220.0, 0.0, true);
  EXPECT_EQ(d.advance(0.0, 0.0), 220.0);
}

TEST(PitchDelivery, RetargetAndSample) {
  PitchDelivery d = PitchDelivery::create(GlideLaw{GlideKind::Linear, 12.0f, 24.0f}, 1000.0);
  // A zero or NaN reference and a bend beyond 96 are refused, and a refusal must not count as the
  // first target.
  EXPECT_FALSE(d.retarget(0.0, 0.0, false));
  EXPECT_FALSE(d.retarget(kNaN, 0.0, false));
  EXPECT_FALSE(d.retarget(440.0, 96.5, false));
  EXPECT_FALSE(d.glide()->started);
  EXPECT_TRUE(d.retarget(880.0, 0.0, false));
  EXPECT_EQ(d.sample(), 12.0) << "the first target is taken at once";
  EXPECT_TRUE(d.retarget(440.0, 0.0, true));
  // The fall rate of 24 per second at 1000 Hz is 0.024 a sample.
  EXPECT_EQ(d.sample(), 12.0 - 0.024);
  // With the sample above, this makes 500 falls, the full 12 semitones; the next call must read
  // exactly 0.
  for (int i = 0; i < 499; ++i) d.sample();
  EXPECT_EQ(d.sample(), 0.0);
}

TEST(PitchDelivery, ResetReturnsToConstruction) {
  PitchDelivery d = PitchDelivery::create(GlideLaw{GlideKind::Linear, 12.0f, 12.0f}, 1000.0);
  d.start_note(60, 261.0, 0.5, false);
  // Starting a second note with glide leaves the slew under way, so the reset has something to
  // clear.
  d.start_note(72, 522.0, 0.0, true);
  d.advance(0.0, 0.0);
  d.reset();
  EXPECT_EQ(d.pitch(), 69.0);
  EXPECT_EQ(d.reference_hz(), 440.0);
  EXPECT_EQ(d.cached_frequency(), 0.0);
  EXPECT_FALSE(d.glide()->started);
  EXPECT_EQ(d.glide()->slew.value, 0.0);
  // The law is a setting, not playing state, and survives the reset.
  EXPECT_EQ(d.glide()->law, (GlideLaw{GlideKind::Linear, 12.0f, 12.0f}));
  d.start_note(81, 880.0, 0.0, true);
  EXPECT_EQ(d.advance(0.0, 0.0), 880.0) << "the first note after a reset jumps";
}

TEST(PitchDelivery, AdvanceAllocatesNothing) {
  PitchDelivery d = PitchDelivery::create(GlideLaw{GlideKind::Exponential, 50.0f, 50.0f}, 48000.0);
  // The counter starts after the delivery is built, so construction is not measured.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) {
    // A new note every 1000 calls restarts the glide, and the bend grows by 0.001 a call, so the
    // cached frequency cannot answer every time.
    if (i % 1000 == 0) d.start_note(static_cast<std::uint8_t>(40 + i / 1000), 100.0 + i, 0.0, true);
    d.advance(0.001 * i, 0.0);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
