/*
 * These tests pin, mostly to the bit, how a started note's frequency, a detune in semitones and
 * per-frame offsets become an output in hertz, with or without a glide between notes. A note start
 * stores the target, and each later frame moves the glide one step and yields a value, so results
 * depend on how many frames were drawn since the start. Two forms run side by side: PitchDelivery
 * answers in hertz, while MonoGlide answers in semitones from 440 Hz. The slew's clamp function is
 * tested first by itself, since both glides rest on such steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numbers.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/pitch_delivery.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using base::kNaN;

TEST(ClampRange, LinearStepsLandExactlyOnTheTarget) {
  // 24 per second at 48000: 2000 steps from 0 to 1, the last one exact.
  const double coefficient = 24.0 / 48000.0;
  double value = 0.0;
  // The step 0.0005 has no exact binary form, so the rounding error is carried from call to call
  // in this variable. It must outlive the loop body, or the steps would lose that correction.
  double compensation = 0.0;
  int steps = 0;
  // The cap of 5000 ends the loop if the value stalls short of 1, so the step count fails instead
  // of the test hanging.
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
    // The function writes its carry back through this argument, so each const case needs its own
    // copy.
    double compensation = c.compensation;
    EXPECT_EQ(control_law::clamp_range_f64(c.coefficient, c.mode, c.current, c.target, compensation), c.expected)
        << c.current << " -> " << c.target;
    EXPECT_EQ(compensation, c.expected_compensation);
  }
}

MonoConfig mono(GlideLaw law, GlideApplication application = GlideApplication::Always) {
  MonoConfig c;
  c.glide = law;
  c.glide_application = application;
  return c;
}

// 12 semitones per second both rising and falling, which is 0.012 semitones per frame at the 1000
// Hz used by most glide tests.
const GlideLaw kLinear12{GlideKind::Linear, 12.0f, 12.0f};

// A wide delivery whose one-note state is (f, detune) after a note start.
double first_frame(PitchDelivery& d, double frequency, double detune) {
  // The note number stays 69 because the output follows the given frequency. The final false marks
  // the note as not overlapping an earlier one.
  ModularVoice::apply_master_tuning(d, 69, frequency, detune, false);
  return d.advance(0.0, 0.0);
}

TEST(PitchDelivery, InvalidConfigurationsBecomeTheFallbackAndOffRatesAreInstalled) {
  // One law has a negative rate and the other a time of zero. A single bad field replaces the
  // whole configuration, including how the glide is applied.
  const GlideLaw invalid[] = {GlideLaw{GlideKind::Linear, -1.0f, 5.0f}, GlideLaw{GlideKind::Exponential, 0.0f, 100.0f}};
  for (const GlideLaw& law : invalid) {
    const PitchDelivery d = PitchDelivery::create(48000.0, PlayMode::mono(mono(law)));
    ASSERT_TRUE(d.glide);
    EXPECT_EQ(d.glide->config, kFallbackMonoConfig);
    MonoConfig caller = mono(law);
    const MonoGlide g = MonoGlide::create(48000.0, caller);
    EXPECT_EQ(caller, kFallbackMonoConfig) << "the caller's configuration is replaced in place";
    EXPECT_EQ(g.config, kFallbackMonoConfig);
  }
  // A default GlideLaw is the off law, yet it still gets usable linear rates: 24 per second up and
  // 36 down, so 0.024 and 0.036 per frame at 1000 Hz.
  const PitchDelivery off = PitchDelivery::create(1000.0, PlayMode::mono(mono(GlideLaw{})));
  EXPECT_EQ(off.glide->slew.mode, SlewMode::Linear);
  EXPECT_EQ(off.glide->slew.rise_coefficient, 24.0 / 1000.0);
  EXPECT_EQ(off.glide->slew.fall_coefficient, 36.0 / 1000.0);
  EXPECT_FALSE(PitchDelivery::create(48000.0, PlayMode::polyphonic()).glide);
}

TEST(PitchDelivery, SetLawValidatesAndRetunesTheSlew) {
  PitchDelivery d = PitchDelivery::create(1000.0, PlayMode::mono(mono(kLinear12)));
  // MonoGlide::create can overwrite the configuration it is given, so it needs a named variable.
  // The lambda supplies one and keeps it out of the test's scope.
  MonoGlide g = [] {
    MonoConfig c = mono(kLinear12);
    return MonoGlide::create(1000.0, c);
  }();
  // Only the rise value is infinite. The law is refused as a whole, and both the stored
  // configuration and the slew coefficients stay as they were.
  const MonoConfig bad = mono(GlideLaw{GlideKind::Linear, std::numeric_limits<float>::infinity(), 1.0f});
  EXPECT_FALSE(d.set_law(bad));
  EXPECT_FALSE(g.set_law(bad));
  EXPECT_EQ(d.glide->config, mono(kLinear12));
  EXPECT_EQ(g.slew.rise_coefficient, 12.0 / 1000.0);
  const MonoConfig exponential = mono(GlideLaw{GlideKind::Exponential, 10.0f, 20.0f}, GlideApplication::OverlapOnly);
  EXPECT_TRUE(d.set_law(exponential));
  EXPECT_TRUE(g.set_law(exponential));
  for (const SlewState* slew : {&d.glide->slew, &g.slew}) {
    EXPECT_EQ(slew->mode, SlewMode::Exponential);
    // A time of 10 at 1000 Hz spans 10 frames, giving 1 - exp(-0.1), about 0.095 of the remaining
    // distance per frame. Using expm1 avoids the digits lost by subtracting from 1 when the
    // exponent is small.
    EXPECT_EQ(slew->rise_coefficient, -std::expm1(-1000.0 / (10.0 * 1000.0)));
  }
  EXPECT_EQ(g.config, exponential);
  // Without a glide the call only answers the validation.
  PitchDelivery poly = PitchDelivery::create(48000.0, PlayMode::polyphonic());
  EXPECT_TRUE(poly.set_law(exponential));
  EXPECT_FALSE(poly.set_law(bad));
  EXPECT_FALSE(poly.glide);
}

TEST(PitchDelivery, NoteStartsAreSanitisedAndOutputClamped) {
  PitchDelivery d = PitchDelivery::create(48000.0, PlayMode::polyphonic());
  // Before any note start the delivery already sounds 440 Hz at pitch 69.
  EXPECT_EQ(d.advance(0.0, 0.0), 440.0);
  EXPECT_EQ(d.pitch, 69.0);
  struct Case {
    double frequency, detune;
    double expected_detune, expected_hz;
  };
  // The wide delivery repairs bad input instead of refusing it. A detune of 150 is cut to 96,
  // which is 8 octaves, hence the factor 256. In the last two rows the inputs are in range and
  // only the product, 2e6 or 1e-6 / 256, has to be clamped.
  const Case cases[] = {
      {0.0, 0.0, 0.0, 440.0},           // outside the range: 440
      {kNaN, kNaN, 0.0, 440.0},
      {2e6, 0.0, 0.0, 440.0},
      {440.0, 150.0, 96.0, 440.0 * 256.0},
      {1e6, 12.0, 12.0, 1e6},           // the product is clamped to 1e6
      {1e-6, -96.0, -96.0, 1e-6},       // and to 1e-6
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_frame(d, c.frequency, c.detune), c.expected_hz) << c.frequency << " " << c.detune;
    EXPECT_EQ(d.detune, c.expected_detune);
  }
  // Note 200 is limited to 127 before the detune of 0.5 is added.
  ModularVoice::apply_master_tuning(d, 200, 440.0, 0.5, false);
  EXPECT_EQ(d.pitch, 127.5);

  MonoConfig c = mono(kLinear12);
  MonoGlide g = MonoGlide::create(48000.0, c);
  // Here the same kinds of input are refused: start_note answers false where the wide delivery
  // would substitute a value.
  for (const auto& [frequency, detune] : {std::pair{0.0, 0.0}, {kNaN, 0.0}, {2e6, 0.0}, {440.0, 150.0}, {440.0, kNaN}}) {
    EXPECT_FALSE(g.start_note(frequency, detune, false)) << frequency << " " << detune;
  }
  EXPECT_FALSE(g.started) << "a refused note changes nothing";
  EXPECT_TRUE(g.start_note(880.0, 0.5, false));
  // 880 Hz is 12 semitones above 440 and the detune adds 0.5. The refused calls did not count as a
  // first note, so this one has nothing to glide from.
  EXPECT_EQ(g.sample(), 12.5) << "the first note jumps";
}

TEST(PitchDelivery, AdvanceSumsItsTermsWithTheirErrors) {
  PitchDelivery d = PitchDelivery::create(48000.0, PlayMode::polyphonic());
  // The detune of 1 is the small term in the sums below. Neighbouring doubles near 1e16 are 2
  // apart, so a plain addition would lose it.
  ModularVoice::apply_master_tuning(d, 81, 440.0, 1.0, false);
  // 1e16 + 1 - 1e16 is 1 with the errors added back; plain addition gives 0.
  EXPECT_EQ(d.advance(1e16, -1e16), 440.0 * std::exp2(1.0 / 12.0));
  EXPECT_EQ(d.advance(kNaN, 11.0), 880.0) << "a non-finite term counts as 0";
  // The second product overflows to minus infinity and counts as 0, leaving 1 - 1 = 0 semitones
  // and the bare 440 Hz.
  EXPECT_EQ(d.advance(-1.0, -1e300 * 1e10), 440.0);
}

TEST(PitchDelivery, CachedOnBaseAndExponent) {
  PitchDelivery d = PitchDelivery::create(48000.0, PlayMode::polyphonic());
  ModularVoice::apply_master_tuning(d, 60, 261.6255653005986, 0.25, false);
  const double first = d.advance(0.5, 0.125);
  const std::uint64_t exponent = d.cache_exponent_bits;
  EXPECT_EQ(d.advance(0.5, 0.125), first);
  EXPECT_EQ(d.cache_output, first);
  // A hand-poisoned output shows that an equal frame does not recompute.
  d.cache_output = 1.0;
  EXPECT_EQ(d.advance(0.5, 0.125), 1.0);
  ModularVoice::apply_master_tuning(d, 60, 261.6255653005986, 0.5, false);
  // The exponent is now 0.5 + 0.5 + 0.125 = 1.125 instead of 0.875, so the cache misses and the
  // poisoned output is replaced.
  EXPECT_EQ(d.advance(0.5, 0.125), 261.6255653005986 * std::exp2(1.125 / 12.0)) << "a changed detune recomputes";
  EXPECT_NE(d.cache_exponent_bits, exponent);
}

TEST(PitchDelivery, GlideTargetsAreExactOctaves) {
  for (const auto& [to, expected] : {std::pair{880.0, 12.0}, {1760.0, 24.0}, {220.0, -12.0}, {440.0, 0.0}}) {
    // A fresh delivery for each target keeps the base at 440, since a restart takes its base from
    // the pitch then sounding.
    PitchDelivery d = PitchDelivery::create(1000.0, PlayMode::mono(mono(kLinear12)));
    first_frame(d, 440.0, 0.0);
    ModularVoice::apply_master_tuning(d, 81, to, 0.0, true);
    EXPECT_EQ(d.glide->base, 440.0);
    EXPECT_EQ(d.glide->target_offset, expected) << to;
    // A target equal to the base leaves no distance to cover, so the glide is settled from the
    // start.
    EXPECT_EQ(d.glide->settled, expected == 0.0);
  }
}

TEST(PitchDelivery, LinearGlideMovesFromTheBaseAndSettlesOnTheNote) {
  // 12 semitones per second at 1000 Hz: an octave in 1000 frames.
  PitchDelivery d = PitchDelivery::create(1000.0, PlayMode::mono(mono(kLinear12)));
  EXPECT_EQ(first_frame(d, 440.0, 0.0), 440.0) << "the first note never glides";
  ModularVoice::apply_master_tuning(d, 81, 880.0, 0.0, true);
  double f = 0.0;
  for (int i = 0; i < 500; ++i) f = d.advance(0.0, 0.0);
  // 500 frames of 0.012 make 6 semitones, half an octave, so the ratio is the square root of 2.
  // The tolerance allows for rounding on the way; the end point below is compared exactly.
  EXPECT_NEAR(f, 440.0 * std::sqrt(2.0), 1e-9);
  for (int i = 0; i < 500; ++i) f = d.advance(0.0, 0.0);
  EXPECT_TRUE(d.glide->settled);
  EXPECT_EQ(f, 880.0) << "a settled glide sounds the note's own frequency";

  // The off law jumps.
  ASSERT_TRUE(d.set_law(mono(GlideLaw{})));
  // The overlapping flag is true, so the jump comes from the law and not from a detached note.
  ModularVoice::apply_master_tuning(d, 57, 220.0, 0.0, true);
  EXPECT_EQ(d.advance(0.0, 0.0), 220.0);
}

TEST(PitchDelivery, OverlapOnlyGlidesOverlappingNotesAndJumpsDetachedOnes) {
  for (const bool overlapping : {false, true}) {
    // The wide delivery.
    PitchDelivery d = PitchDelivery::create(1000.0, PlayMode::mono(mono(kLinear12, GlideApplication::OverlapOnly)));
    first_frame(d, 440.0, 0.0);
    ModularVoice::apply_master_tuning(d, 81, 880.0, 0.0, overlapping);
    const double f = d.advance(0.0, 0.0);
    if (overlapping) {
      // The first frame after the start already includes one step of 0.012 semitones.
      EXPECT_EQ(f, 440.0 * std::exp2(0.012 / 12.0));
    } else {
      EXPECT_EQ(f, 880.0);
    }
    // The binary32 voice's glide.
    MonoConfig c = mono(kLinear12, GlideApplication::OverlapOnly);
    MonoGlide g = MonoGlide::create(1000.0, c);
    ASSERT_TRUE(g.start_note(440.0, 0.0, false));
    EXPECT_EQ(g.sample(), 0.0);
    ASSERT_TRUE(g.start_note(880.0, 0.0, overlapping));
    EXPECT_EQ(g.sample(), overlapping ? 0.012 : 12.0);
  }
  // With "always" a detached note glides too.
  MonoConfig c = mono(kLinear12, GlideApplication::Always);
  MonoGlide g = MonoGlide::create(1000.0, c);
  ASSERT_TRUE(g.start_note(440.0, 0.0, false));
  ASSERT_TRUE(g.start_note(440.0, -12.0, false));
  // The second note keeps 440 Hz and moves by detune alone. Its target is -12, and one step
  // towards it gives -0.012.
  EXPECT_EQ(g.sample(), -0.012);
}

TEST(PitchDelivery, ARestartMidGlideStartsFromThePitchReached) {
  PitchDelivery d = PitchDelivery::create(1000.0, PlayMode::mono(mono(kLinear12)));
  first_frame(d, 440.0, 0.0);
  ModularVoice::apply_master_tuning(d, 81, 880.0, 0.0, true);
  for (int i = 0; i < 250; ++i) d.advance(0.0, 0.0);
  // This must be read before the next note start, which rebases the glide. 250 frames of 0.012
  // reach 3 semitones, about 523.25 Hz.
  const double reached = 440.0 * std::exp2(d.glide->current_offset / 12.0);
  ModularVoice::apply_master_tuning(d, 69, 440.0, 0.0, true);
  EXPECT_EQ(d.glide->base, reached);
  // Seen from the new base, 440 Hz lies 3 semitones below. The tolerance covers the rounding of
  // 250 steps and of the conversion to hertz and back.
  EXPECT_NEAR(d.glide->target_offset, -3.0, 1e-12);
  EXPECT_EQ(d.advance(0.0, 0.0), reached * std::exp2(-0.012 / 12.0));

  // The binary32 glide keeps its slew where it stands.
  MonoConfig c = mono(kLinear12);
  MonoGlide g = MonoGlide::create(1000.0, c);
  ASSERT_TRUE(g.start_note(440.0, 0.0, true));
  ASSERT_TRUE(g.start_note(880.0, 0.0, true));
  double at = 0.0;
  for (int i = 0; i < 250; ++i) at = g.sample();
  ASSERT_TRUE(g.start_note(440.0, 0.0, true));
  // No rebasing here: the value stays in semitones from 440, so it goes from about 3 down by one
  // step towards 0.
  EXPECT_EQ(g.sample(), at - 0.012);
}

TEST(PitchDelivery, ResetAndCheckpointCopy) {
  PitchDelivery d = PitchDelivery::create(1000.0, PlayMode::mono(mono(kLinear12)));
  first_frame(d, 261.0, 0.5);
  ModularVoice::apply_master_tuning(d, 72, 522.0, 0.0, true);
  d.advance(0.0, 0.0);

  // The twin starts with a different law, so the equal configurations below show that the copy
  // carries the law as well as the progress.
  PitchDelivery twin = PitchDelivery::create(1000.0, PlayMode::mono(mono(GlideLaw{})));
  PitchDelivery::copy_from_checkpoint(twin, d);
  EXPECT_EQ(twin.advance(0.0, 0.0), d.advance(0.0, 0.0)) << "the copy carries the glide's progress";
  EXPECT_EQ(twin.glide->config, d.glide->config);
  EXPECT_EQ(twin.glide->slew.value, d.glide->slew.value);
  EXPECT_EQ(twin.pitch, d.pitch);

  d.reset();
  EXPECT_EQ(d.pitch, 69.0);
  EXPECT_EQ(d.frequency, 440.0);
  EXPECT_EQ(d.cache_output, 0.0);
  // All bits set is a NaN pattern, which no sanitised frequency can match. The first frame after a
  // reset therefore recomputes instead of returning the cached 0.
  EXPECT_EQ(d.cache_frequency_bits, ~std::uint64_t{0});
  EXPECT_FALSE(d.glide->started);
  EXPECT_TRUE(d.glide->settled);
  EXPECT_EQ(d.glide->base, 440.0);
  EXPECT_EQ(d.glide->slew.value, 0.0);
  // A reset drops the notes and the progress but keeps the law.
  EXPECT_EQ(d.glide->config, mono(kLinear12));
  ModularVoice::apply_master_tuning(d, 81, 880.0, 0.0, true);
  EXPECT_EQ(d.advance(0.0, 0.0), 880.0) << "the first note after a reset jumps";

  MonoConfig c = mono(kLinear12);
  MonoGlide g = MonoGlide::create(1000.0, c);
  ASSERT_TRUE(g.start_note(880.0, 0.0, true));
  g.reset();
  EXPECT_FALSE(g.started);
  EXPECT_EQ(g.sample(), 0.0);
}

TEST(PitchDeliveryDeathTest, CheckpointCopyBetweenTopologiesIsRefused) {
  PitchDelivery poly = PitchDelivery::create(48000.0, PlayMode::polyphonic());
  const PitchDelivery mono_delivery = PitchDelivery::create(48000.0, PlayMode::mono(mono(kLinear12)));
  // EXPECT_DEATH runs the copy in a child process, which must abort with this message. The source
  // has a glide and the destination has none.
  EXPECT_DEATH(PitchDelivery::copy_from_checkpoint(poly, mono_delivery), "one pitch topology owns the cold checkpoint shape");
}

TEST(PitchDelivery, FrameLoopsAllocateNothing) {
  PitchDelivery d = PitchDelivery::create(48000.0, PlayMode::mono(mono(GlideLaw{GlideKind::Exponential, 50.0f, 50.0f})));
  MonoConfig c = mono(kLinear12);
  MonoGlide g = MonoGlide::create(48000.0, c);
  // The counter starts after both objects exist, so only the loop is measured.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) {
    // Ten restarts, at notes 40 to 49 and 100 to 9100 Hz, put note starts under the count as well
    // as plain frames.
    if (i % 1000 == 0) {
      ModularVoice::apply_master_tuning(d, static_cast<std::uint8_t>(40 + i / 1000), 100.0 + i, 0.0, true);
      g.start_note(100.0 + i, 0.0, true);
    }
    // The first term changes every frame, so the loop keeps exercising the recomputing path and
    // not just the cached one.
    d.advance(0.001 * i, 0.0);
    g.sample();
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
