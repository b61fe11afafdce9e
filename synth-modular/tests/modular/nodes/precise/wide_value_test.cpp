/*
 * Checks the binary64 kernels of the hold bank, the sequential switch and the single sample and
 * hold. The tests construct a WideValueState, run frames through process with caller-owned input,
 * control and output spans, and inspect the outputs or the state. Outputs are often filled with a
 * marker value first, because some frames must leave certain outputs unwritten. The last test
 * reaches the switch through a compiled node and its note start.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "synth/modular/nodes/precise/wide_value.hpp"
#include "../single_node.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Ports without routes, enough for every input a family reads.
std::vector<CompiledPort> open_ports(std::size_t count) { return std::vector<CompiledPort>(count); }

// A mode is truncated toward zero, so 4.9 selects 4. Values outside the range fall back to mode 0
// and are not clamped, so 7 does not become the highest mode.
TEST(WideValueBank, ModeControlsAreTruncatedAndOutOfRangeModesAreZero) {
  const std::vector<CompiledPort> ports = open_ports(12);
  WideValueState s = wide_value::construct(NodeType::SampleHoldBank, 3, ports);
  ASSERT_NE(s.bank, nullptr);
  std::vector<double> controls(19, 0.0);
  const double modes[] = {7.0, -3.0, 4.9};
  // Control 0 belongs to the whole bank and each channel then has six, so the modes sit at
  // controls 1, 7 and 13.
  for (std::size_t i = 0; i < 3; ++i) controls[1 + 6 * i] = modes[i];
  std::vector<double> inputs(12, 0.0);
  std::vector<double> outputs(14, 0.0);
  wide_value::process(s, inputs, controls, outputs);
  EXPECT_EQ(s.bank->settings[0].mode, 0);
  EXPECT_EQ(s.bank->settings[1].mode, 0);
  EXPECT_EQ(s.bank->settings[2].mode, 4);
}

// The bank writes two status outputs and then four per channel. With room for three in total, the
// channel's group does not fit and is skipped whole, so output 2 keeps its marker of -5.
TEST(WideValueBank, ThreeOutputsTakeOnlyTheStatus) {
  const std::vector<CompiledPort> ports = open_ports(6);
  WideValueState s = wide_value::construct(NodeType::SampleHoldBank, 1, ports);
  std::vector<float> controls(7, 0.0f);
  std::vector<double> inputs{0.25, 0.0, 1.0, 0.75, 0.0, 0.0};
  std::vector<double> outputs(3, -5.0);
  wide_value::process(s, inputs, controls, outputs);
  EXPECT_TRUE(outputs[0] == 0.0 || outputs[0] == 1.0);
  EXPECT_TRUE(outputs[1] == 0.0 || outputs[1] == 1.0);
  EXPECT_EQ(outputs[2], -5.0) << "no room for a channel's four outputs";
}

// Switch controls: 0 stages, 1 reset stage, 6 gain, 7 offset, 8 + k the
// gain of stage k.
std::vector<double> switch_controls(double stages, double reset_stage) {
  // Eight shared controls and sixteen stage gains make 24. Unit gains and a zero offset let a
  // routed input appear unchanged at the output.
  std::vector<double> c(24, 0.0);
  c[0] = stages;
  c[1] = reset_stage;
  c[3] = 0.5;
  c[6] = 1.0;
  for (std::size_t k = 0; k < 16; ++k) c[8 + k] = 1.0;
  return c;
}

TEST(WideValueSwitch, ResetStartsAtTheLastStageWhenTheStartIsBeyondIt) {
  const std::vector<CompiledPort> ports = open_ports(8);
  const std::vector<double> controls = switch_controls(4.0, 9.0);
  WideValueState s = wide_value::construct(NodeType::SequentialSwitch, 0, ports, {}, controls);
  // Stage 1 is neither the requested start nor the expected result, so the 3 below can only come
  // from the reset. Stages count from 0, so a start of 9 among four stages is held at 3.
  s.sequence.position.stage = 1;
  wide_value::reset(s, {}, controls);
  EXPECT_EQ(s.sequence.position.stage, 3);
  EXPECT_EQ(s.sequence.position.stage_count, 4);
}

TEST(WideValueSwitch, AFrameWithoutSelectionLeavesTheRoutedOutputs) {
  const std::vector<CompiledPort> ports = open_ports(8);
  const std::vector<double> controls = switch_controls(4.0, 0.0);
  WideValueState s = wide_value::construct(NodeType::SequentialSwitch, 0, ports, {}, controls);
  // Input 2 enables the switch and the stage inputs begin at input 4, so stage 0 routes the value
  // 2.
  std::vector<double> inputs{0.0, 0.0, 1.0, 0.0, 2.0, 3.0, 4.0, 5.0};
  std::vector<double> outputs(8, -9.0);
  wide_value::process(s, inputs, controls, outputs);
  EXPECT_EQ(outputs[0], 2.0) << "enabled: stage 0 routed";
  EXPECT_EQ(outputs[4], 1.0);
  // Disabled: no selection, the routed output and the stage gate stay.
  inputs[2] = 0.0;
  // A new stage input and a fresh marker in the gate output would expose a write: output 0 would
  // turn to 20, or output 4 would lose its -9.
  inputs[4] = 20.0;
  outputs[4] = -9.0;
  wide_value::process(s, inputs, controls, outputs);
  EXPECT_EQ(outputs[0], 2.0);
  EXPECT_EQ(outputs[4], -9.0);
  EXPECT_EQ(outputs[1], 0.0) << "the stage is still reported";
}

TEST(WideValue, FramesAllocateNothing) {
  const std::vector<CompiledPort> ports = open_ports(12);
  WideValueState bank = wide_value::construct(NodeType::SampleHoldBank, 3, ports);
  const std::vector<double> controls = switch_controls(4.0, 0.0);
  WideValueState sw = wide_value::construct(NodeType::SequentialSwitch, 0, ports, {}, controls);
  WideValueState hold = wide_value::construct(NodeType::SampleHold);
  std::vector<double> inputs(12, 0.0);
  std::vector<double> outputs(14, 0.0);
  // Counting starts after all states and buffers exist, so construction may allocate but frames
  // and resets may not.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    // Periods of 7 and 5 frames bring the two inputs through every combination of their phases in
    // 35 frames.
    inputs[0] = (i % 7) < 3 ? 1.0 : 0.0;
    inputs[1] = (i % 5) < 2 ? 1.0 : 0.0;
    inputs[2] = 1.0;
    inputs[3] = 0.01 * i;
    wide_value::process(bank, inputs, controls, outputs);
    wide_value::process(sw, inputs, controls, outputs);
    wide_value::process(hold, inputs, outputs);
    if (i % 100 == 0) wide_value::reset(sw, {}, controls);
  }
  EXPECT_EQ(counter.count(), 0u);
}

// The bank holds at most 32 channels. A larger count ends the process during construction, and the
// text must match what the dying process prints.
TEST(WideValueDeathTest, ABankOfMoreThan32ChannelsStops) {
  const std::vector<CompiledPort> ports = open_ports(3);
  EXPECT_DEATH(wide_value::construct(NodeType::SampleHoldBank, 33, ports), "compiled hold bank channels");
}

// Control 5 acts as a switch with its threshold at 0.5 inclusive: 0.49 keeps stage 2 on a note
// start, while 0.5 returns to stage 0.
TEST(WideValueSwitch, ResetOnNoteNeedsItsControlAtOneHalf) {
  node_test::SingleNode n =
      node_test::single(NodeKind{NodeType::SequentialSwitch, 0, 0, 4}, {}, {}, node_test::binary64_patch());
  ASSERT_EQ(n.node().state.kernel(), NodeKernel::WideValue);
  WideValueState* s = n.node().state.get<WideValueState>();
  ASSERT_NE(s, nullptr);
  for (const auto& [control, stays] : {std::pair{0.49, true}, {0.5, false}}) {
    n.set(0, 4.0);
    n.set(5, control);
    // The stage is set again for each case, so neither result depends on the case before it.
    s->sequence.position.stage = 2;
    n.note_start();
    EXPECT_EQ(s->sequence.position.stage, stays ? 2 : 0) << control;
  }
}

}  // namespace
}  // namespace synth
