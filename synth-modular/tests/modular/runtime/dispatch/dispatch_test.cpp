/*
 * Runs single nodes through the binary32 and binary64 dispatchers without a voice around them. A
 * helper builds a bare node from a state and its controls, and another dispatches it and returns
 * the outputs. Results are compared with hand-worked values, with the kernel called directly on a
 * twin state, or with the other dispatcher on a twin node. Because the kernels keep state, such
 * twins must start equal and be stepped the same number of times.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Fills in the controls and the state and leaves the rest empty, so there are no smoothers,
// overlay or wide controls. The values follow the field order of NodeRuntime.
NodeRuntime runtime(NodeState state, std::vector<float> controls) {
  return NodeRuntime{{}, std::move(controls), {}, false, std::move(state), {}, std::nullopt};
}

// Offers the node the first `outputs` slots of an array of eight, so `outputs` may not exceed 8.
// Slots the node does not write come back as -5.
std::array<float, 8> dispatch(NodeRuntime& node, std::span<const float> inputs, std::size_t outputs,
                              const VoiceFrame& frame = {}) {
  std::array<float, 8> out;
  out.fill(-5.0f);
  const DispatchStatus status =
      dispatch_node_f32(node, inputs, false, frame, false, 48000.0f, std::span<float>(out).first(outputs), {});
  EXPECT_TRUE(status.has_value());
  return out;
}

TEST(NodeStateTag, TagsNameVariants) {
  // In this range a tag is the kernel number plus 2, so tag 19 is kernel 17. Tag 16 is left out
  // because it names no kernel; the ladder uses tags 0 and 1, told apart by the second argument of
  // node_state_tag.
  for (std::uint32_t tag = 2; tag <= 38; ++tag) {
    if (tag == 16) continue;
    EXPECT_EQ(static_cast<std::uint32_t>(node_kernel_of_tag(tag)), tag - 2);
    EXPECT_EQ(node_state_tag(node_kernel_of_tag(tag)), tag);
  }
  EXPECT_EQ(node_kernel_of_tag(0), NodeKernel::NativeLadder);
  EXPECT_EQ(node_kernel_of_tag(1), NodeKernel::NativeLadder);
  EXPECT_EQ(node_state_tag(NodeKernel::NativeLadder, 1), 1u);
  EXPECT_EQ(node_state_tag(NodeKernel::NativeStateVariable), 17u);
  EXPECT_EQ(NodeState::noise(5).tag(), 19u);
  EXPECT_EQ(NodeState::utility({}).tag(), 31u);
  // The gap at 16 and the first number past the end both abort instead of yielding a kernel.
  EXPECT_DEATH((void)node_kernel_of_tag(16), "node state tag names a kernel");
  EXPECT_DEATH((void)node_kernel_of_tag(39), "node state tag names a kernel");
}

TEST(NodeDispatch, OutputsAreSanitised) {
  struct Case {
    float value;
    float out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cases cover both limits of 1e6, a NaN that becomes 0, and a value in range that passes
  // unchanged.
  for (const Case& c : {Case{1e9f, 1e6f}, Case{-1e9f, -1e6f}, Case{nan, 0.0f}, Case{0.25f, 0.25f}}) {
    NodeRuntime node = runtime(NodeState::utility(utility_node::construct(NodeType::Constant, MathOperation::Add,
                                                                          std::array<float, 1>{c.value})),
                               {c.value});
    EXPECT_EQ(dispatch(node, {}, 1)[0], c.out);
  }
}

TEST(NodeDispatch, NoiseIsAnXorshiftOfTheSalt) {
  NodeRuntime node = runtime(NodeState::noise(1), {0.5f});
  const float out = dispatch(node, {}, 1)[0];
  // Traced from 1 with shifts 13, 17 and 5: 1 becomes 0x2001, the right shift adds nothing, and
  // 0x2001 ^ 0x40020 is 0x42021.
  EXPECT_EQ(node.state.get<NoiseState>()->x, 0x42021u);
  // The upper 24 bits are scaled to the range from -1 up to but not including 1, then multiplied
  // by the level. Here 0x42021 >> 8 is 1056, and 1056 / 2^23 - 1 is about -0.999874, halved by the
  // level of 0.5.
  EXPECT_EQ(out, (static_cast<float>(0x42021u >> 8) * 0x1p-23f - 1.0f) * 0.5f);
  EXPECT_NEAR(out / 0.5f, -0.99987411f, 1e-7f);
  // The state never reaches zero, and the output stays within the level.
  for (int n = 0; n < 100000; ++n) {
    const float v = dispatch(node, {}, 1)[0];
    // Zero is a fixed point of an xorshift: once reached, the state would stay there and the
    // output would stick at one value.
    ASSERT_NE(node.state.get<NoiseState>()->x, 0u);
    ASSERT_LE(std::fabs(v), 0.5f);
  }
}

TEST(NodeDispatch, SampleHoldTakesTheRisingEdge) {
  NodeRuntime node = runtime(NodeState::sample_hold(), {});
  struct Step {
    float value, clock, held;
  };
  // A clock of 0.4 is low, so the initial 0 stays. 0.5 already counts as high and takes 2. The two
  // steps at 0.7 follow a high clock and are no edge. 0.49 is low again and rearms the node, so
  // the next 0.7 takes 6.
  const Step steps[] = {{1.0f, 0.4f, 0.0f}, {2.0f, 0.5f, 2.0f}, {3.0f, 0.7f, 2.0f}, {4.0f, 0.7f, 2.0f},
                        {5.0f, 0.49f, 2.0f}, {6.0f, 0.7f, 6.0f}, {7.0f, 0.7f, 6.0f}};
  // The steps share one node and depend on their order, since an edge is judged against the clock
  // of the step before.
  for (const Step& s : steps) {
    const std::array<float, 2> in{s.value, s.clock};
    EXPECT_EQ(dispatch(node, in, 1)[0], s.held) << s.value;
  }
}

TEST(NodeDispatch, EnvelopeContourAndUnitDelayRunTheirKernels) {
  const std::vector<float> env_controls{1.0f, 20.0f, 0.5f, 30.0f, 2.0f};
  NodeRuntime node = runtime(NodeState::envelope(EnvelopeNodeState::create(48000.0f, env_controls, AccuracyLaw::Accurate)),
                             env_controls);
  // A second state made with the same arguments is run by calling the kernel directly. It must see
  // the same gate on each sample, or the two would drift apart.
  EnvelopeNodeState direct = EnvelopeNodeState::create(48000.0f, env_controls, AccuracyLaw::Accurate);
  const std::vector<float> contour_controls{0.0f, 10.0f, 0.0f, 100.0f, 0.7f, 50.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.5f};
  NodeRuntime contour = runtime(NodeState::contour(ContourNodeState::create(48000.0f, contour_controls)), contour_controls);
  ContourNodeState contour_direct = ContourNodeState::create(48000.0f, contour_controls);
  for (int n = 0; n < 3000; ++n) {
    // The gate is high for 2000 samples and low for 1000, so the comparison covers the part after
    // the gate falls as well.
    const float gate = n < 2000 ? 1.0f : 0.0f;
    const std::array<float, 1> in{gate};
    ASSERT_EQ(dispatch(node, in, 1)[0], envelope_node::kernel(direct, gate, env_controls, false)) << n;
    ASSERT_EQ(dispatch(contour, in, 1)[0], contour_envelope::kernel(contour_direct, gate, contour_controls, false)) << n;
  }
  NodeRuntime delay = runtime(NodeState::unit_delay(), {});
  // The first dispatch returns the stored 0, not the 3 that has just arrived.
  EXPECT_EQ(dispatch(delay, std::array<float, 1>{3.0f}, 1)[0], 0.0f);
}

// Values such as 0.1 have no exact binary32 form, so a field that passed through a float would
// fail an exact comparison.
WideVoiceFrame wide_frame() { return {nullptr, 440.0, 69.0, 1.0, 0.5, 0.1, 0.2, 0.3, 0.4}; }

TEST(WideDispatch, Binary32KernelsRunWidened) {
  // The flag selects between two ways of running the same kernel, and both must give the same
  // samples.
  for (const bool routine : {false, true}) {
    // The same seed in two nodes gives the same sequence, provided each is dispatched once per
    // pass.
    NodeRuntime wide = runtime(NodeState::noise(77), {0.75f});
    NodeRuntime narrow = runtime(NodeState::noise(77), {0.75f});
    NodeRuntime held = runtime(NodeState::sample_hold(), {});
    std::array<float, 4> in_scratch{};
    std::array<float, 4> out_scratch{};
    for (int n = 0; n < 1000; ++n) {
      std::array<double, 1> out{};
      ASSERT_TRUE(dispatch_node_wide(wide, {}, false, wide_frame(), false, 48000.0f, out, in_scratch, out_scratch, {},
                                     routine));
      ASSERT_EQ(out[0], static_cast<double>(dispatch(narrow, {}, 1)[0]));
    }
    // Inputs are rounded to binary32 on the way in.
    const std::array<double, 2> in{0.1, 0.6};
    std::array<double, 1> out{};
    ASSERT_TRUE(dispatch_node_wide(held, in, false, wide_frame(), false, 48000.0f, out, in_scratch, out_scratch, {},
                                   routine));
    // The clock of 0.6 is a rising edge on the first dispatch, so the value is taken at once. It
    // comes back as 0.1f widened, about 0.1000000015.
    EXPECT_EQ(out[0], static_cast<double>(0.1f));
  }
}

TEST(WideDispatch, UtilityRunsNatively) {
  NodeRuntime constant = runtime(NodeState::utility(utility_node::construct(NodeType::Constant, MathOperation::Add,
                                                                            std::array<float, 1>{0.1f})),
                                 {0.1f});
  std::array<float, 1> scratch{};
  std::array<double, 1> out{};
  ASSERT_TRUE(dispatch_node_wide(constant, {}, false, wide_frame(), false, 48000.0f, out, scratch, scratch, {}, true));
  // With no wide controls set, the binary32 control is used and widened.
  EXPECT_EQ(out[0], static_cast<double>(0.1f));
  // Once wide controls are present they take over from the binary32 ones, which still hold 0.1f.
  // The exact 0.1 below shows that the value did not pass through a float.
  constant.wide_controls = {0.1};
  ASSERT_TRUE(dispatch_node_wide(constant, {}, false, wide_frame(), false, 48000.0f, out, scratch, scratch, {}, true));
  EXPECT_EQ(out[0], 0.1);
  constant.wide_controls = {2e6};
  ASSERT_TRUE(dispatch_node_wide(constant, {}, false, wide_frame(), false, 48000.0f, out, scratch, scratch, {}, true));
  // The limit of 1e6 applies to wide outputs too.
  EXPECT_EQ(out[0], 1e6);

  NodeRuntime performance = runtime(NodeState::utility(utility_node::construct(NodeType::Performance,
                                                                               MathOperation::Add, {})), {});
  std::array<double, 8> perf{};
  // Both scratch spans are empty here: the utility kernel works in binary64 directly and has
  // nothing to convert.
  ASSERT_TRUE(dispatch_node_wide(performance, {}, false, wide_frame(), false, 48000.0f, perf, {}, {}, {}, false));
  EXPECT_EQ(perf[0], 440.0);
  // Output 4 carries the 0.1 of the frame at full binary64 precision.
  EXPECT_EQ(perf[4], 0.1);
}

TEST(WideDispatch, FallbackNeedsScratchForEveryPort) {
  NodeRuntime held = runtime(NodeState::sample_hold(), {});
  const std::array<double, 2> in{0.0, 1.0};
  std::array<double, 1> out{};
  // A sample and hold has two inputs and one output. One float is too short for the inputs, so the
  // first call stops at the input check. The second call has room for the inputs but none for the
  // output.
  std::array<float, 1> small{};
  std::array<float, 2> enough{};
  EXPECT_DEATH((void)dispatch_node_wide(held, in, false, wide_frame(), false, 48000.0f, out, small, enough, {}, false),
               "compiled adapter input span");
  EXPECT_DEATH((void)dispatch_node_wide(held, in, false, wide_frame(), false, 48000.0f, out, enough,
                                        std::span<float>{}, {}, false),
               "compiled adapter output span");
}

// Every kernel here, through both dispatchers, for 10^5 samples.
TEST(NodeDispatch, DispatchAllocatesNothing) {
  const std::vector<float> env{1.0f, 20.0f, 0.5f, 30.0f, 2.0f};
  const std::vector<float> contour{0.0f, 10.0f, 0.0f, 100.0f, 0.7f, 50.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.5f};
  std::vector<NodeRuntime> nodes;
  nodes.push_back(runtime(NodeState::noise(3), {1.0f}));
  nodes.push_back(runtime(NodeState::sample_hold(), {}));
  nodes.push_back(runtime(NodeState::unit_delay(), {}));
  nodes.push_back(runtime(NodeState::envelope(EnvelopeNodeState::create(48000.0f, env, AccuracyLaw::LegacyF32)), env));
  nodes.push_back(runtime(NodeState::contour(ContourNodeState::create(48000.0f, contour)), contour));
  const std::vector<float> utility_controls{1.0f, 0.5f, 4.0f, 1.0f};
  // Six utility kinds join the five nodes above, all with the same four controls.
  for (NodeType type : {NodeType::Performance, NodeType::Mixer, NodeType::Vca, NodeType::Math, NodeType::Constant,
                        NodeType::Output}) {
    nodes.push_back(runtime(NodeState::utility(utility_node::construct(type, MathOperation::Clamp, utility_controls)),
                            utility_controls));
  }
  std::array<float, 8> in{};
  std::array<float, 8> out{};
  std::array<double, 8> wide_in{};
  std::array<double, 8> wide_out{};
  std::array<float, 8> in_scratch{};
  std::array<float, 8> out_scratch{};
  VoiceFrame frame{nullptr, 440.0f, 69.0f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Counting starts once the nodes and buffers exist, so their own allocations are left out.
  test_support::AllocationCounter allocations;
  for (int n = 0; n < 100000; ++n) {
    const float x = static_cast<float>(n % 97) / 97.0f;
    in.fill(x);
    wide_in.fill(x);
    // The gate flips after each 5000 samples.
    frame.gate = (n / 5000) % 2 == 0 ? 1.0f : 0.0f;
    // Both dispatchers step the same node, so a stateful kernel advances twice per pass. Nothing
    // is compared here, so that does no harm. The wide call alternates between its two ways of
    // running a kernel.
    for (NodeRuntime& node : nodes) {
      (void)dispatch_node_f32(node, in, n % 64 == 0, frame, false, 48000.0f, out, {});
      (void)dispatch_node_wide(node, wide_in, false, wide_frame(), false, 48000.0f, wide_out, in_scratch, out_scratch,
                               {}, n % 2 == 0);
    }
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace synth
