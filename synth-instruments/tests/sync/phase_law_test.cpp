/*
 * Exercises oscillator sync from the bottom up: advancing one phase accumulator, advancing a
 * leader and follower through one sample with an optional sync event, and reading wave shapes from
 * the resulting step. An accumulator holds its phase as the unevaluated sum hi + lo within a
 * period, so rounding errors are carried rather than lost. advance_segment changes the state it is
 * given and returns a SyncStep describing the sample as one segment, or two when a sync splits it.
 * Many checks use exact equality on purpose, while the last one compares the accumulator with
 * rational arithmetic.
 */
#include "synth/sync/laws/phase.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/numbers.hpp"
#include "synth_test/sample_rate.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::FreeAdvance;
using synth::PhaseAccumulator;
using synth::PulseSettings;
using synth::SyncMode;
using synth::SyncPhaseState;
using synth::SyncSettings;
using synth::SyncSource;
using synth::SyncStep;
namespace sync_phase = synth::sync_phase;
namespace sync_wave = synth::sync_wave;

using synth_test::kRate;
using base::kNaN;
using base::kInf;

// Phases in cycles of a period equal to the sample rate, so frequency in Hz
// times one sample is the advance.
SyncPhaseState state_at(double leader_phase, double follower_phase, std::int8_t direction = 1) {
  SyncPhaseState s;
  s.sample_rate = static_cast<float>(kRate);
  // Each accumulator is hi, lo and period, so a phase in cycles has to be scaled by the period
  // before it is stored.
  s.leader = {leader_phase * kRate, 0.0, kRate};
  s.follower = {follower_phase * kRate, 0.0, kRate};
  s.direction = direction;
  return s;
}

// The fields are source tag, event time within the sample, leader frequency and follower
// frequency. A leader at 100 Hz is too slow to wrap within one sample from the phases used here,
// so only the external time can cause a sync.
SyncSource external(double time, double follower = 480.0) { return {SyncSource::kExternal, time, 100.0, follower}; }

TEST(SyncAdvanceFree, CrossingsAndWraps) {
  struct Case {
    const char* what;
    double phase;
    double frequency;
    bool crossed;
    double time;
    std::int8_t direction;
    double after;
  };
  // A crossing time is the distance to the boundary over the speed: from 0.75 at 0.5 it is 0.25 /
  // 0.5 = 0.5, and the phase ends at 1.25 - 1 = 0.25. Landing exactly on a boundary counts as
  // crossing it, so starting backward from zero must not report that boundary a second time.
  // Without a crossing, time is the full duration.
  const Case cases[] = {
      {"forward without crossing", 0.25, 0.5, false, 1.0, 0, 0.75},
      {"forward across the period", 0.75, 0.5, true, 0.5, 1, 0.25},
      {"forward onto the period", 0.5, 0.5, true, 1.0, 1, 0.0},
      {"backward across zero", 0.25, -0.5, true, 0.5, -1, 0.75},
      {"backward onto zero stays at zero", 0.5, -0.5, true, 1.0, -1, 0.0},
      {"backward from exactly zero wraps silently", 0.0, -0.25, false, 1.0, 0, 0.75},
      {"zero frequency", 0.5, 0.0, false, 1.0, 0, 0.5},
  };
  for (const Case& c : cases) {
    PhaseAccumulator a{c.phase, 0.0, 1.0};
    const FreeAdvance r = sync_phase::advance_free(a, c.frequency, 1.0);
    EXPECT_EQ(r.crossed, c.crossed) << c.what;
    EXPECT_EQ(r.time, c.time) << c.what;
    // The direction means something only for a crossing; the 0 in the other rows is a filler.
    if (c.crossed) {
      EXPECT_EQ(r.direction, c.direction) << c.what;
    }
    EXPECT_EQ(r.fraction_before, c.phase) << c.what;
    EXPECT_EQ(a.hi + a.lo, c.after) << c.what;
    EXPECT_EQ(r.fraction_after, c.after) << c.what;
  }
}

