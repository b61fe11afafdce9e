/*
 * Checks the per-node records of a voice: how they are built from a storage plan, how their
 * controls move, and how note events and resets change their state. The small_program helper
 * describes a six-node patch and build turns it into a plan and its nodes. Controls have a target,
 * a smoothed value and a pending mark, and the tests follow them through smooth, refresh_controls
 * and snap. Allocation counts are held to the plan's figures when nodes are built and to zero when
 * they run. Plans that do not fit the patch must be refused with an InvariantFailure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/invariant.hpp"
#include "modular/program_helpers.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/storage/construction.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;

using modular_test::binary64;

// noise, constant, envelope (its attack modulated by the constant),
// contour, mixer, output.
CompiledPatch small_program(PatchPrecision precision = {}) {
  // The 5 given to the noise node is its stochastic identity. Tests that work out the expected
  // seed pass the same 5 to node_salt.
  ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Noise}, {}, 5)
      .node(2, NodeKind{NodeType::Constant})
      .node(3, NodeKind{NodeType::Envelope})
      .node(4, NodeKind{NodeType::ContourEnvelope})
      .node(5, NodeKind{NodeType::Mixer})
      .node(6, NodeKind{NodeType::Output})
      .output(6);
  b.parameter({2, parameter_id(C::Value)}, 0.5);
  b.cable({1, 0}, {5, 1}).cable({3, 0}, {5, 2}).cable({4, 0}, {5, 3}).cable({5, 0}, {6, 0});
  // Mapping constants must have the precision the patch declares for its mappings, so both forms
  // are needed.
  const MappingValue one = precision.mappings == ValuePrecision::Binary64 ? MappingValue::binary64(1.0) : MappingValue::binary32(1.0f);
  const MappingValue zero = precision.mappings == ValuePrecision::Binary64 ? MappingValue::binary64(0.0) : MappingValue::binary32(0.0f);
  // This modulation is what gives the envelope node its overlay, which the overlay tests depend
  // on.
  b.modulation({2, 0}, {3, parameter_id(C::Attack)}, one, zero);
  return b.build();
}

// The nodes stand in the same order as the program's nodes and the plan's nodes, so one index
// serves all three.
struct Voice {
  CompiledPatch program;
  VoiceStoragePlan plan;
  std::vector<NodeRuntime> nodes;
};

// The voice number goes into the salt of the noise node, so voices with different numbers can be
// told apart by their seeds.
Voice build(PatchPrecision precision = {}, std::uint64_t voice = 0) {
  Voice v{small_program(precision), {}, {}};
  auto plan = VoiceStoragePlan::build(v.program, 48000.0);
  EXPECT_TRUE(plan);
  v.plan = std::move(*plan);
  v.nodes = prepared_resources::build_node_runtimes(v.plan, v.program, voice, 4, 48000.0, PreparedResources{},
                                                    base::CpuFeatures{});
  return v;
}

using modular_test::index_of;

TEST(NodeRuntime, ConstructionMakesThePlannedAllocations) {
  // Both precisions are tried because the planned number of allocations is worked out for each
  // patch separately.
  for (const PatchPrecision precision : {PatchPrecision{}, binary64()}) {
    const CompiledPatch program = small_program(precision);
    auto plan = VoiceStoragePlan::build(program, 48000.0);
    ASSERT_TRUE(plan);
    const StorageConstruction construction(program, 48000.0f);
    std::vector<NodeRuntime> nodes;
    // Room is reserved up front, because a list that grew inside the counted stretch would add
    // allocations that the plan does not know about.
    nodes.reserve(program.node_count());
    std::uint64_t made = 0;
    for (std::size_t i = 0; i < program.node_count(); ++i) {
      std::vector<double> initial;
      // The starting values are gathered before the counter exists, so this list does not count
      // against the node.
      for (std::size_t c = 0; c < plan->nodes[i].control_count; ++c) initial.push_back(construction.effective_value(i, c).value);
      test_support::AllocationCounter counter;
      nodes.push_back(NodeRuntime::create(program.nodes[i], plan->nodes[i], plan->modulation[i], 48000.0,
                                          node_salt(program.nodes[i].stochastic_identity, 0), initial, PreparedResources{},
                                          base::CpuFeatures{}));
      // The count must match exactly. A node that allocates less than planned fails just as one
      // that allocates more.
      EXPECT_EQ(counter.count(), plan->nodes[i].storage.total.allocations) << "node " << i;
      made += counter.count();
    }
    EXPECT_EQ(made, plan->nodes_total.allocations);
    // The voice-wide builder adds only its record list and one scratch.
    test_support::AllocationCounter counter;
    const auto built = prepared_resources::build_node_runtimes(*plan, program, 1, 4, 48000.0, PreparedResources{},
                                                               base::CpuFeatures{});
    EXPECT_EQ(counter.count(), plan->nodes_total.allocations + 2);
    EXPECT_EQ(built.size(), program.node_count());
  }
}

TEST(NodeRuntime, StatesFollowTheirKinds) {
  const Voice v = build({}, 2);
  const std::size_t noise = index_of(v.program, 1);
  ASSERT_NE(v.nodes[noise].state.get<NoiseState>(), nullptr);
  // The 5 is the noise node's stochastic identity and the 2 is the voice number given to build.
  EXPECT_EQ(v.nodes[noise].state.get<NoiseState>()->x, node_salt(5, 2));
  EXPECT_NE(v.nodes[index_of(v.program, 3)].state.get<EnvelopeNodeState>(), nullptr);
  EXPECT_NE(v.nodes[index_of(v.program, 4)].state.get<ContourNodeState>(), nullptr);
  EXPECT_NE(v.nodes[index_of(v.program, 5)].state.get<UtilityState>(), nullptr);
  EXPECT_TRUE(v.nodes[index_of(v.program, 3)].has_overlay);
  EXPECT_FALSE(v.nodes[noise].has_overlay);
  for (const NodeRuntime& n : v.nodes) {
    // Each control has one bit, so five controls give (1 << 5) - 1 = 31. From 64 on the mask is
    // written out as all ones, because shifting a 64-bit value by 64 is undefined in C++.
    EXPECT_EQ(n.pending.primary(), n.controls.size() >= 64 ? ~0ull : (1ull << n.controls.size()) - 1)
        << "every control starts pending";
  }
  // The constant's control is its authored value.
  EXPECT_EQ(v.nodes[index_of(v.program, 2)].controls[0], 0.5f);
}

TEST(NodeRuntime, SmoothSnapAndRefresh) {
  for (const PatchPrecision precision : {PatchPrecision{}, binary64()}) {
    Voice v = build(precision);
    NodeRuntime& mixer = v.nodes[index_of(v.program, 5)];
    const bool wide = precision.parameters == ValuePrecision::Binary64;
    EXPECT_EQ(mixer.has_wide_controls(), wide);
    // Nothing moves: the first pass retires every smoother.
    mixer.smooth();
    EXPECT_FALSE(mixer.pending.any());
    const std::vector<double> signals(16, 0.0);
    // With nothing pending, and no modulation on the mixer, a refresh has nothing to change and
    // returns false.
    EXPECT_FALSE(mixer.refresh_controls(signals));
    const float start = mixer.controls[0];
    // Setting a target and marking the control are separate steps: the smoother gets the new goal,
    // and the mark tells the next refresh that control 0 has to move.
    mixer.smoothers.set_target(0, wide ? ParameterValue::binary64(0.0) : ParameterValue::binary32(0.0f));
    mixer.pending.mark(0);
    EXPECT_EQ(mixer.target(0), 0.0f);
    EXPECT_EQ(mixer.controls[0], start) << "the target is not the smoothed value";
    // One refresh takes one smoothing step, so the value ends up strictly between the start and
    // the target of 0.
    EXPECT_TRUE(mixer.refresh_controls(signals));
    EXPECT_LT(mixer.controls[0], start);
    EXPECT_GT(mixer.controls[0], 0.0f);
    // A snap skips the rest of the ramp and puts the control on its target, in the wide copy as
    // well when there is one.
    mixer.snap();
    EXPECT_EQ(mixer.controls[0], 0.0f);
    if (wide) { EXPECT_EQ(mixer.wide_controls[0], 0.0); }
    // A snap also marks each control as pending again, the same state as after construction.
    EXPECT_EQ(mixer.pending.primary(), (1ull << mixer.controls.size()) - 1);
  }
}

// The first 64 marks live in the primary word and the rest in further words. Of 70 controls 6 are
// left over, so the second word is 0x3F.
TEST(NodeRuntime, SeventyControlsKeepTheirPendingWords) {
  std::vector<ParameterDomain> rows(70);
  const std::vector<double> initial(70, 0.25);
  NodeRuntime n{PendingControls::create(70), std::vector<float>(70, 0.25f), {}, false, NodeState::unit_delay(),
                SmootherStorage::create(SmootherLayout::Binary32, initial, rows, 48000.0), std::nullopt};
  EXPECT_EQ(n.pending.primary(), ~0ull);
  ASSERT_EQ(n.pending.words.size(), 1u);
  EXPECT_EQ(n.pending.words[0], 0x3Fu);
  // The smoothers already stand at their targets, so a single pass retires all 70, in both words.
  n.smooth();
  EXPECT_FALSE(n.pending.any());
  n.snap();
  EXPECT_EQ(n.pending.primary(), ~0ull);
  EXPECT_EQ(n.pending.words[0], 0x3Fu);
  // Bit 0 of the summary says that the first extra word has marks in it.
  EXPECT_EQ(n.pending.summary(), 1u);
}

TEST(NodeRuntime, OverlayBasesReturnBeforeTheNoteStart) {
  for (const PatchPrecision precision : {PatchPrecision{}, binary64()}) {
    Voice v = build(precision);
    const std::size_t e = index_of(v.program, 3);
    NodeRuntime& env = v.nodes[e];
    ASSERT_TRUE(env.overlay);
    // A non-zero signal is needed for the modulation to move the attack at all. With zeros, the
    // modulated and base values would be the same.
    const std::vector<double> signals(v.plan.signal_storage + 8, 0.25);
    // The refresh saves the unmodulated values in the overlay and then writes the modulated ones
    // over the controls.
    env.refresh_controls(signals);
    ASSERT_TRUE(env.overlay->saved());
    // The modulated values are copied out here because start_node is about to replace them.
    const std::vector<float> modulated(env.controls.begin(), env.controls.end());
    // Starting the node puts the saved values back first and clears them from the overlay, so the
    // attack returns to its own target.
    node_events::start_node(env, v.program.nodes[e]);
    EXPECT_FALSE(env.overlay->saved());
    const std::size_t attack = *parameter_slot(v.program.nodes[e].kind, parameter_id(C::Attack));
    // This shows that the modulation had really changed the attack. Without it, the equality on
    // the next line would prove little.
    EXPECT_NE(env.controls[attack], modulated[attack]);
    EXPECT_EQ(env.controls[attack], env.target(attack));
    EXPECT_FALSE(env.state.get<EnvelopeNodeState>()->envelope.is_idle()) << "an unconnected gate starts the attack";
  }
}

TEST(NodeRuntime, ResetReturnsStatesToRest) {
  Voice v = build({}, 3);
  const std::size_t noise = index_of(v.program, 1);
  // Each of the three states is first moved away from rest, so that the reset has something to
  // undo.
  v.nodes[noise].state.get<NoiseState>()->x = 99;
  const std::size_t env = index_of(v.program, 3);
  v.nodes[env].state.get<EnvelopeNodeState>()->envelope.start();
  const std::size_t contour = index_of(v.program, 4);
  node_events::note_start(v.nodes[contour], v.program.nodes[contour]);
  EXPECT_NE(v.nodes[contour].state.get<ContourNodeState>()->stages.stage, ContourStage::Idle);
  for (std::size_t i = 0; i < v.nodes.size(); ++i) {
    // Controls are snapped before the state is reset. The salt uses voice 3, the number given to
    // build, so the noise returns to its own starting seed instead of another voice's.
    v.nodes[i].snap();
    node_events::reset(v.nodes[i], v.program.nodes[i], node_salt(v.program.nodes[i].stochastic_identity, 3));
  }
  EXPECT_EQ(v.nodes[noise].state.get<NoiseState>()->x, node_salt(5, 3));
  EXPECT_TRUE(v.nodes[env].state.get<EnvelopeNodeState>()->envelope.is_idle());
  EXPECT_EQ(v.nodes[contour].state.get<ContourNodeState>()->stages.stage, ContourStage::Idle);
}

TEST(NodeRuntime, RefreshAllocatesNothing) {
  Voice v = build(binary64());
  // The signals are allocated before the counter starts. The plan gives the number of signal
  // slots, with eight to spare.
  const std::vector<double> signals(v.plan.signal_storage + 8, 0.125);
  test_support::AllocationCounter counter;
  for (int k = 0; k < 1000; ++k) {
    for (std::size_t i = 0; i < v.nodes.size(); ++i) {
      v.nodes[i].refresh_controls(signals);
      // Ten of the 1000 rounds snap the controls and start the nodes again. This makes the
      // controls pending once more, so later refreshes have work to do instead of finding settled
      // smoothers.
      if (k % 100 == 0) {
        v.nodes[i].snap();
        node_events::start_node(v.nodes[i], v.program.nodes[i]);
      }
    }
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(NodeRuntime, BuildingAVoicesNodesCopiesTheAuthoredValuesUnderTheirPlan) {
  // A plan whose layout is not the patch's stops the build before any node
  // is made from it.
  struct Case {
    const char* what;
    ValuePrecision precision;
    std::uint32_t extra_controls;
    const char* message;
  };
  // Each case spoils one property of the constant's plan and leaves the other as it was. The
  // expected text tells which check stopped the build.
  const Case cases[] = {
      {"precision", ValuePrecision::Binary64, 0, "authored parameter domain must match planned layout"},
      {"count", ValuePrecision::Binary32, 1, "complete control catalog"},
  };
  for (const Case& c : cases) {
    const CompiledPatch program = small_program();
    // A new plan is made for each case, since the lines below alter it in place.
    auto plan = VoiceStoragePlan::build(program, 48000.0);
    ASSERT_TRUE(plan);
    NodePlan& constant = plan->nodes[index_of(program, 2)];
    constant.authored_precision = c.precision;
    constant.control_count += c.extra_controls;
    try {
      (void)prepared_resources::build_node_runtimes(*plan, program, 0, 1, 48000.0, PreparedResources{},
                                                    base::CpuFeatures{});
      // This line is reached when the build did not throw. It records the failure and lets the
      // next case run.
      ADD_FAILURE() << c.what;
    } catch (const base::InvariantFailure& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.what << ": " << e.message();
    }
  }
  // The controls start at the authored values through the control law.
  const Voice v = build();
  EXPECT_EQ(v.nodes[index_of(v.program, 2)].controls[0], 0.5f);
}

TEST(NodeRuntimeDeathTest, RowAndPlanMustAgree) {
  const CompiledPatch program = small_program();
  auto plan = VoiceStoragePlan::build(program, 48000.0);
  ASSERT_TRUE(plan);
  // The starting values have the right length for node 0, so the plan of node 1 is what does not
  // fit.
  const std::vector<double> initial(parameter_descriptors(program.nodes[0].kind).size(), 0.0);
  try {
    (void)NodeRuntime::create(program.nodes[0], plan->nodes[1], std::nullopt, 48000.0, 1, initial, PreparedResources{},
                              base::CpuFeatures{});
    FAIL();
  } catch (const base::InvariantFailure& e) {
    // The message is checked as well as the type, so an InvariantFailure from some other check
    // does not pass for this one.
    EXPECT_NE(e.message().find("node storage"), std::string::npos) << e.message();
  }
  // Here the plan fits the node and the list of starting values is empty, so the count of controls
  // is what fails.
  const std::vector<double> short_initial;
  const std::size_t noise = index_of(program, 1);
  try {
    (void)NodeRuntime::create(program.nodes[noise], plan->nodes[noise], std::nullopt, 48000.0, 1, short_initial,
                              PreparedResources{}, base::CpuFeatures{});
    FAIL();
  } catch (const base::InvariantFailure& e) {
    EXPECT_NE(e.message().find("complete control catalog"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace synth
