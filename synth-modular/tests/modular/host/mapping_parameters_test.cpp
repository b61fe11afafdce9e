#include "synth/modular/host/mapping_parameters.hpp"

#include <gtest/gtest.h>

#include "synth_test/modular_patches.hpp"

namespace synth {
namespace {

using synth_test::mono_config;
using synth_test::monophonic_parameters;

InstrumentParameters with(InstrumentParameters p, std::size_t n, double x) {
  EXPECT_TRUE(p.set(n, x)) << "parameter " << n << " to " << x;
  return p;
}

void expect_same_memory(const std::optional<ControlMemory>& a, const std::optional<ControlMemory>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->mono, b->mono);
  EXPECT_EQ(a->linear_glide, b->linear_glide);
  EXPECT_EQ(a->exponential_glide, b->exponential_glide);
  EXPECT_EQ(a->reference_hz, b->reference_hz);
}

TEST(MergeParameters, AUserChangeTheInstallDoesNotTouchSurvives) {
  const InstrumentParameters base;
  const InstrumentParameters live = with(base, 0, 20.0);     // the user's attack, after preparation
  const InstrumentParameters target = with(base, 3, 900.0);  // the install changes the release only
  const InstrumentParameters merged = merge_parameters(base, live, target);
  EXPECT_EQ(merged.voice.envelope.attack_ms, 20.0f);
  EXPECT_EQ(merged.voice.envelope.release_ms, 900.0f);
  EXPECT_EQ(merged.voice.envelope.decay_ms, base.voice.envelope.decay_ms);
  EXPECT_TRUE(merged.validate());
}

TEST(MergeParameters, TheInstallWinsWhereBothChangedAParameter) {
  const InstrumentParameters base;
  const InstrumentParameters merged = merge_parameters(base, with(base, 3, 600.0), with(base, 3, 900.0));
  EXPECT_EQ(merged.voice.envelope.release_ms, 900.0f);
}

TEST(MergeParameters, ALawSwitchKeepsTheUsersRatesOfTheLawItLeaves) {
  const InstrumentParameters base = monophonic_parameters(glide_law::linear({24.0f, 36.0f}));
  const InstrumentParameters live = with(base, 12, 50.0);  // the user's linear rise
  // The install switches to the exponential law: the linear rates it leaves
  // are remembered as the install had them.
  const InstrumentParameters switched = merge_parameters(base, live, with(base, 11, 2.0));
  EXPECT_EQ(switched.value(11), 2.0);
  EXPECT_EQ(switched.value(12), 24.0);
  ASSERT_TRUE(switched.memory && switched.memory->linear_glide);
  EXPECT_EQ(switched.memory->linear_glide->rise_semitones_per_second, 24.0f);
  // An install that leaves the law alone keeps the user's rise.
  const InstrumentParameters kept = merge_parameters(base, live, with(base, 3, 900.0));
  EXPECT_EQ(kept.value(12), 50.0);
  ASSERT_TRUE(kept.play.monophonic);
  EXPECT_EQ(kept.play.monophonic->glide.rise, 50.0f);
}

TEST(MergeParameters, TheReferenceFollowsTheOverrideSwitchOfTheInstall) {
  const InstrumentParameters base;
  const InstrumentParameters live = with(base, 19, 880.0);  // remembered only: the override is off
  const InstrumentParameters target = with(with(base, 18, 1.0), 19, 432.0);
  const InstrumentParameters merged = merge_parameters(base, live, target);
  EXPECT_EQ(merged.value(18), 1.0);
  EXPECT_EQ(merged.value(19), 432.0);
  // Without the switch the user's remembered reference stays.
  EXPECT_EQ(merge_parameters(base, live, with(base, 16, 2.0)).value(19), 880.0);
}

TEST(MergeParameters, AChangeOnlyInTheRememberedFormCountsAsAChange) {
  // The linear law is in force, so the install's new remembered linear pair
  // does not show in the value of parameter 12, only in its stored form.
  const InstrumentParameters base = monophonic_parameters(glide_law::linear({24.0f, 36.0f}));
  InstrumentParameters target = base;
  target.memory = ControlMemory{std::nullopt, LinearGlideRates{30.0f, 36.0f}, std::nullopt, std::nullopt};
  ASSERT_EQ(target.value(12), base.value(12));
  const InstrumentParameters live = with(with(base, 12, 50.0), 0, 20.0);
  const InstrumentParameters merged = merge_parameters(base, live, target);
  EXPECT_EQ(merged.value(12), 24.0);  // left as the install has it
  EXPECT_EQ(merged.value(0), 20.0);   // an untouched parameter still follows the user
  // Polyphonic on both sides: the monophonic settings live in the memory,
  // and each side's change to one of them survives.
  InstrumentParameters poly;
  poly.memory = ControlMemory{mono_config(GlideLaw{}), std::nullopt, std::nullopt, std::nullopt};
  const InstrumentParameters both = merge_parameters(poly, with(poly, 7, 1.0), with(poly, 8, 0.0));
  EXPECT_EQ(both.value(7), 1.0);
  EXPECT_EQ(both.value(8), 0.0);
  EXPECT_FALSE(both.play.is_monophonic());
}

TEST(MergeControlMemory, ThreeWays) {
  const MonoConfig a = mono_config(GlideLaw{});
  MonoConfig a_highest = a;
  a_highest.priority = NotePriority::HighestKey;
  MonoConfig a_no_legato = a;
  a_no_legato.legato = false;
  MonoConfig both = a_highest;
  both.legato = false;
  const ControlMemory m{a, LinearGlideRates{24.0f, 36.0f}, std::nullopt, 500.0};
  const ControlMemory user{a_highest, LinearGlideRates{24.0f, 40.0f}, ExponentialGlideTimes{80.0f, 120.0f}, 600.0};
  const ControlMemory install{a_no_legato, LinearGlideRates{30.0f, 36.0f}, std::nullopt, 500.0};
  struct Case {
    const char* name;
    std::optional<ControlMemory> base, live, target, expected;
  };
  const Case cases[] = {
      {"neither base nor target: the live memory", std::nullopt, user, std::nullopt, user},
      {"only in the target: taken whole", std::nullopt, user, install, install},
      {"dropped by the target", m, user, std::nullopt, std::nullopt},
      {"a live instrument without memory takes the target's", m, std::nullopt, install, install},
      {"unchanged by the target: the live memory", m, user, m, user},
      {"part by part",
       m,
       user,
       install,
       ControlMemory{both, LinearGlideRates{30.0f, 40.0f}, ExponentialGlideTimes{80.0f, 120.0f}, 600.0}},
      {"a part the target removed goes",
       m,
       user,
       ControlMemory{a, std::nullopt, std::nullopt, std::nullopt},
       ControlMemory{a_highest, std::nullopt, ExponentialGlideTimes{80.0f, 120.0f}, std::nullopt}},
      {"a part only the target has comes whole",
       ControlMemory{a, std::nullopt, std::nullopt, std::nullopt},
       ControlMemory{a_highest, std::nullopt, std::nullopt, std::nullopt},
       ControlMemory{a, std::nullopt, ExponentialGlideTimes{90.0f, 100.0f}, std::nullopt},
       ControlMemory{a_highest, std::nullopt, ExponentialGlideTimes{90.0f, 100.0f}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_memory(merge_control_memory(c.base, c.live, c.target), c.expected);
  }
}

}  // namespace
}  // namespace synth
