/*
 * Tests a bank of detuned, panned oscillators that is driven one stereo frame at a time. Each
 * render derives a pitch ratio, pan gains and a level normalisation from the controls, tunes the
 * voices and mixes them. Most tests render and then read the voices' stored values, which are
 * meaningful only after that call. Further tests check that the derived values are cached without
 * altering the output bits, that a copied bank continues identically, and that non-finite controls
 * still give finite sound.
 */
#include "synth/unison/voice.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/invariant.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::UnisonBank;
using synth::UnisonControls;
using synth::Waveform;

UnisonBank::Parameters defaults() { return UnisonBank::Parameters{}; }

// Detune and stereo spread are scaled by the voice's own spread position, which is 0 for a lone
// voice. Even strong settings must therefore leave the ratio and both gains at exactly 1.
TEST(UnisonBank, OneVoiceHasNoSpreadAndUnitNormalisation) {
  UnisonBank b = UnisonBank::create(48000.0f, Waveform::Saw, 1);
  EXPECT_EQ(b.voices()[0].spread, 0.0);
  UnisonControls c;
  c.detune = 100.0f;
  c.spread = 1.0f;
  b.render(440.0f, 0.0f, 0.0f, c, defaults());
  EXPECT_EQ(b.normalization(), 1.0);
  EXPECT_EQ(b.voices()[0].ratio, 1.0);
  EXPECT_EQ(b.voices()[0].left_gain, 1.0);
  EXPECT_EQ(b.voices()[0].right_gain, 1.0);
  EXPECT_EQ(b.voices()[0].oscillator.increment, 440.0f / 48000.0f);
}

// Two voices sit at the ends of the spread, 15 cents down and up, for ratios of about 0.99137 and
// 1.00870. The gains are sqrt(1 - pan) on the left and sqrt(1 + pan) on the right, so their
// squares add up to 2 at each pan position.
TEST(UnisonBank, TwoVoicesSpreadInPitchAndPan) {
  UnisonBank b = UnisonBank::create(48000.0f, Waveform::Saw, 2);
  UnisonControls c;  // detune 15, spread 0.6
  b.render(440.0f, 0.0f, 0.0f, c, defaults());
  const auto& v = b.voices();
  EXPECT_EQ(v[0].detune_key, -15.0);
  EXPECT_EQ(v[1].detune_key, 15.0);
  EXPECT_EQ(v[0].ratio, std::exp2(-15.0 / 1200.0));
  EXPECT_EQ(v[1].ratio, std::exp2(15.0 / 1200.0));
  // The control is a float, and 0.6 as a float is off by about 2.4e-8, hence the tolerance. The
  // gains below are derived from the stored key and can be compared exactly.
  EXPECT_NEAR(v[0].pan_key, -0.6, 1e-7);
  EXPECT_NEAR(v[1].pan_key, 0.6, 1e-7);
  EXPECT_EQ(v[0].left_gain, std::sqrt(1.0 - v[0].pan_key));
  EXPECT_EQ(v[1].right_gain, std::sqrt(1.0 + v[1].pan_key));
}

TEST(UnisonBank, NormalisationFollowsExponent) {
  // The factor is the voice count to the power of minus the exponent: for seven voices 1/7 at 1,
  // 1/√7 at 0.5 and no reduction at 0.
  const struct {
    float exponent;
    double expected;
  } cases[] = {{1.0f, 1.0 / 7.0}, {0.5f, 1.0 / std::sqrt(7.0)}, {0.0f, 1.0}};
  for (const auto& k : cases) {
    UnisonBank b = UnisonBank::create(48000.0f, Waveform::Sine, 7);
    UnisonControls c;
    c.normalization_exponent = k.exponent;
    b.render(440.0f, 0.0f, 0.0f, c, defaults());
    EXPECT_NEAR(b.normalization(), k.expected, 1e-15) << k.exponent;
  }
  // Beyond sixteen voices only sixteen render, but all of them normalise.
  UnisonBank big = UnisonBank::create(48000.0f, Waveform::Sine, 20);
  big.render(440.0f, 0.0f, 0.0f, UnisonControls{}, defaults());
  EXPECT_NEAR(big.normalization(), 1.0 / 20.0, 1e-15);
}

