/*
 * Checks the ADSR envelope law sample by sample at 48 kHz, first on bare VoiceEnvelope objects and
 * then through the node kernel, which drives one from a gate and five controls. An envelope is
 * constructed, gated on with start(), advanced by one step() per sample and let go with release().
 * Level and stage carry over between steps, so the expected values depend on how many steps came
 * before. The accurate and the legacy law keep separate state, reached through accurate() and
 * legacy().
 */
#include "synth/modular/laws/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "synth/modular/nodes/adapters/envelope.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

VoiceEnvelope accurate(AdsrSettings settings) { return envelope_law::construct(48000.0f, settings, AccuracyLaw::Accurate); }

TEST(AccurateEnvelope, FiveMillisecondAttackEndsAtSample240) {
  VoiceEnvelope env = accurate({5.0f, 150.0f, 0.7f, 250.0f});
  env.start();
  std::array<double, 241> out{};
  for (int n = 1; n <= 240; ++n) out[n] = envelope_law::step(env);
  // 1.3 - 0.3 x (1.3 / 0.3)^(k / 240 - 1) after k steps.
  EXPECT_NEAR(out[238], 0.99631, 1e-5);
  // 1.4663370687934272 is ln(1.3 / 0.3). One step before the end the gap to the target 1.3 is 0.3
  // x exp(1.46634 / 240), about 0.30184, which puts the level near 0.99816.
  EXPECT_NEAR(out[239], 1.3 - 0.3 * std::exp(1.4663370687934272 / 240.0), 1e-12);
  EXPECT_LT(out[239], 1.0);
  EXPECT_EQ(out[240], 1.0);
  EXPECT_EQ(env.accurate()->stage, AccurateEnvelope::Stage::Decay);
}

TEST(AccurateEnvelope, ReleaseFromOneEndsAtZeroAfter12000Samples) {
  VoiceEnvelope env = accurate({5.0f, 150.0f, 1.0f, 250.0f});
  // Level and stage are set by hand so that the release starts at exactly 1 with no attack or
  // decay before it. 250 ms at 48 kHz is 12000 samples; the bound of 20000 just ends the loop if
  // the level never reaches zero.
  env.accurate()->level = 1.0;
  env.accurate()->stage = AccurateEnvelope::Stage::Release;
  int n = 0;
  double value = 1.0;
  while (value > 0.0 && n < 20000) {
    value = envelope_law::step(env);
    ++n;
  }
  EXPECT_EQ(n, 12000);
  EXPECT_EQ(value, 0.0);
  EXPECT_TRUE(env.is_idle());
}

TEST(AccurateEnvelope, SustainOneHoldsOneAndDecayUsesItsFloor) {
  VoiceEnvelope env = accurate({5.0f, 150.0f, 1.0f, 250.0f});
  const AccurateEnvelope& a = *env.accurate();
  // ln((1 - 1 + 0.001) / 0.001) is 0, so the floor 2^-52 sets the rate.
  EXPECT_EQ(a.decay_coefficient, -std::expm1(-0x1p-52 / 7200.0));
  // Sustain 0 gives the widest ratio: ln(1.001 / 0.001), about 6.909, spread over the 7200 samples
  // of a 150 ms decay.
  EXPECT_EQ(accurate({5.0f, 150.0f, 0.0f, 250.0f}).accurate()->decay_coefficient,
            -std::expm1(-std::log(1.001 / 0.001) / 7200.0));
  env.start();
  double value = 0.0;
  // The attack uses up 240 of these steps. The rest must get out of Decay even though its rate is
  // next to nothing, since the level already stands at the sustain.
  for (int n = 0; n < 2000; ++n) value = envelope_law::step(env);
  EXPECT_EQ(env.accurate()->stage, AccurateEnvelope::Stage::Sustain);
  EXPECT_EQ(value, 1.0);
}

TEST(AccurateEnvelope, RegateDuringReleaseRestartsFromTheLevel) {
  VoiceEnvelope env = accurate({5.0f, 150.0f, 0.5f, 250.0f});
  env.start();
  for (int n = 0; n < 5000; ++n) (void)envelope_law::step(env);
  env.release();
  for (int n = 0; n < 1000; ++n) (void)envelope_law::step(env);
  const double level = env.level();
  ASSERT_GT(level, 0.0);
  ASSERT_LT(level, 0.5);
  // start() keeps the current level, so a new gate makes no jump. From zero the first attack step
  // is about 1.3 x (1 - exp(-1.46634 / 240)) = 0.0079, and from a higher level it is smaller,
  // hence the limit of 0.01.
  env.start();
  const double next = envelope_law::step(env);
  EXPECT_GT(next, level);
  EXPECT_LT(next - level, 0.01);
}

