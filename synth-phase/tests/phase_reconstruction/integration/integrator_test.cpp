/*
 * Runs the block integrator on steady and modulated trajectories and checks its results, work
 * counts and refusals. integrate_block takes a trajectory, a table binding and limits, clears the
 * work counters, then fills 32 slices, by the affine route for a uniform advance or by completion
 * otherwise. Some tests enter lower down, through complete_block with a prepared context or
 * drive_block with a chosen harmonics record. Outputs and counters are preset to odd values where
 * a test must show that they were cleared or left alone.
 */
#include "synth/phase_reconstruction/integration/mixture/integrator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "phase_reconstruction/integration/mixture_table.hpp"
#include "synth_test/sample_rate.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::Harmonics;

using synth_test::kSine;
using synth_test::kThree;
using synth_test::kRate;

using synth_test::node_limits;

using integration_test::Table;

// Node r at step time r - 9.5: steady or with a slow phase wobble and a moving position.
ControlTrajectory controls(bool modulated) {
  ControlTrajectory t{};
  const double adv = 700.0 / kRate;
  // The flag promises that phase grows by exactly adv per node, so it must be off whenever the
  // wobble is added.
  t.uniform_advance = modulated ? 0 : 1;
  t.advance = adv;
  for (std::size_t r = 0; r < kTrajectoryNodes; ++r) {
    const double x = static_cast<double>(r) - 9.5;
    // Quadratic in x, so the advance itself drifts from node to node; at r = 0 it adds 0.002 *
    // 90.25 / 100 = 0.001805.
    const double wobble = modulated ? 0.002 * x * x / 100.0 : 0.0;
    t.nodes[r] = {0.3 + adv * static_cast<double>(r) + wobble, 0.0, 0.8, modulated ? 0.25 + 0.01 * x : 0.0, 700.0};
  }
  return t;
}

TEST(MixtureIntegrator, SteadyToneTakesTheFastPathAndModulationTheCompletion) {
  const Table table({kSine, kThree});
  for (bool modulated : {false, true}) {
    BlockMoments out;
    PhaseMixtureWork work{};
    work.stable_panels = 99;  // zeroed on entry
    const auto r = mixture::integrate_block(out, node_limits(), controls(modulated), table.binding, work);
    ASSERT_TRUE(r.has_value()) << modulated;
    // The affine route is tried once per block, not once per slice, and for the steady tone that
    // one attempt admits all 32 intervals. The modulated block never tries it.
    EXPECT_EQ(work.affine_attempts, modulated ? 0u : 1u);
    EXPECT_EQ(work.affine_admitted_intervals, modulated ? 0u : 32u);
    EXPECT_EQ(out.candidate_panels, work.candidate_panels);
    EXPECT_GE(work.candidate_panels, 32u);
    if (!modulated) {
      EXPECT_EQ(work.stable_panels, 32u);
    }
    // The same radius bound applies on both routes, so the cheaper one may not trade away
    // accuracy.
    for (const auto& s : out.slices)
      for (unsigned k = 0; k < 8; ++k) EXPECT_LE(s.radii[k], 3.75e-7);
  }
}

TEST(MixtureIntegrator, RefusesABadTrajectoryWithNoWork) {
  const Table table({kSine});
  for (std::size_t channel : {0u, 2u, 3u, 4u}) {
    auto t = controls(false);
    t.nodes[6][channel] = channel == 2 ? INFINITY : NAN;
    BlockMoments out;
    PhaseMixtureWork work{};
    // A leftover count shows that a refusal clears the caller's counters too, not only the copy
    // inside the error.
    work.candidate_panels = 5;
    const auto r = mixture::integrate_block(out, node_limits(), t, table.binding, work);
    ASSERT_FALSE(r.has_value()) << channel;
    EXPECT_EQ(r.error().failure, PhaseMixtureFailure::InvalidTrajectory);
    // No slice has been reached yet, so the error names interval 0 and its full range from 0 to 1.
    EXPECT_EQ(r.error().interval_index, 0u);
    EXPECT_EQ(r.error().begin, 0.0);
    EXPECT_EQ(r.error().end, 1.0);
    EXPECT_EQ(r.error().work, PhaseMixtureWork{});
    EXPECT_EQ(work, PhaseMixtureWork{});
  }
}

// Holds what complete_block needs when called directly. ctx points at poly inside the same object
// and at the caller's table, so a copy would still refer to the original's poly, and the table
// must outlive it. The validation result is dereferenced unchecked, so t has to be a valid
// trajectory.
struct Prepared {
  ControlTrajectory t;
  std::optional<PolynomialTrajectory> poly;
  AffineCarrierContext ctx;
  Prepared(const Table& table, bool modulated, MixtureLimits limits = node_limits()) : t(controls(modulated)) {
    poly = PolynomialTrajectory::build(*CardinalTrajectory::validate(t));
    ctx.plan = &table.binding;
    ctx.trajectory = &*poly;
    ctx.limits = limits;
  }
};

