/*
 * Drives the contour envelope sample by sample and checks stage lengths, levels and the changes
 * from stage to stage. The kernel takes the node state, a gate value and the eleven controls, and
 * returns one output sample; the state remembers the gate, so only a rise or a fall starts
 * something new. Time controls are in milliseconds and become whole sample counts at the state's
 * rate, here mostly 48000 Hz, or 48 samples per millisecond. Two optional caches, for segment
 * coefficients and for sanitised settings, are tested on the stages directly.
 */
#include "synth/modular/nodes/contour/contour_adapter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// delay, attack, hold, decay, sustain, release, three curvatures, reset, level
using Controls = std::array<float, 11>;
// At 48000 Hz this is an attack of 480 samples, a decay of 4800 to a level of 0.7 and a release of
// 2400, with linear curves.
constexpr Controls kDefault{0.0f, 10.0f, 0.0f, 100.0f, 0.7f, 50.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};

// Samples until the level first reaches 1 after the gate rises (1-based).
int samples_to_peak(float attack_ms) {
  Controls c = kDefault;
  c[1] = attack_ms;
  ContourNodeState s = ContourNodeState::create(48000.0f, c);
  for (int n = 1; n < 100000; ++n) {
    // The final argument is true where a test changes a time or the sustain level in mid-stage and
    // expects the running stage to follow. It is false here because the controls stay fixed.
    if (contour_envelope::kernel(s, 1.0f, c, false) == 1.0f) return n;
  }
  return -1;
}

TEST(ContourStages, StageLengthRoundsUpAndIsCapped) {
  EXPECT_EQ(ContourStages::stage_length(10.0f, 48000.0), 480u);
  // 10.01 ms is 480.48 samples, and a started sample counts as a full one.
  EXPECT_EQ(ContourStages::stage_length(10.01f, 48000.0), 481u);
  EXPECT_EQ(ContourStages::stage_length(-3.0f, 48000.0), 0u);
  EXPECT_EQ(ContourStages::stage_length(std::nanf(""), 48000.0), 0u);
  // The length is a 32-bit count, so a time too long for it stops at 2^32 - 1 instead of
  // overflowing.
  EXPECT_EQ(ContourStages::stage_length(3e38f, 48000.0), 4294967295u);
}

TEST(ContourEnvelope, AttackReachesOneOnItsLastSample) {
  EXPECT_EQ(samples_to_peak(10.0f), 480);
  EXPECT_EQ(samples_to_peak(10.01f), 481);
}

TEST(ContourEnvelope, LinearCurvatureIsHalfwayAtHalfTime) {
  ContourNodeState s = ContourNodeState::create(48000.0f, kDefault);
  float level = 0.0f;
  for (int n = 0; n < 240; ++n) level = contour_envelope::kernel(s, 1.0f, kDefault, false);
  EXPECT_NEAR(level, 0.5f, 1e-6f);
  EXPECT_EQ(s.stages.stage, ContourStage::Attack);
}

TEST(ContourEnvelope, AllTimesZeroReachSustainInOneSample) {
  Controls c{0.0f, 0.0f, 0.0f, 0.0f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f};
  ContourNodeState s = ContourNodeState::create(48000.0f, c);
  // One call passes through all the empty stages up to sustain. The level control scales only the
  // output, so 0.6 becomes 1.2.
  EXPECT_EQ(contour_envelope::kernel(s, 1.0f, c, false), 0.6f * 2.0f);
  EXPECT_EQ(s.stages.stage, ContourStage::Sustain);
}

TEST(ContourEnvelope, SustainChangeStartsADecayRamp) {
  ContourNodeState s = ContourNodeState::create(48000.0f, kDefault);
  // Attack and decay take 480 + 4800 samples, and 10 more make sure that sustain has settled.
  for (int n = 0; n < 480 + 4800 + 10; ++n) (void)contour_envelope::kernel(s, 1.0f, kDefault, false);
  ASSERT_EQ(s.stages.stage, ContourStage::Sustain);
  ASSERT_EQ(s.stages.level, static_cast<double>(0.7f));
  Controls c = kDefault;
  c[4] = 0.4f;
  (void)contour_envelope::kernel(s, 1.0f, c, true);
  EXPECT_EQ(s.stages.stage, ContourStage::Decay);
  // The ramp takes the full decay time of 100 ms, although it covers only the distance from 0.7 to
  // 0.4.
  EXPECT_EQ(s.stages.length, 4800u);
  EXPECT_EQ(s.stages.start, static_cast<double>(0.7f));
  EXPECT_EQ(s.stages.target, static_cast<double>(0.4f));
  // The call that noticed the change was already the first sample of the ramp, so 4799 more
  // complete it.
  for (int n = 1; n < 4800; ++n) (void)contour_envelope::kernel(s, 1.0f, c, true);
  EXPECT_EQ(s.stages.stage, ContourStage::Sustain);
  EXPECT_EQ(s.stages.level, static_cast<double>(0.4f));
}