TEST(AccurateEnvelope, ReconfigureKeepsLevelAndStage) {
  VoiceEnvelope env = accurate({5.0f, 150.0f, 0.5f, 250.0f});
  env.start();
  for (int n = 0; n < 100; ++n) (void)envelope_law::step(env);
  const double level = env.level();
  // Each field is repaired on its own in mid-attack: a NaN attack becomes 5 ms, a decay of 1e9 is
  // cut to 20000 ms, a sustain of -1 rises to 0 and a release of 0 rises to 2 ms.
  envelope_law::reconfigure(env, {std::nanf(""), 1e9f, -1.0f, 0.0f});
  const AccurateEnvelope& a = *env.accurate();
  EXPECT_EQ(a.level, level);
  EXPECT_EQ(a.stage, AccurateEnvelope::Stage::Attack);
  EXPECT_EQ(a.settings, (AdsrSettings{5.0f, 20000.0f, 0.0f, 2.0f}));
}

TEST(LegacyEnvelope, ReleaseEndsBelowTheFloorThenZero) {
  VoiceEnvelope env = envelope_law::construct(48000.0f, {5.0f, 150.0f, 0.5f, 250.0f}, AccuracyLaw::LegacyF32);
  EXPECT_EQ(env.tag(), VoiceEnvelope::kLegacyTag);
  env.start();
  for (int n = 0; n < 10000; ++n) (void)envelope_law::step(env);
  env.release();
  double previous = env.level();
  double value = previous;
  int n = 0;
  while (value > 0.0 && n < 40000) {
    // Holds the value before the latest step, so after the loop it is the last nonzero output: the
    // release must jump to zero from above 0.0001, not creep through smaller values.
    previous = value;
    value = envelope_law::step(env);
    ++n;
  }
  EXPECT_EQ(value, 0.0);
  EXPECT_GT(previous, 0.0001);
  EXPECT_TRUE(env.is_idle());
  EXPECT_EQ(envelope_law::step(env), 0.0);
}

TEST(EnvelopeLaw, ConstructionRate) {
  // A NaN rate falls back to 48000 and a rate below 8000 is raised to it, under both laws.
  EXPECT_EQ(envelope_law::construct(std::nanf(""), {}, AccuracyLaw::Accurate).accurate()->rate, 48000.0);
  EXPECT_EQ(envelope_law::construct(100.0f, {}, AccuracyLaw::Accurate).accurate()->rate, 8000.0);
  EXPECT_EQ(envelope_law::construct(100.0f, {}, AccuracyLaw::LegacyF32).legacy()->rate(), 8000.0f);
  EXPECT_EQ(envelope_law::construct(44100.0f, {}, AccuracyLaw::Accurate).tag(), 0);
}

TEST(EnvelopeNode, SettingsMoveOnlyWithAnOverlay) {
  std::array<float, 5> c{5.0f, 150.0f, 0.7f, 250.0f, 2.0f};
  EnvelopeNodeState plain = EnvelopeNodeState::create(48000.0f, c, AccuracyLaw::Accurate);
  EnvelopeNodeState moving = EnvelopeNodeState::create(48000.0f, c, AccuracyLaw::Accurate);
  c[2] = 0.2f;
  float a = 0.0f;
  float b = 0.0f;
  // 20000 samples outlast the attack and the 7200-sample decay, so both outputs rest at sustain x
  // the fifth control: 0.7 x 2 = 1.4 with the settings from creation, 0.2 x 2 = 0.4 where the last
  // argument lets them move.
  for (int n = 0; n < 20000; ++n) {
    a = envelope_node::kernel(plain, 1.0f, c, false);
    b = envelope_node::kernel(moving, 1.0f, c, true);
  }
  EXPECT_NEAR(a, 1.4f, 1e-4f);
  EXPECT_NEAR(b, 0.4f, 1e-4f);
  for (int n = 0; n < 30000; ++n) a = envelope_node::kernel(plain, 0.0f, c, false);
  EXPECT_EQ(a, 0.0f);
  EXPECT_TRUE(plain.envelope.is_idle());
}

TEST(EnvelopeNode, RandomControlsStayFiniteWithoutAllocating) {
  std::mt19937 rng(105);
  const float specials[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e-45f, 0.0f};
  std::uniform_real_distribution<float> uniform(-5.0f, 500.0f);
  std::array<float, 5> c{5.0f, 150.0f, 0.7f, 250.0f, 1.0f};
  EnvelopeNodeState states[] = {EnvelopeNodeState::create(48000.0f, c, AccuracyLaw::Accurate),
                                EnvelopeNodeState::create(48000.0f, c, AccuracyLaw::LegacyF32)};
  // Counting starts after both states exist, so the check covers the kernel calls and not the
  // set-up.
  test_support::AllocationCounter allocations;
  for (int i = 0; i < 20000; ++i) {
    // The index stays below 4, which leaves the fifth control at 1; a random output scale would
    // break the 0 to 1 bound checked below.
    if (rng() % 40 == 0) c[rng() % 4] = rng() % 3 == 0 ? specials[rng() % std::size(specials)] : uniform(rng);
    const float gate = (i / 700) % 2 == 0 ? 1.0f : 0.0f;
    for (EnvelopeNodeState& s : states) {
      const float out = envelope_node::kernel(s, gate, c, true);
      ASSERT_TRUE(out >= 0.0f && out <= 1.0f) << i;
    }
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace synth