TEST(MixtureIntegrator, PanelsSpentBeforeCompletionAreSharedOut) {
  const Table table({kSine, kThree});
  BlockMoments base, shared;
  PhaseMixtureWork w0{}, w70{};
  // 70 panels over 32 slices is 2 each with 6 left over. The slices therefore gain 64 between
  // them, while the block total gains the full 70.
  w70.candidate_panels = 70;
  Prepared a(table, true), b(table, true);
  ASSERT_TRUE(mixture::complete_block(base, a.ctx, a.t, w0).has_value());
  ASSERT_TRUE(mixture::complete_block(shared, b.ctx, b.t, w70).has_value());
  for (std::size_t i = 0; i < 32; ++i)
    EXPECT_EQ(shared.slices[i].candidate_panels, base.slices[i].candidate_panels + 2) << i;
  EXPECT_EQ(shared.candidate_panels, w70.candidate_panels);
  EXPECT_EQ(w70.candidate_panels, w0.candidate_panels + 70);
}

TEST(MixtureIntegrator, CompletionFailureStopsAtItsSlice) {
  const Table table({kSine, kThree});
  BlockMoments full;
  PhaseMixtureWork work{};
  ASSERT_TRUE(mixture::integrate_block(full, node_limits(), controls(true), table.binding, work).has_value());
  std::uint32_t before12 = 0;
  for (std::size_t i = 0; i < 12; ++i) before12 += full.slices[i].candidate_panels;
  auto limits = node_limits();
  // The limit equals what slices 0 to 11 spend, so they just fit and the next panel, in slice 12,
  // exceeds it. This works because the modulated block spends nothing on an affine attempt first.
  limits.candidate_limit = before12;
  BlockMoments out;
  out.candidate_panels = 12345;
  const auto r = mixture::integrate_block(out, limits, controls(true), table.binding, work);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().failure, PhaseMixtureFailure::WorkBudgetExceeded);
  EXPECT_EQ(r.error().interval_index, 12u);
  EXPECT_EQ(out.candidate_panels, 12345u);  // nothing of slices 0..11 handed back
}

TEST(MixtureIntegrator, AllocatesNothing) {
  const Table table({kSine, kThree});
  BlockMoments out;
  PhaseMixtureWork work{};
  const auto steady = controls(false);
  const auto modulated = controls(true);
  // This run comes before the counter exists, so any one-time setup on first use is not counted.
  // The loop then covers both routes.
  ASSERT_TRUE(mixture::integrate_block(out, node_limits(), modulated, table.binding, work).has_value());
  test_support::AllocationCounter counter;
  for (int n = 0; n < 3; ++n) {
    EXPECT_TRUE(mixture::integrate_block(out, node_limits(), steady, table.binding, work).has_value());
    EXPECT_TRUE(mixture::integrate_block(out, node_limits(), modulated, table.binding, work).has_value());
  }
  EXPECT_EQ(counter.count(), 0u);
}


TEST(MixtureIntegrator, FirstFrameRecordMustBeFiniteAndNotNegative) {
  const Table table({kSine, kThree});
  const auto t = controls(false);
  const auto cardinal = CardinalTrajectory::validate(t);
  ASSERT_TRUE(cardinal);
  struct Case {
    std::size_t index;
    double value;
    DriveOutcome want;
  };
  // Negative zero compares equal to zero and is accepted, while even -1e-300 is refused. NaN and
  // infinity are refused at whichever index they stand.
  const Case cases[] = {{0, -0.0, DriveOutcome::Completed}, {3, -1e-300, DriveOutcome::Refused},
                        {24, NAN, DriveOutcome::Refused},   {0, INFINITY, DriveOutcome::Refused}};
  for (const Case& c : cases) {
    // The record is a copy, so the changed bound never reaches the shared wavetable or the next
    // case.
    FrameHarmonics record = table.fx.wavetable->level(0).frames[0].harmonics;
    record.bounds[c.index] = c.value;
    BlockMoments out;
    PhaseMixtureIntegrationError error{};
    PhaseMixtureWork work{};
    EXPECT_EQ(mixture::drive_block(out, error, *cardinal, record, table.binding, node_limits(), t, work), c.want)
        << c.index << " " << c.value;
    // A refusal must come before any panel is counted.
    if (c.want == DriveOutcome::Refused) {
      EXPECT_EQ(work, PhaseMixtureWork{});
    }
  }
}

}  // namespace
}  // namespace synth