TEST(SyncAdvanceFree, TimeToTheBoundaryAndWrappedFractions) {
  // A phase of 0.75 at rate 1 for 0.5 crosses after 0.25 and lands on 0.25.
  PhaseAccumulator a{0.75, 0.0, 1.0};
  const FreeAdvance forward = sync_phase::advance_free(a, 1.0, 0.5);
  EXPECT_TRUE(forward.crossed);
  EXPECT_EQ(forward.time, 0.25);
  EXPECT_EQ(forward.direction, 1);
  EXPECT_EQ(forward.fraction_before, 0.75);
  EXPECT_EQ(forward.fraction_after, 0.25);
  // Backward from exactly zero: no crossing, one cycle gained.
  PhaseAccumulator zero{0.0, 0.0, 1.0};
  const FreeAdvance backward = sync_phase::advance_free(zero, -1.0, 0.25);
  EXPECT_FALSE(backward.crossed);
  EXPECT_EQ(backward.time, 0.25);
  EXPECT_EQ(backward.fraction_after, 0.75);
  // On a longer period the fractions are of that period.
  PhaseAccumulator wide{3.0, 0.0, 4.0};
  // 3 + 2 = 5 wraps to 1, which is a quarter of the period of 4, and the boundary is reached after
  // (4 - 3) / 2 = 0.5.
  const FreeAdvance wrap = sync_phase::advance_free(wide, 2.0, 1.0);
  EXPECT_TRUE(wrap.crossed);
  EXPECT_EQ(wrap.time, 0.5);
  EXPECT_EQ(wrap.fraction_after, 0.25);
}

TEST(SyncPhase, ANegativeCycleCountWrapsIntoTheCycle) {
  PhaseAccumulator a{0.0, 0.0, 1.0};
  sync_phase::set_fraction(a, sync_phase::wrapped(-0.25));
  EXPECT_EQ(a.hi + a.lo, 0.75);
  PhaseAccumulator b{0.0, 0.0, 2.0};
  // -1.25 cycles reduce to 0.75 of a cycle, which set_fraction scales by the period of 2 to give
  // 1.5.
  sync_phase::set_fraction(b, sync_phase::wrapped(-1.25));
  EXPECT_EQ(b.hi + b.lo, 1.5);
  // Adding 1 to -1e-20 rounds to exactly 1.0, which lies outside the half-open cycle and so has to
  // fold back to 0.
  EXPECT_EQ(sync_phase::wrapped(-1e-20), 0.0) << "a result that rounds to 1 is 0";
  EXPECT_EQ(sync_phase::wrapped(kNaN), 0.0);
}

TEST(SyncAdvanceFree, KeepsTheSumsRoundingError) {
  // Ten plain binary64 additions of 0.1 give 0.9999999999999999; the low part
  // keeps each sum's rounding error, so the tenth step reaches the period.
  PhaseAccumulator a{0.0, 0.0, 1.0};
  int crossings = 0;
  for (int i = 0; i < 10; ++i) crossings += sync_phase::advance_free(a, 0.1, 1.0).crossed ? 1 : 0;
  EXPECT_EQ(crossings, 1);
  // The double nearest 0.1 is about 5.6e-18 too large, so ten exact steps overshoot the period by
  // about 5.6e-17, just inside this bound.
  EXPECT_LT(std::fabs(a.hi + a.lo), 1e-16);
}

TEST(SyncAdvanceFree, FractionsStayBelowOne) {
  // The sum lies inside the cycle, yet as one double it rounds to 1.0. The fraction must then be
  // the largest double below 1, so callers can rely on fraction < 1; a sum just below zero gives 0
  // in the same way.
  const PhaseAccumulator just_below{1.0, -1e-30, 1.0};
  EXPECT_EQ(sync_phase::fraction(just_below), 0.9999999999999999);
  EXPECT_EQ(sync_phase::fraction(PhaseAccumulator{kNaN, 0.0, 1.0}), 0.0);
  EXPECT_EQ(sync_phase::fraction(PhaseAccumulator{0.0, -1e-30, 1.0}), 0.0);
}

