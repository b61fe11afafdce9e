/*
 * Checks the FM operator in its binary32 form and its native binary64 form, first by calling the
 * node functions directly and then through plan, runtime record and dispatchers. A state is
 * constructed under a phase source law, and process() renders at the current phase before
 * advancing it, so the first sample after a construct or restart shows the start phase itself.
 * Expected values come from a sine or a reconstruction plan that the test steps in parallel, and
 * they are compared exactly. The reconstructed law needs tables at construction, while the point
 * law accepts null.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "source_fixture.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth/modular/nodes/sources/fm_operator.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth_test/modular_patches.hpp"
#include "synth_test/sample_rate.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using synth_test::kRateF;

ReconstructionTablesRef tables() { return *ReconstructionTablesRef::build(nullptr, base::CpuFeatures{}); }

// ratio, transpose, fine, level, index, phase, retrigger
std::array<float, 7> fm_controls(float level = 1.0f, float index = 1.0f) { return {1.0f, 0.0f, 0.0f, level, index, 0.0f, 0.0f}; }

// Reads the phase after one sample to see the step that was taken. A request of 30000 Hz at 48 kHz
// would step 0.625, but the frequency is limited to 0.45 of the rate, which is 21600 Hz and a step
// of 0.45.
TEST(FmOperator, FrequencyIsClampedAndMayRunBackwards) {
  FmOperatorState s = FmOperatorNode::construct(PhaseSourceLaw::LegacyPoint, 0.0, kRateF, nullptr);
  const auto c = fm_controls();
  (void)FmOperatorNode::process(s, std::array<float, 4>{30000.0f, 0, 0, 0}, c, kRateF);
  EXPECT_EQ(s.phase, 21600.0 / 48000.0);

  FmOperatorState back = FmOperatorNode::construct(PhaseSourceLaw::LegacyPoint, 0.0, kRateF, nullptr);
  const std::array<float, 4> in{-440.0f, 0, 0, 0};
  // The sample is taken at phase 0, before the step, and so it is exactly 0.
  EXPECT_EQ(FmOperatorNode::process(back, in, c, kRateF), 0.0f);
  // Stepping back by 440 / 48000, about 0.00917, from 0 wraps to about 0.99083. The phase must
  // stay below 1 after the wrap.
  EXPECT_EQ(back.phase, 1.0 - 440.0 / 48000.0);
  EXPECT_LT(back.phase, 1.0);
  const double before = back.phase;
  (void)FmOperatorNode::process(back, in, c, kRateF);
  // The second backward step starts at about 0.99083 and needs no wrap, so it is a plain
  // subtraction.
  EXPECT_EQ(back.phase, before - 440.0 / 48000.0);
}

// Keeps its own phase in double and steps it with the same helper as the node, so that 64 samples
// can be compared for equality instead of within a tolerance.
TEST(FmOperator, PointSampleIsTheModulatedSine) {
  FmOperatorState s = FmOperatorNode::construct(PhaseSourceLaw::LegacyPoint, 0.1, kRateF, nullptr);
  const auto c = fm_controls(0.5f, 2.0f);
  double phase = 0.1;
  for (int n = 0; n < 64; ++n) {
    const float pm = 0.3f * static_cast<float>(n % 7);
    const double p = unit_phase::advance_scaled(phase, 1000.0, kRateF);
    // The index scales the modulation input in radians, not in cycles: at n = 1 the input is 0.3
    // and the index 2, which shifts the sine by 0.6 rad. The level of 0.5 scales the finished
    // sine.
    const float expected = static_cast<float>(std::sin(2.0 * static_cast<double>(pm) + 6.283185307179586 * p)) * 0.5f;
    ASSERT_EQ(FmOperatorNode::process(s, std::array<float, 4>{1000.0f, 0, 0, pm}, c, kRateF), expected) << n;
  }
}

// After 37 samples at 440 Hz the phase is about 0.339, so a peak on the next sample can only come
// from the restart. A quarter cycle gives sin(pi / 2), exactly 1 in both precisions.
TEST(FmOperator, RestartAtAQuarterStartsAtThePeak) {
  FmOperatorState s = FmOperatorNode::construct(PhaseSourceLaw::LegacyPoint, 0.0, kRateF, nullptr);
  const auto c = fm_controls(1.0f, 1.0f);
  const std::array<float, 4> in{440.0f, 0, 0, 0};
  for (int n = 0; n < 37; ++n) (void)FmOperatorNode::process(s, in, c, kRateF);
  FmOperatorNode::restart(s, 0.25);
  EXPECT_EQ(FmOperatorNode::process(s, in, c, kRateF), 1.0f);

  NativeFmState w = NativeFmNode::construct(kRateF, 0.7, PhaseSourceLaw::LegacyPoint, nullptr);
  const std::array<double, 7> wc{1, 0, 0, 1, 1, 0, 0};
  NativeFmNode::restart(w, 0.25);
  EXPECT_EQ(NativeFmNode::process(w, std::array<double, 4>{440.0, 0, 0, 0}, wc), 1.0);
}

// A NaN start phase is stored as 0. The frequency of 1e308 is still finite, but the ratio of 64
// takes it past the binary64 range to infinity; the operator then plays 440 Hz and does not fall
// back to the upper frequency limit.
TEST(FmOperator, NativeOperatorPlaysA4ForAnOverflowingFrequency) {
  NativeFmState w = NativeFmNode::construct(kRateF, std::numeric_limits<double>::quiet_NaN(), PhaseSourceLaw::LegacyPoint,
                                            nullptr);
  EXPECT_EQ(w.phase, 0.0);
  const std::array<double, 7> wc{64, 0, 0, 1, 1, 0, 0};
  (void)NativeFmNode::process(w, std::array<double, 4>{1e308, 0, 0, 0}, wc);
  EXPECT_EQ(w.phase, 440.0 / 48000.0);
}

// Under the reconstructed law the operator must return what a bare plan returns for the same
// phase, frequency and level. Each precision has a reference plan of its own, because rendering a
// sample changes the plan.
TEST(FmOperator, ReconstructedSamplesArePlanSamples) {
  const ReconstructionTablesRef t = tables();
  FmOperatorState s = FmOperatorNode::construct(PhaseSourceLaw::Reconstructed20, 0.1, kRateF, &t);
  ASSERT_TRUE(s.reconstructed());
  ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(kRateF, 0.1, t);
  NativeFmState w = NativeFmNode::construct(kRateF, 0.1, PhaseSourceLaw::Reconstructed20, &t);
  ReconstructedPhasePlan wide_plan = ReconstructedPhasePlan::prepare(kRateF, 0.1, t);
  const auto c = fm_controls(0.8f, 1.5f);
  const std::array<double, 7> wc{1, 0, 0, 0.8, 1.5, 0, 0};
  for (int n = 0; n < 200; ++n) {
    const float f = n < 100 ? 2000.0f : 30000.0f;  // the second half is clamped
    const float pm = 0.4f * std::sin(0.05f * static_cast<float>(n));
    // The bare plan is given the limited frequency directly, 21600 where the operator receives
    // 30000, and the modulation already multiplied by the index of 1.5. The test thus checks that
    // the operator does both before calling its plan.
    const float expected = static_cast<float>(plan.render_sample({1.5 * static_cast<double>(pm), n < 100 ? 2000.0f : 21600.0f, 0.8f, 0.0f}));
    ASSERT_EQ(FmOperatorNode::process(s, std::array<float, 4>{f, 0, 0, pm}, c, kRateF), expected) << n;
    const double wide_expected =
        wide_plan.render_sample_wide({n < 100 ? 2000.0 : 21600.0, static_cast<double>(pm) * 1.5, 0.8, 0.0});
    ASSERT_EQ(NativeFmNode::process(w, std::array<double, 4>{f, 0, 0, pm}, wc), wide_expected) << n;
  }
  // A restart empties the plan's history.
  FmOperatorNode::restart(s, 0.5);
  // The reference has to be reset the same way, since old history would still colour the first
  // sample after the restart.
  plan.reset_phase(0.5);
  EXPECT_EQ(FmOperatorNode::process(s, std::array<float, 4>{500.0f, 0, 0, 0}, c, kRateF),
            static_cast<float>(plan.render_sample({0.0, 500.0f, 0.8f, 0.0f})));
}

// Copies a running state into a twin that was constructed differently and expects both to go on
// identically, for both laws and both precisions.
TEST(FmOperator, TwinCopiesContinueBitForBit) {
  const ReconstructionTablesRef t = tables();
  for (const PhaseSourceLaw law : {PhaseSourceLaw::LegacyPoint, PhaseSourceLaw::Reconstructed20}) {
    FmOperatorState live = FmOperatorNode::construct(law, 0.2, kRateF, &t);
    FmOperatorState twin = FmOperatorNode::construct(law, 0.9, kRateF, &t);
    NativeFmState wlive = NativeFmNode::construct(kRateF, 0.2, law, &t);
    // The native twin is built for 44100 on purpose. Its process() takes no rate argument, so the
    // rate belongs to the state and the copy has to replace it along with the phase.
    NativeFmState wtwin = NativeFmNode::construct(44100.0f, 0.9, law, &t);
    const auto c = fm_controls(1.0f, 3.0f);
    const std::array<double, 7> wc{1, 0, 0, 1, 3, 0, 0};
    auto in = [](int n) { return std::array<float, 4>{300.0f + 7.0f * static_cast<float>(n), 0, 0, 0.01f * static_cast<float>(n % 13)}; };
    auto win = [](int n) { return std::array<double, 4>{300.0 + 7.0 * n, 0, 0, 0.01 * (n % 13)}; };
    for (int n = 0; n < 50; ++n) {
      (void)FmOperatorNode::process(live, in(n), c, kRateF);
      (void)NativeFmNode::process(wlive, win(n), wc);
    }
    FmOperatorNode::copy_from_checkpoint(twin, live);
    NativeFmNode::copy_from_checkpoint(wtwin, wlive);
    // Counting starts after the copies, so it covers just the 70 samples that each of the four
    // states renders.
    test_support::AllocationCounter counter;
    for (int n = 50; n < 120; ++n) {
      ASSERT_EQ(FmOperatorNode::process(twin, in(n), c, kRateF), FmOperatorNode::process(live, in(n), c, kRateF)) << n << " law " << static_cast<int>(law);
      ASSERT_EQ(NativeFmNode::process(wtwin, win(n), wc), NativeFmNode::process(wlive, win(n), wc)) << n;
    }
    EXPECT_EQ(counter.count(), 0u);
  }
}

using source_test::expect_invariant;

// Constructing with an unsupported law or without the needed tables is caught by expect_invariant,
// while a copy between different laws ends the process and needs a death test.
TEST(FmOperatorDeathTest, LawsAndTwinsAreInvariants) {
  const ReconstructionTablesRef t = tables();
  expect_invariant([&] { (void)FmOperatorNode::construct(PhaseSourceLaw::Moment20, 0, kRateF, &t); },
                   "compiler restricts Moment20 to wavetables");
  expect_invariant([&] { (void)NativeFmNode::construct(kRateF, 0, PhaseSourceLaw::Moment20, &t); },
                   "native FM does not grant Moment20");
  // Tables are optional only in the signature: with this law a null pointer breaks an invariant
  // instead of falling back to point samples.
  expect_invariant([&] { (void)FmOperatorNode::construct(PhaseSourceLaw::Reconstructed20, 0, kRateF, nullptr); },
                   "prepared reconstructed phase source plan");
  expect_invariant([&] { (void)NativeFmNode::construct(kRateF, 0, PhaseSourceLaw::Reconstructed20, nullptr); },
                   "prepared native FM reconstruction plan");
  // The destination has no plan to receive the source's history, so the copy is refused and not
  // reduced to the phase.
  FmOperatorState point = FmOperatorNode::construct(PhaseSourceLaw::LegacyPoint, 0, kRateF, nullptr);
  const FmOperatorState planned = FmOperatorNode::construct(PhaseSourceLaw::Reconstructed20, 0, kRateF, &t);
  EXPECT_DEATH(FmOperatorNode::copy_from_checkpoint(point, planned), "checkpoint construction source law");
  NativeFmState wpoint = NativeFmNode::construct(kRateF, 0, PhaseSourceLaw::LegacyPoint, nullptr);
  const NativeFmState wplanned = NativeFmNode::construct(kRateF, 0, PhaseSourceLaw::Reconstructed20, &t);
  EXPECT_DEATH(NativeFmNode::copy_from_checkpoint(wpoint, wplanned), "checkpoint program binds native FM source law");
}

// Through the compile plan, the runtime record and both dispatchers.
TEST(FmOperator, VoiceNodesAllocateAsPlannedAndDispatch) {
  PreparedResources resources;
  resources.reconstruction = tables();
  NodeLaws planned;
  planned.phase_source = PhaseSourceLaw::Reconstructed20;
  // Copied after the phase source was set, so the native node runs the reconstructed law as well.
  NodeLaws native = planned;
  native.fm_numerics = NumericPrecision::Binary64;
  const PatchPrecision wide = synth_test::patch_precision(true);

  const source_test::SourceNode point = source_test::build_source(
      {NodeKind{NodeType::FmOperator}, {}, {{C::Level, 0.5}}}, resources);
  EXPECT_EQ(point.allocations, point.plan.nodes[0].storage.total.allocations);
  source_test::SourceNode recon =
      source_test::build_source({NodeKind{NodeType::FmOperator}, planned, {{C::Phase, 0.25}}}, resources);
  // The two allocations belong to the state alone; the total compared next includes the rest of
  // the node.
  EXPECT_EQ(recon.plan.nodes[0].storage.state.allocations, 2u);
  // The decimator's 64-byte aligned block is counted like any other.
  EXPECT_EQ(recon.allocations, recon.plan.nodes[0].storage.total.allocations);
  source_test::SourceNode nat =
      source_test::build_source({NodeKind{NodeType::FmOperator}, native, {}, 0, 0, 0, {}, wide}, resources);
  // The native kernel needs the binary64 FM law and the binary64 patch precision together, which
  // is how this node was built.
  ASSERT_EQ(nat.node.state.kernel(), NodeKernel::NativeFm);
  EXPECT_EQ(nat.allocations, nat.plan.nodes[0].storage.total.allocations);

  // The binary32 dispatcher runs the plan; the native state only enters the
  // binary64 one.
  FmOperatorState direct = FmOperatorNode::construct(PhaseSourceLaw::Reconstructed20, 0.25, kRateF, &*resources.reconstruction);
  const auto c = fm_controls();
  const std::array<float, 4> in{440.0f, 0, 0, 0.2f};
  for (int n = 0; n < 40; ++n) {
    ASSERT_EQ(source_test::dispatch_once(recon.node, in), FmOperatorNode::process(direct, in, c, kRateF)) << n;
  }
  std::array<double, 1> out{};
  std::array<float, 4> scratch_in{};
  std::array<float, 1> scratch_out{};
  EXPECT_TRUE(dispatch_node_wide(nat.node, std::array<double, 4>{440.0, 0, 0, 0}, false, {}, false, kRateF, out,
                                 scratch_in, scratch_out, {}, true));
  EXPECT_DEATH((void)source_test::dispatch_once(nat.node, in), "native FM requires the validated wide entry");

  // Note start restarts only with retrigger on; a reset always.
  node_events::reset(recon.node, recon.program.nodes[0], 1);
  // The node was built without setting Retrigger, and the reset still takes it back to its Phase
  // parameter of 0.25. The direct operator is restarted there by hand to stay in step.
  FmOperatorNode::restart(direct, 0.25);
  EXPECT_EQ(source_test::dispatch_once(recon.node, in), FmOperatorNode::process(direct, in, c, kRateF));
}

}  // namespace
}  // namespace synth

namespace synth {
namespace {

// Row and storage plan both carry the laws, and create() must refuse a pair that disagrees. Each
// case changes one law in a copy of a valid plan, so the message has to name that law.
TEST(FmOperatorDeathTest, RowAndPlanAgreeOnTheLaws) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::FmOperator}).node(2, NodeKind{NodeType::Output}).output(2);
  const CompiledPatch program = b.build();
  const VoiceStoragePlan plan = *VoiceStoragePlan::build(program, 48000.0);
  // One value per parameter descriptor, so the controls fit the row and the altered law remains
  // the only mismatch.
  const std::vector<double> initial(parameter_descriptors(program.nodes[0].kind).size(), 0.0);
  NodePlan other_source = plan.nodes[0];
  other_source.source_law = PhaseSourceLaw::Reconstructed20;
  NodePlan other_fm = plan.nodes[0];
  other_fm.fm_numerics = NumericPrecision::Binary64;
  for (const auto& [node_plan, text] : {std::pair{other_source, "node storage source law"},
                                        std::pair{other_fm, "node storage FM arithmetic law"}}) {
    // Caught by hand so that the message can be searched for the expected text. Returning without
    // a throw is reported as a failure under the same text.
    try {
      (void)NodeRuntime::create(program.nodes[0], node_plan, std::nullopt, 48000.0, 1, initial, PreparedResources{},
                                base::CpuFeatures{});
      ADD_FAILURE() << text;
    } catch (const base::InvariantFailure& e) {
      EXPECT_NE(e.message().find(text), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace synth