TEST(ContourEnvelope, AttackShortenedBelowElapsedEndsAtTheNextStep) {
  Controls c = kDefault;
  c[1] = 100.0f;
  c[2] = 10.0f;
  ContourNodeState s = ContourNodeState::create(48000.0f, c);
  for (int n = 0; n < 1000; ++n) (void)contour_envelope::kernel(s, 1.0f, c, false);
  ASSERT_EQ(s.stages.stage, ContourStage::Attack);
  // The attack shrinks from 4800 to 480 samples with 1000 already elapsed. The 10 ms hold set
  // above gives the envelope a stage to stop in, so the end of the attack can be seen.
  c[1] = 10.0f;
  (void)contour_envelope::kernel(s, 1.0f, c, true);
  EXPECT_EQ(s.stages.stage, ContourStage::Hold);
}

TEST(ContourEnvelope, AttackChangeReplansTheRestFromTheCurrentLevel) {
  Controls c = kDefault;
  c[1] = 100.0f;
  ContourNodeState s = ContourNodeState::create(48000.0f, c);
  for (int n = 0; n < 1200; ++n) (void)contour_envelope::kernel(s, 1.0f, c, false);
  const double level = s.stages.level;
  c[1] = 50.0f;  // 2400 samples, 1200 left
  (void)contour_envelope::kernel(s, 1.0f, c, true);
  EXPECT_EQ(s.stages.start, level);
  // The elapsed count goes on from 1200 and does not restart; only the curve is planned anew from
  // the current level, which avoids a jump.
  EXPECT_EQ(s.stages.elapsed, 1201u);
  int more = 1;
  while (s.stages.stage == ContourStage::Attack) {
    (void)contour_envelope::kernel(s, 1.0f, c, true);
    ++more;
  }
  // The call that changed the time is counted too, so the attack ends on sample 2400 of the new
  // length.
  EXPECT_EQ(more, 1200);
}

TEST(ContourEnvelope, FallingGateInDelayAtZeroGoesIdle) {
  Controls c = kDefault;
  c[0] = 100.0f;
  ContourNodeState s = ContourNodeState::create(48000.0f, c);
  (void)contour_envelope::kernel(s, 1.0f, c, false);
  ASSERT_EQ(s.stages.stage, ContourStage::Delay);
  // The level is still 0 during the delay, so there is nothing to release and the release stage is
  // left out.
  EXPECT_EQ(contour_envelope::kernel(s, 0.0f, c, false), 0.0f);
  EXPECT_EQ(s.stages.stage, ContourStage::Idle);
}

TEST(ContourEnvelope, ReleaseAndRetrigger) {
  ContourNodeState s = ContourNodeState::create(48000.0f, kDefault);
  for (int n = 0; n < 100; ++n) (void)contour_envelope::kernel(s, 1.0f, kDefault, false);
  (void)contour_envelope::kernel(s, 0.0f, kDefault, false);
  ASSERT_EQ(s.stages.stage, ContourStage::Release);
  for (int n = 0; n < 100; ++n) (void)contour_envelope::kernel(s, 0.0f, kDefault, false);
  // Copied before the gate rises, since the next call moves the level on. The retriggered attack
  // must start from here and not from 0.
  const double level = s.stages.level;
  ASSERT_GT(level, 0.0);
  (void)contour_envelope::kernel(s, 1.0f, kDefault, false);
  EXPECT_EQ(s.stages.stage, ContourStage::Attack);
  EXPECT_EQ(s.stages.start, level);
  // With the reset switch the retrigger starts from 0.
  Controls r = kDefault;
  // Only two samples follow, one low and one high, so the level is still above 0 at the retrigger
  // and the start of 0 can only come from the switch.
  r[9] = 1.0f;
  (void)contour_envelope::kernel(s, 0.0f, r, false);
  (void)contour_envelope::kernel(s, 1.0f, r, false);
  EXPECT_EQ(s.stages.start, 0.0);
  // A full release ends idle at exactly 0.
  for (int n = 0; n < 3000; ++n) (void)contour_envelope::kernel(s, 0.0f, r, false);
  EXPECT_EQ(s.stages.stage, ContourStage::Idle);
  EXPECT_EQ(s.stages.level, 0.0);
}