TEST(UnisonBank, HardLeftPan) {
  UnisonBank b = UnisonBank::create(48000.0f, Waveform::Saw, 1);
  auto p = defaults();
  p[0].pan = -1.0f;
  // Sample a few frames so the saw is non-zero.
  synth::UnisonFrame f;
  for (int i = 0; i < 20; ++i) f = b.render(440.0f, 0.0f, 0.0f, UnisonControls{}, p);
  EXPECT_EQ(b.voices()[0].left_gain, std::sqrt(2.0));
  EXPECT_EQ(b.voices()[0].right_gain, 0.0);
  EXPECT_EQ(f.right, 0.0f);
  EXPECT_NE(f.left, 0.0f);
  // The voice output is taken before panning, and with one voice the normalisation is 1. The
  // product is formed in double and rounded to float once, which the exact comparison depends on.
  EXPECT_EQ(f.left, static_cast<float>(static_cast<double>(f.voices[0]) * std::sqrt(2.0)));
}

TEST(UnisonBank, ResetPhasesWrapsAndSetsTriangle) {
  UnisonBank b = UnisonBank::create(48000.0f, Waveform::Triangle, 3);
  UnisonControls c;
  c.start_phase = 0.25f;
  c.phase_span = 1.0f;
  b.reset_phases(c, defaults());
  // The outer voices start half the span either side of the start phase: 0.25 - 0.5 wraps to 0.75,
  // and 0.25 + 0.5 is 0.75 as well, while the middle voice keeps 0.25.
  const float expected[] = {0.75f, 0.25f, 0.75f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.voices()[i].oscillator.phase, expected[i]) << i;
    // The triangle's integrator has to start at the waveform's value for the new phase, here 0 for
    // phases 0.25 and 0.75 alike.
    EXPECT_EQ(b.voices()[i].oscillator.integrator, 1.0f - 4.0f * std::fabs(expected[i] - 0.5f));
  }
  // Non-finite controls count as 0.
  c.start_phase = std::numeric_limits<float>::quiet_NaN();
  c.phase_span = std::numeric_limits<float>::infinity();
  b.reset_phases(c, defaults());
  for (const auto& v : b.voices()) EXPECT_EQ(v.oscillator.phase, 0.0f);
}

TEST(UnisonBank, FrequencyLimits) {
  UnisonBank b = UnisonBank::create(48000.0f, Waveform::Saw, 2);
  // The second argument pulls the pitch below zero, where the increment stops at 0 and does not
  // run backwards.
  b.render(100.0f, -500.0f, 0.0f, UnisonControls{}, defaults());
  for (const auto& v : b.voices()) EXPECT_EQ(v.oscillator.increment, 0.0f);
  // 30000 Hz would be an increment of 0.625, so both voices meet the ceiling of 0.45 cycles per
  // frame, 21600 Hz at this rate.
  b.render(30000.0f, 0.0f, 0.0f, UnisonControls{}, defaults());
  for (const auto& v : b.voices()) EXPECT_EQ(v.oscillator.increment, 0.45f);
  b.render(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, UnisonControls{}, defaults());
  // NaN frequency plays 440 Hz before detune.
  EXPECT_EQ(b.voices()[1].oscillator.increment,
            static_cast<float>(440.0 * std::exp2(15.0 / 1200.0)) / 48000.0f);
}

// Held, gliding and returning frequencies: each voice is tuned exactly as an
// oscillator tuned afresh every frame would be, so skipping unchanged tunings
// keeps the output's bits.
TEST(UnisonBank, TuningMatchesAFreshTuneEveryFrame) {
  UnisonBank b = UnisonBank::create(44100.0f, Waveform::Pulse, 5);
  // Repeated entries give the bank a chance to skip tuning. The later returns to 220, once from
  // 19000 and once from 0, catch a skip that compares with an outdated frequency.
  const float path[] = {220.0f, 220.0f, 221.5f, 19000.0f, 19000.0f, 220.0f, 0.0f, 220.0f};
  for (float f : path) {
    b.render(f, 0.0f, 0.0f, UnisonControls{}, defaults());
    for (const auto& v : b.voices()) {
      // Starts from a copy of the voice and retunes it unconditionally. If the bank had wrongly
      // skipped a change, the copy's increment or leak would differ from the stored one.
      synth::WaveformOscillator fresh = v.oscillator;
      const double target = std::fmin(std::fmax(static_cast<double>(f) * v.ratio, 0.0), b.max_frequency());
      synth::waveform::set_frequency(fresh, static_cast<float>(target));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v.oscillator.increment), std::bit_cast<std::uint32_t>(fresh.increment));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v.oscillator.leak), std::bit_cast<std::uint32_t>(fresh.leak));
    }
  }
}

