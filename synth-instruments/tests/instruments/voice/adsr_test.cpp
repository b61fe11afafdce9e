/*
 * Checks an envelope that runs from Idle through Attack, Decay, Sustain and Release back to Idle,
 * one sample per tick. Settings are first made finite and clamped, then combined with the sample
 * rate into one coefficient for each moving stage. A test has to call start before ticking, and
 * release to leave Sustain. Coefficients are compared for exact float equality, so the expected
 * expressions must keep their float types and order of operations.
 */
#include "synth/instruments/voice/adsr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numbers.hpp"

namespace {

using synth::AdsrEnvelope;
using synth::AdsrSettings;
using AdsrStage = AdsrEnvelope::Stage;

using base::kNaNF;
using base::kInfF;

TEST(AdsrSettings, SanitisingTakesDefaultsThenClamps) {
  struct Case {
    AdsrSettings in;
    AdsrSettings out;
  };
  // An infinite field takes its default, not the nearest limit: an attack of +inf gives 5, not
  // 20000.
  const Case cases[] = {
      {{kNaNF, kNaNF, kNaNF, kNaNF}, {5.0f, 150.0f, 0.7f, 250.0f}},
      {{kInfF, -kInfF, kInfF, -kInfF}, {5.0f, 150.0f, 0.7f, 250.0f}},
      {{0.0f, 0.0f, -0.2f, 1.0f}, {0.5f, 1.0f, 0.0f, 2.0f}},
      {{50000.0f, 50000.0f, 1.5f, 50000.0f}, {20000.0f, 20000.0f, 1.0f, 30000.0f}},
      {{12.0f, 80.0f, 0.25f, 900.0f}, {12.0f, 80.0f, 0.25f, 900.0f}},
  };
  for (const Case& c : cases) {
    AdsrSettings s = c.in;
    synth::adsr::sanitize_settings(s);
    EXPECT_EQ(s, c.out);
    // Construction sanitises the caller's record in place too.
    AdsrSettings t = c.in;
    const AdsrEnvelope envelope = AdsrEnvelope::create(48000.0f, t);
    EXPECT_EQ(t, c.out);
    EXPECT_EQ(envelope.settings(), c.out);
    EXPECT_EQ(envelope.stage(), AdsrStage::Idle);
    EXPECT_EQ(envelope.level(), 0.0f);
  }
}

TEST(AdsrEnvelope, RateAndCoefficients) {
  struct Case {
    float rate;
    float resolved;
  };
  // A finite rate is raised to 8000 but 1e6 passes unchanged; a non-finite rate becomes 48000.
  for (const Case& c : {Case{4000.0f, 8000.0f}, Case{1e6f, 1e6f}, Case{kNaNF, 48000.0f}, Case{-kInfF, 48000.0f}}) {
    AdsrSettings s{};
    EXPECT_EQ(AdsrEnvelope::create(c.rate, s).rate(), c.resolved) << c.rate;
  }
  AdsrSettings s{0.5f, 150.0f, 0.7f, 250.0f};
  // 0.5 ms is 24 samples at 48 kHz and 4 samples at 8 kHz.
  EXPECT_EQ(AdsrEnvelope::create(48000.0f, s).attack_coefficient(), 1.0f - std::exp(-1.466337f / 24.0f));
  EXPECT_EQ(AdsrEnvelope::create(8000.0f, s).attack_coefficient(), 1.0f - std::exp(-1.466337f / 4.0f));
  // Below one sample counts as one sample: 0.5 ms at 1000 Hz is taken at 8000
  // Hz, so use the release at the floor instead (2 ms at 8 kHz is 16 samples).
  const AdsrEnvelope e = AdsrEnvelope::create(8000.0f, s);
  EXPECT_EQ(e.release_coefficient(), 1.0f - std::exp(-9.210441f / 2000.0f));
  // With sustain 0.7 this is ln(0.301 / 0.001), about 5.71, spread over 150 ms at 8 kHz, or 1200
  // samples.
  const float span = std::log((1.0f - 0.7f + 0.001f) / 0.001f);
  EXPECT_EQ(e.decay_coefficient(), 1.0f - std::exp(-span / 1200.0f));
}

TEST(AdsrEnvelope, AttackReachesOneAfterAttackTime) {
  AdsrSettings s{10.0f, 150.0f, 0.5f, 250.0f};
  AdsrEnvelope e = AdsrEnvelope::create(48000.0f, s);
  e.start();
  int samples = 0;
  while (e.stage() == AdsrStage::Attack) {
    e.tick();
    ++samples;
  }
  // 10 ms at 48 kHz is 480 samples; rounding over the repeated steps may move the end by one.
  EXPECT_NEAR(samples, 480, 1);
  EXPECT_EQ(e.level(), 1.0f);
  EXPECT_EQ(e.stage(), AdsrStage::Decay);
  while (e.stage() == AdsrStage::Decay) e.tick();
  EXPECT_EQ(e.stage(), AdsrStage::Sustain);
  EXPECT_LE(e.level(), 0.5f);
  e.release();
  int release_samples = 0;
  while (e.stage() == AdsrStage::Release) {
    e.tick();
    ++release_samples;
  }
  // 9.210441 = ln(0.5 / 0.0001): from the sustain level the floor is a bit
  // before the full release time.
  EXPECT_EQ(e.stage(), AdsrStage::Idle);
  EXPECT_EQ(e.level(), 0.0f);
  EXPECT_LT(release_samples, 12000);
  EXPECT_GT(release_samples, 9000);
}

TEST(AdsrEnvelope, SustainOneEntersSustainOnFirstDecayStep) {
  AdsrSettings s{0.5f, 150.0f, 1.0f, 250.0f};
  AdsrEnvelope e = AdsrEnvelope::create(48000.0f, s);
  // ln(0.001 / 0.001) would be 0 here, so a tiny span is used. Divided by 7200 samples it is about
  // 1.7e-11, which float exp rounds to 1, so the coefficient is 0. The level cannot move, and the
  // decay ends only because it already meets the sustain level.
  EXPECT_EQ(e.decay_coefficient(), 1.0f - std::exp(-1.1920929e-7f / 7200.0f));
  e.start();
  while (e.stage() == AdsrStage::Attack) e.tick();
  ASSERT_EQ(e.stage(), AdsrStage::Decay);
  e.tick();
  EXPECT_EQ(e.stage(), AdsrStage::Sustain);
}

TEST(AdsrEnvelope, SetSettingsKeepsStageAndLevel) {
  AdsrSettings s{};
  AdsrEnvelope e = AdsrEnvelope::create(48000.0f, s);
  e.start();
  for (int i = 0; i < 2000; ++i) e.tick();
  e.release();
  for (int i = 0; i < 10; ++i) e.tick();
  // Read in mid-release, so a settings change that restarted or rescaled the stage would show up.
  const float level = e.level();
  AdsrSettings slower{5.0f, 150.0f, 0.7f, 5000.0f};
  e.set_settings(slower);
  EXPECT_EQ(e.stage(), AdsrStage::Release);
  EXPECT_EQ(e.level(), level);
  EXPECT_EQ(e.rate(), 48000.0f);
  EXPECT_EQ(e.release_coefficient(), 1.0f - std::exp(-9.210441f / 240000.0f));
}

TEST(AdsrEnvelope, ZeroSustainSettlesOnExactZero) {
  // Held on a zero sustain, the level would otherwise creep through the
  // subnormals for as long as the key is down.
  AdsrSettings s{0.5f, 1.0f, 0.0f, 250.0f};
  AdsrEnvelope e = AdsrEnvelope::create(48000.0f, s);
  e.start();
  // Attack takes 24 samples and decay about 48, so nearly all of this second is spent in Sustain.
  for (int i = 0; i < 48000; ++i) {
    e.tick();
    ASSERT_FALSE(std::fpclassify(e.level()) == FP_SUBNORMAL) << i;
  }
  EXPECT_EQ(e.stage(), AdsrStage::Sustain);
  EXPECT_EQ(e.level(), 0.0f);
}

}  // namespace