TEST(ContourEnvelope, NoteStartIsARisingGateWithCurrentControls) {
  ContourNodeState s = ContourNodeState::create(48000.0f, kDefault);
  Controls c = kDefault;
  c[0] = 20.0f;
  contour_envelope::note_start(s, c);
  EXPECT_TRUE(s.gate);
  EXPECT_EQ(s.stages.stage, ContourStage::Delay);
  // 20 ms x 48 = 960 samples, from the controls passed to the note start; those given at creation
  // had no delay.
  EXPECT_EQ(s.stages.length, 960u);
  // The held gate input does not retrigger it.
  (void)contour_envelope::kernel(s, 1.0f, c, false);
  // The note start has set the stored gate, so a high input is no new edge and the delay simply
  // counts its first sample.
  EXPECT_EQ(s.stages.elapsed, 1u);
}

TEST(ContourStages, CoefficientCacheReusesEntries) {
  ContourCoefficientCache cache;
  ContourStages st;
  st.settings.attack_ms = 10.0f;
  st.settings.attack_curvature = 2.0f;
  st.stage = ContourStage::Attack;
  st.restart_segment(&cache);
  const double a = st.a;
  const double b = st.b;
  const auto last = cache.last;
  EXPECT_EQ(cache.entries[last].n, 480u);
  // A poisoned entry is what a later restart with the same key reads.
  cache.entries[last].a = 42.0;
  st.restart_segment(&cache);
  EXPECT_EQ(st.a, 42.0);
  // Without a cache the coefficients are computed afresh and must equal the first result.
  st.restart_segment(nullptr);
  EXPECT_EQ(st.a, a);
  EXPECT_EQ(st.b, b);
}

TEST(ContourStages, SettingsCacheSanitisesOnce) {
  ContourSettingsCache cache;
  ContourStages st;
  std::array<float, 9> raw{0.0f, std::nanf(""), 0.0f, 150.0f, 0.7f, 250.0f, 0.0f, 0.0f, 99.0f};
  st.retune_raw(raw, &cache, nullptr);
  EXPECT_TRUE(cache.valid);
  // NaN becomes the default attack of 5 ms, while the release curvature of 99 is clamped to 8.
  EXPECT_EQ(st.settings.attack_ms, 5.0f);
  EXPECT_EQ(st.settings.release_curvature, 8.0f);
  cache.settings.hold_ms = 77.0f;  // reused while the raw values match
  // The raw values contain a NaN, which is unequal to itself under ==, so the match has to treat
  // an unchanged NaN as the same value for the cache to be reused.
  st.retune_raw(raw, &cache, nullptr);
  EXPECT_EQ(st.settings.hold_ms, 77.0f);
}

TEST(ContourEnvelope, RandomControlsStayFiniteWithoutAllocating) {
  // The fixed seed repeats the same sequence of controls on each run.
  std::mt19937 rng(104);
  const float specials[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e-45f, -1e-45f, 0.0f};
  std::uniform_real_distribution<float> uniform(-10.0f, 30.0f);
  Controls c = kDefault;
  // Even the sample rate is NaN here, so the lengths must come from a usable replacement.
  ContourNodeState s = ContourNodeState::create(std::nanf(""), c);
  ContourCoefficientCache coefficients;
  ContourSettingsCache settings;
  test_support::AllocationCounter allocations;
  for (int i = 0; i < 20000; ++i) {
    // About every 50th sample one of the first nine controls changes, a third of the time to a
    // special value. The reset switch and the output level stay as they are.
    if (rng() % 50 == 0) c[rng() % 9] = rng() % 3 == 0 ? specials[rng() % std::size(specials)] : uniform(rng);
    if (i % 500 == 0) {
      std::array<float, 9> raw{};
      for (std::size_t k = 0; k < 9; ++k) raw[k] = c[k];
      s.stages.retune_raw(raw, &settings, &coefficients);
    }
    const float gate = (i / 300) % 2 == 0 ? 1.0f : 0.0f;
    const float out = contour_envelope::kernel(s, gate, c, true);
    ASSERT_TRUE(std::isfinite(out)) << i;
    // A NaN level fails both comparisons, so this also checks that the level is finite.
    ASSERT_TRUE(s.stages.level >= 0.0 && s.stages.level <= 1.0) << i;
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace synth