TEST(SyncAdvanceFreeDeathTest, NegativeOrNaNDurationStops) {
  PhaseAccumulator a{0.0, 0.0, 1.0};
  EXPECT_DEATH(sync_phase::advance_free(a, 1.0, -1.0), "duration");
  // Comparisons with NaN are false, so a guard that only asked whether the duration is below zero
  // would let this one through.
  EXPECT_DEATH(sync_phase::advance_free(a, 1.0, kNaN), "duration");
}

// Compares exactly, without tolerance, so both modes have to arrive at the same doubles and not
// merely at close ones.
void expect_same(const SyncStep& a, const SyncStep& b) {
  EXPECT_EQ(a.leader_wrapped, b.leader_wrapped);
  EXPECT_EQ(a.leader_wrap_time, b.leader_wrap_time);
  EXPECT_EQ(a.synced, b.synced);
  EXPECT_EQ(a.segment_count, b.segment_count);
  EXPECT_EQ(a.segments, b.segments);
  EXPECT_EQ(a.follower_phase_after, b.follower_phase_after);
  EXPECT_EQ(a.direction, b.direction);
}

TEST(SyncAdvanceSegment, SoftWithoutPullIsFree) {
  // The leader wraps in this sample, so a pulling mode would sync.
  SyncPhaseState free_state = state_at(0.999, 0.3);
  SyncPhaseState soft_state = free_state;
  const SyncSource source{SyncSource::kLeader, 0.0, 440.0, 300.0};
  // Settings are target phase, pull and mode. Free ignores its pull of 1, and Soft with a pull of
  // 0 must match it without recording a sync, even though the leader passes 1 in this sample.
  const SyncStep free_step = sync_phase::advance_segment(free_state, {0.0, 1.0, SyncMode::Free}, source);
  const SyncStep soft_step = sync_phase::advance_segment(soft_state, {0.0, 0.0, SyncMode::Soft}, source);
  EXPECT_TRUE(free_step.leader_wrapped);
  EXPECT_FALSE(free_step.synced);
  EXPECT_EQ(free_step.segment_count, 1);
  // With one segment in use the second keeps its default value, so whole steps can be compared.
  EXPECT_EQ(free_step.segments[1], synth::PhaseSegment{});
  EXPECT_EQ(free_step.segments[0], (synth::PhaseSegment{0.0, 1.0, free_step.follower_phase_before, 300.0 / kRate}));
  expect_same(free_step, soft_step);
  EXPECT_EQ(soft_state.follower.hi, free_state.follower.hi);
  EXPECT_EQ(soft_state.follower.lo, free_state.follower.lo);
}