TEST(UnisonBank, CachesRecomputeOnlyOnBitChanges) {
  UnisonBank b = UnisonBank::create(48000.0f, Waveform::Saw, 4);
  UnisonControls c;
  b.render(440.0f, 0.0f, 0.0f, c, defaults());
  const std::uint64_t first = b.recomputations();
  EXPECT_EQ(first, 1u + 4u * 3u);  // one power, then per voice one exponential and two roots
  // A new base frequency every frame must not count, because the cached ratio, gains and
  // normalisation do not depend on it.
  for (int i = 0; i < 100; ++i) b.render(440.0f + static_cast<float>(i), 0.0f, 0.0f, c, defaults());
  EXPECT_EQ(b.recomputations(), first);
  // The smallest possible change to a float, so a cache that compares with a tolerance would miss
  // it.
  c.detune = std::nextafter(15.0f, 16.0f);
  b.render(440.0f, 0.0f, 0.0f, c, defaults());
  // The middle voices' spread is not 0 with four voices, so all four recompute their ratio.
  EXPECT_EQ(b.recomputations(), first + 4u);
  c.normalization_exponent = std::nextafter(1.0f, 0.0f);
  b.render(440.0f, 0.0f, 0.0f, c, defaults());
  EXPECT_EQ(b.recomputations(), first + 5u);
  // Spread feeds only the pan gains: two roots for each of the four voices make the 8 added here,
  // for 26 in total.
  c.spread = std::nextafter(0.6f, 1.0f);
  b.render(440.0f, 0.0f, 0.0f, c, defaults());
  EXPECT_EQ(b.recomputations(), first + 5u + 8u);
}

TEST(UnisonBank, TwinContinuesBitIdentically) {
  UnisonBank a = UnisonBank::create(48000.0f, Waveform::Pulse, 5);
  UnisonBank b = UnisonBank::create(48000.0f, Waveform::Pulse, 5);
  UnisonControls c;
  c.detune = 30.0f;
  // Varying the second argument while the first bank warms up moves its state away from that of
  // the untouched bank, so the copy has real work to do.
  for (int i = 0; i < 333; ++i) a.render(220.0f, 3.0f * static_cast<float>(i % 7), 0.1f, c, defaults());
  b.copy_from(a);
  for (int i = 0; i < 500; ++i) {
    const auto x = a.render(220.0f, 1.0f, 0.2f, c, defaults());
    const auto y = b.render(220.0f, 1.0f, 0.2f, c, defaults());
    ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << i;
  }
  // Banks with different voice counts cannot be copied into each other; the attempt has to raise
  // the invariant failure.
  UnisonBank other = UnisonBank::create(48000.0f, Waveform::Pulse, 4);
  EXPECT_THROW(other.copy_from(a), base::InvariantFailure);
}

TEST(UnisonBank, NonFiniteControlsStayFiniteAndNothingAllocates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The sample rate is non-finite too, so the fallback chosen at creation is part of what keeps
  // the 1000 frames finite.
  UnisonBank b = UnisonBank::create(nan, Waveform::Triangle, 16);
  UnisonControls c{nan, inf, nan, inf, nan, nan, inf};
  auto p = defaults();
  for (auto& v : p) v = synth::UnisonVoiceParameters{inf, nan, -inf, nan, inf, nan};
  // Placed after creation, so the count covers rendering and the phase reset but not the building
  // of the bank.
  test_support::AllocationCounter allocations;
  for (int i = 0; i < 1000; ++i) {
    const auto f = b.render(i % 2 ? inf : nan, nan, inf, c, p);
    ASSERT_TRUE(std::isfinite(f.left));
    ASSERT_TRUE(std::isfinite(f.right));
    for (float v : f.voices) ASSERT_TRUE(std::isfinite(v));
  }
  b.reset_phases(c, p);
  EXPECT_EQ(allocations.count(), 0u);
  // With no voices the usual power of the voice count would be infinite, yet the bank must render
  // plain silence.
  UnisonBank empty = UnisonBank::create(48000.0f, Waveform::Saw, 0);
  const auto z = empty.render(440.0f, 0.0f, 0.0f, UnisonControls{}, defaults());
  EXPECT_EQ(z.left, 0.0f);
  EXPECT_EQ(z.right, 0.0f);
}

}  // namespace