TEST(SyncAdvanceSegment, SoftPullsAlongTheShorterWay) {
  struct Case {
    const char* what;
    double phase;
    double target;
    double pull;
    double after;
  };
  // The distance d from phase to target is reduced to the range above -0.5 up to and including
  // 0.5, then scaled by the pull. From 0.9 to 0.1 the short way is d = 0.2, and half of it gives
  // 0.9 + 0.1 = 1, which is stored as 0. The pull is capped at 1, and NaN inputs fall back to a
  // pull of 1 or a target of 0.
  const Case cases[] = {
      {"across the cycle boundary, reduced from 1", 0.9, 0.1, 0.5, 0.0},
      {"d of exactly one half pulls forward", 0.25, 0.75, 0.5, 0.5},
      {"just past one half pulls backward", 0.25, 0.75 + 1.0 / 1024, 0.5, 0.25 - (0.5 - 1.0 / 1024) * 0.5},
      {"a full pull lands on the target", 0.4, 0.7, 1.0, 0.7},
      {"pull above 1 counts as 1", 0.4, 0.7, 7.0, 0.7},
      {"NaN pull counts as 1", 0.4, 0.7, kNaN, 0.7},
      {"negative target is reduced into the cycle", 0.5, -0.25, 1.0, 0.75},
      {"NaN target counts as 0", 0.5, kNaN, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    SyncPhaseState s = state_at(0.0, c.phase);
    // An event at time 0 comes before the follower has moved, so phase_at_sync can be compared
    // exactly with the starting phase.
    const SyncStep step = sync_phase::advance_segment(s, {c.target, c.pull, SyncMode::Soft}, external(0.0));
    ASSERT_TRUE(step.synced) << c.what;
    EXPECT_EQ(step.phase_at_sync, c.phase) << c.what;
    EXPECT_NEAR(step.phase_after_sync, c.after, 1e-15) << c.what;
    // The tolerance above would accept a tiny residue; a phase reduced from 1 has to be exactly 0.
    if (c.after == 0.0) {
      EXPECT_EQ(step.phase_after_sync, 0.0) << c.what;
    }
    EXPECT_EQ(step.segments[1].start_phase, step.phase_after_sync) << c.what;
    EXPECT_EQ(step.direction, 1) << c.what;
  }
}

TEST(SyncAdvanceSegment, ReverseTwiceRestoresTheDirectionAndKeepsThePhase) {
  SyncPhaseState s = state_at(0.0, 0.5);
  const SyncSettings reverse{0.0, 1.0, SyncMode::Reverse};
  // The follower runs forward to the event at 0.5, turns there without a jump, and retraces the
  // same distance. The reversed direction stays in s for the next call.
  const SyncStep first = sync_phase::advance_segment(s, reverse, external(0.5));
  EXPECT_EQ(first.direction_before, 1);
  EXPECT_EQ(first.direction_after, -1);
  EXPECT_EQ(first.phase_after_sync, first.phase_at_sync);
  EXPECT_NEAR(first.phase_at_sync, 0.5 + 0.5 * 480.0 / kRate, 1e-15);
  // Back by the other half sample: where it started the sample.
  EXPECT_NEAR(first.follower_phase_after, 0.5, 1e-15);
  EXPECT_EQ(first.segments[1].increment, -480.0 / kRate);
  // This sample starts with direction -1 left by the first step, so the event turns it forward
  // again.
  const SyncStep second = sync_phase::advance_segment(s, reverse, external(0.25));
  EXPECT_EQ(second.direction, 1);
  EXPECT_EQ(s.direction, 1);
  EXPECT_EQ(second.phase_after_sync, second.phase_at_sync);
}

TEST(SyncAdvanceSegment, HardAlwaysRunsForward) {
  SyncPhaseState s = state_at(0.0, 0.5, -1);
  // Until the event the follower still runs backward from 0.5. The event then sets phase 0.25 and
  // direction 1 together, and the pull of 0 has no influence in this mode.
  const SyncStep step = sync_phase::advance_segment(s, {0.25, 0.0, SyncMode::Hard}, external(0.5));
  EXPECT_EQ(step.direction_before, -1);
  EXPECT_EQ(step.direction, 1);
  EXPECT_EQ(step.phase_after_sync, 0.25);
  EXPECT_NEAR(step.follower_phase_after, 0.25 + 0.5 * 480.0 / kRate, 1e-15);
  // A segment is start time, end time, start phase and increment. The increment is per whole
  // sample, not per segment, so the phase at time t is start + (t - start time) * increment.
  EXPECT_EQ(step.segments[0], (synth::PhaseSegment{0.0, 0.5, 0.5, -480.0 / kRate}));
  EXPECT_EQ(step.segments[1], (synth::PhaseSegment{0.5, 1.0, 0.25, 480.0 / kRate}));
}

TEST(SyncAdvanceSegment, EventSources) {
  struct Case {
    const char* what;
    SyncSource source;
    bool synced;
    double time;
  };
  // External times count on the closed range 0 to 1; outside it, or when not finite, the event is
  // ignored rather than clamped. The leader at 9600 Hz moves 0.2 cycles per sample, so from 0.9 it
  // wraps at 0.1 / 0.2 = 0.5.
  const Case cases[] = {
      {"external -0 syncs at the start", external(-0.0), true, 0.0},
      {"external 1 syncs at the end", external(1.0), true, 1.0},
      {"external inside", external(0.375), true, 0.375},
      {"external past 1", external(1.0000001), false, 0.0},
      {"external NaN", external(kNaN), false, 0.0},
      {"external infinite", external(kInf), false, 0.0},
      {"external negative", external(-1e-300), false, 0.0},
      {"leader without a wrap", {SyncSource::kLeader, 0.0, 100.0, 480.0}, false, 0.0},
      {"leader wrap", {SyncSource::kLeader, 0.0, 9600.0, 480.0}, true, 0.5},
      {"no source", {0, 0.5, 9600.0, 480.0}, false, 0.0},
  };
  for (const Case& c : cases) {
    SyncPhaseState s = state_at(0.9, 0.2);
    const SyncStep step = sync_phase::advance_segment(s, {0.0, 1.0, SyncMode::Hard}, c.source);
    EXPECT_EQ(step.synced, c.synced) << c.what;
    // Events at exactly 0 or 1 also give two segments, one of them of zero width.
    EXPECT_EQ(step.segment_count, c.synced ? 2 : 1) << c.what;
    // Comparing bits tells -0.0 from 0.0, which EXPECT_EQ on doubles does not, so an external -0
    // has to come back as +0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(step.sync_time), std::bit_cast<std::uint64_t>(c.time)) << c.what;
  }
  // The leader's wrap is reported whatever the source.
  SyncPhaseState w = state_at(0.9, 0.2);
  const SyncStep wrapped = sync_phase::advance_segment(w, {0.0, 1.0, SyncMode::Free}, {7, 0.0, 9600.0, 480.0});
  EXPECT_TRUE(wrapped.leader_wrapped);
  EXPECT_EQ(wrapped.leader_wrap_time, 0.5);
  EXPECT_EQ(wrapped.leader_wrap_direction, 1);
}

TEST(SyncAdvanceSegment, FrequenciesAreSanitised) {
  struct Case {
    double frequency;
    double increment;
  };
  // NaN and infinity are replaced by 440 Hz, while finite frequencies are limited to 0.45 cycles
  // per sample in either direction.
  const Case cases[] = {{kNaN, 440.0 / kRate}, {kInf, 440.0 / kRate}, {1e9, 0.45}, {-1e9, -0.45}};
  for (const Case& c : cases) {
    SyncPhaseState s = state_at(0.0, 0.5);
    const SyncStep step = sync_phase::advance_segment(s, {}, {0, 0.0, c.frequency, c.frequency});
    EXPECT_EQ(step.segments[0].increment, c.increment) << c.frequency;
    // The leader starts at 0, so a negative increment wraps it: 1 - 0.45 = 0.55.
    EXPECT_NEAR(step.leader_phase_after, c.increment < 0 ? 1.0 + c.increment : c.increment, 1e-15);
  }
}

TEST(SyncAdvanceSegment, RandomStepsKeepPhasesInTheirCycle) {
  std::mt19937_64 rng(51);
  std::uniform_real_distribution<double> freq(-30000.0, 30000.0);
  // The range reaches past 0 and 1 so that ignored event times, wrapped targets and limited pulls
  // all occur. The fixed seed makes a failing step repeatable.
  std::uniform_real_distribution<double> unit(-0.1, 1.1);
  std::uniform_int_distribution<int> mode(0, 3);
  std::uniform_int_distribution<int> tag(0, 2);
  SyncPhaseState s = state_at(0.0, 0.0);
  const auto in_cycle = [](const PhaseAccumulator& a) {
    // The two parts are compared separately because hi + lo would round: hi equal to the period
    // with a negative lo is still inside the cycle.
    const bool below = a.hi < a.period || (a.hi == a.period && a.lo < 0.0);
    const bool above = a.hi > 0.0 || (a.hi == 0.0 && a.lo >= 0.0);
    return below && above;
  };
  test_support::AllocationCounter counter;
  bool ok = true;
  for (int i = 0; i < 1000000 && ok; ++i) {
    // The state carries over from step to step, so each call starts from whatever phases and
    // direction the previous one left.
    const SyncSettings settings{unit(rng), unit(rng), static_cast<SyncMode>(mode(rng))};
    const SyncSource source{static_cast<std::uint64_t>(tag(rng)), unit(rng), freq(rng), freq(rng)};
    const SyncStep step = sync_phase::advance_segment(s, settings, source);
    ok = in_cycle(s.leader) && in_cycle(s.follower) && step.follower_phase_after <= 0.9999999999999999 &&
         step.leader_phase_after <= 0.9999999999999999 && step.follower_phase_after >= 0.0 &&
         (s.direction == 1 || s.direction == -1);
    if (!ok) ADD_FAILURE() << "step " << i;
  }
  // Advancing has to stay free of heap allocation over the whole run.
  EXPECT_EQ(counter.count(), 0u);
}

TEST(SyncWave, ShapesAtTheStartOfTheSample) {
  SyncStep step;
  step.follower_phase_before = 0.25;
  const PulseSettings pulse{0.3, 0.0};
  // All shapes are read at phase 0.25. Shape 1 gives 2 * 0.25 - 1 = -0.5, and shape 2 is 1 while
  // the phase is below the first setting, 0.3 here.
  EXPECT_EQ(sync_wave::evaluate_shape(0, pulse, step), 1.0);
  EXPECT_EQ(sync_wave::evaluate_shape(1, pulse, step), -0.5);
  EXPECT_EQ(sync_wave::evaluate_shape(2, pulse, step), 1.0);
  EXPECT_EQ(sync_wave::evaluate_shape(3, pulse, step), 0.0);
  // The comparison is strict: a phase equal to the width of 0.25 already gives -1.
  EXPECT_EQ(sync_wave::evaluate_shape(2, {0.25, 0.0}, step), -1.0);
  // The second setting shifts the phase: 0.25 + 0.5 = 0.75 gives 0.5. A NaN shift makes the whole
  // phase 0, hence -1 rather than the unshifted -0.5.
  EXPECT_EQ(sync_wave::evaluate_shape(1, {0.5, 0.5}, step), 0.5);
  EXPECT_EQ(sync_wave::evaluate_shape(1, {0.5, kNaN}, step), -1.0);

  // A sync at the very start reads the phase after it.
  step.synced = true;
  step.phase_after_sync = 0.75;
  step.sync_time = 0.0;
  EXPECT_EQ(sync_wave::evaluate_shape(1, pulse, step), 0.5);
  // A sync later in the sample does not affect its start, so the phase from before the step is
  // read again.
  step.sync_time = 0.5;
  EXPECT_EQ(sync_wave::evaluate_shape(1, pulse, step), -0.5);

  // One shape number sits in each byte, lowest byte first, so the results are for shapes 3, 2, 1
  // and 0.
  const auto four = sync_wave::evaluate_shapes(0x00010203u, pulse, step);
  EXPECT_EQ(four[0], 0.0);
  EXPECT_EQ(four[1], 1.0);
  EXPECT_EQ(four[2], -0.5);
  EXPECT_EQ(four[3], 1.0);
}

TEST(SyncAdvanceFree, TracksTheExactPhaseOverFractionalDurations) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> freq(-0.45, 0.45);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  PhaseAccumulator a{0.0, 0.0, 1.0};
  mpq_class exact = 0;
  for (int i = 0; i < 2000; ++i) {
    const double f = freq(rng);
    const double d = unit(rng);
    const FreeAdvance r = sync_phase::advance_free(a, f, d);
    // Every finite double is an exact rational, so this product and sum carry no rounding. Since f
    // * d stays within 0.45 of zero, one correction by a whole cycle per step is enough.
    exact += mpq_class(f) * mpq_class(d);
    if (exact >= 1) exact -= 1;
    if (exact < 0 || (r.crossed && r.direction < 0 && exact == 0 && a.hi != 0.0)) exact += 1;
    const mpq_class held = mpq_class(a.hi) + mpq_class(a.lo);
    const mpq_class error = abs(held - exact);
    // A single double near 1 resolves only about 1e-16, so this bound can hold over 2000 steps
    // only if lo really carries the remainder.
    ASSERT_LT(error.get_d(), 1e-28) << "step " << i;
  }
}

}  // namespace
