// The sequential switch and the sample-and-hold bank as nodes: the
// position logic on measured clock sequences, the kernels' outputs, the
// voice events and the binary64 families.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "single_node.hpp"
#include "synth/modular/nodes/adapters/sample_hold.hpp"
#include "synth/modular/nodes/adapters/switch.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"

namespace synth {
namespace {

using node_test::single;
using Position = SequencerPosition;

// Direction 0 is forward, 1 is reverse and 2 is ping-pong. Settings go in before the restart, so
// the tests start from a position already configured and with its clock latch ready for an edge.
SequencerPosition position(std::uint8_t stages, std::uint8_t direction, float threshold = 0.5f,
                           float hysteresis = 0.0f, std::uint8_t reset_stage = 0) {
  SequencerPosition p;
  SequentialSwitch::configure(p, SwitchSettings{stages, reset_stage, direction, threshold, hysteresis});
  SequencerPosition::restart(p);
  return p;
}

// Advances the caller's position by one sample. Index and reset keep their defaults, so just the
// clock and the enable can affect the result.
template <typename T>
Position::Result clock(SequencerPosition& p, T value, bool enable = true) {
  Position::Inputs<T> in;
  in.clock = {true, value};
  in.enable = enable;
  return SequencerPosition::advance(p, in);
}

// The stages after each sample of a clock sequence.
template <typename T>
std::vector<int> stages(SequencerPosition p, const std::vector<double>& clocks) {
  // The position was passed by value, so the walk leaves the caller's copy untouched. A repeated
  // number in the result means that the sample brought no edge.
  std::vector<int> out;
  for (double c : clocks) out.push_back(clock<T>(p, static_cast<T>(c)).stage);
  return out;
}

template <typename T>
void thresholds() {
  // 0.5 is an edge and re-arms only below 0.5.
  EXPECT_EQ(stages<T>(position(8, 0), {0.5, 0.5, 0.4999, 0.5, 0.0, 0.5}), (std::vector<int>{1, 1, 1, 2, 2, 3}));
  // Hysteresis 1: edges at 1.0 or more, re-armed below 0.0.
  EXPECT_EQ(stages<T>(position(8, 0, 0.5f, 1.0f), {0.99, 1.0, 0.0, 1.0, -0.01, 1.0}),
            (std::vector<int>{0, 1, 1, 1, 1, 2}));
  // A non-finite clock clears the latch.
  EXPECT_EQ(stages<T>(position(8, 0), {1.0, std::numeric_limits<double>::quiet_NaN(), 1.0}),
            (std::vector<int>{1, 1, 2}));
}

TEST(SequentialSwitch, SchmittClock) {
  thresholds<float>();
  thresholds<double>();
}

template <typename T>
void directions() {
  SequencerPosition fwd = position(4, 0);
  // The last of four stages, so the next forward edge must wrap to 0.
  fwd.stage = 3;
  Position::Result r = clock<T>(fwd, 1);
  EXPECT_EQ(r.stage, 0);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.wrapped);

  // Starting at stage 0, one reverse edge wraps to the last stage, 3.
  SequencerPosition rev = position(4, 1);
  r = clock<T>(rev, 1);
  EXPECT_EQ(r.stage, 3);
  EXPECT_TRUE(r.wrapped);
  EXPECT_EQ(rev.ascending, 0);

  SequencerPosition pp = position(3, 2);
  std::vector<int> walk{pp.stage};
  // Each pass gives one high sample for the edge and one low sample to re-arm the latch; without
  // the low one, only the first pass would step. The end stages are visited once per turn, and
  // turning round does not count as a wrap.
  for (int i = 0; i < 7; ++i) {
    const Position::Result step = clock<T>(pp, 1);
    EXPECT_FALSE(step.wrapped);
    walk.push_back(step.stage);
    (void)clock<T>(pp, 0);
  }
  EXPECT_EQ(walk, (std::vector<int>{0, 1, 2, 1, 0, 1, 2, 1}));
  // With a single stage there is no neighbour to step to, so an edge in ping-pong stays at 0.
  SequencerPosition one = position(1, 2);
  EXPECT_EQ(clock<T>(one, 1).stage, 0);
}

TEST(SequentialSwitch, ForwardReverseAndPingPong) {
  directions<float>();
  directions<double>();
}

TEST(SequentialSwitch, FewerStagesFoldAtOnce) {
  // Stage 6 no longer exists once three stages are configured. The clock is low in the following
  // advance, so the reported change comes from the fold alone, and it is not reported as a wrap.
  SequencerPosition p = position(8, 0);
  p.stage = 6;
  SequentialSwitch::configure(p, SwitchSettings{3, 0, 0, 0.5f, 0.0f});
  const Position::Result r = clock<float>(p, 0);
  EXPECT_EQ(r.stage, 0);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.wrapped);
  // Settings: zero stages are one, more than 16 are 16, the reset stage is
  // at most the last; non-finite levels take their defaults.
  SequencerPosition q;
  // A negative hysteresis is finite but still held to 0, and reset stage 5 falls to 0 because one
  // stage is left.
  SequentialSwitch::configure(q, SwitchSettings{0, 5, 0, std::numeric_limits<float>::quiet_NaN(), -3.0f});
  EXPECT_EQ(q.configured_stages, 1);
  EXPECT_EQ(q.reset_stage, 0);
  EXPECT_EQ(q.threshold, 0.5f);
  EXPECT_EQ(q.hysteresis, 0.0f);
  // Upper limits: threshold 20 becomes 16 and hysteresis 40 becomes 32. Reset stage 9 survives
  // because it fits within the 16 stages.
  SequentialSwitch::configure(q, SwitchSettings{40, 9, 2, 20.0f, 40.0f});
  EXPECT_EQ(q.configured_stages, 16);
  EXPECT_EQ(q.reset_stage, 9);
  EXPECT_EQ(q.threshold, 16.0f);
  EXPECT_EQ(q.hysteresis, 32.0f);
}

// An index rounds to the nearest stage with halves going up, then is held to the existing stages:
// 2.5 gives 3 with eight stages but 2 with three. NaN gives 0. The huge value 1e30 has to be
// limited before any conversion to an integer, which would otherwise be undefined.
template <typename T>
void index_and_reset() {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    std::uint8_t stages;
    T index;
    int stage;
  } cases[] = {{8, T(2.5), 3}, {8, T(2.49), 2}, {3, T(2.5), 2}, {8, T(-1), 0}, {8, nan, 0}, {8, T(1e30), 7}};
  for (const Case& c : cases) {
    SequencerPosition p = position(c.stages, 0);
    Position::Inputs<T> in;
    in.index = {true, c.index};
    // A clock edge arrives in the same sample as the index and must not add a step: the index
    // decides alone.
    in.clock = {true, T(1)};
    EXPECT_EQ(SequencerPosition::advance(p, in).stage, c.stage) << static_cast<double>(c.index);
  }
  // A reset edge goes to the reset stage and returns at once, passing only
  // while enabled.
  SequencerPosition p = position(8, 2, 0.5f, 0.0f, 2);
  p.stage = 6;
  p.ascending = 0;
  // Reset and clock rise together while the node is disabled. The stage lands on 2 and not on a
  // neighbour, so the clock edge is dropped, and the direction is ascending again although it was
  // set to descending.
  Position::Inputs<T> in;
  in.reset = {true, T(1)};
  in.clock = {true, T(1)};
  in.enable = false;
  const Position::Result r = SequencerPosition::advance(p, in);
  EXPECT_EQ(r.stage, 2);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.passing);
  EXPECT_EQ(p.ascending, 1);
}

TEST(SequentialSwitch, IndexInputAndReset) {
  index_and_reset<float>();
  index_and_reset<double>();
}

TEST(SequentialSwitch, TheBinary64FormKeepsBinary32Thresholds) {
  // Widened to double, 0.1f is about 0.1000000015. Narrowing the clock to float instead would make
  // 0.1 equal to the threshold and wrongly produce an edge.
  SequencerPosition p = position(8, 0, 0.1f);
  EXPECT_EQ(clock<double>(p, 0.1).stage, 0) << "0.1 lies below 0.1f";
  EXPECT_EQ(clock<double>(p, static_cast<double>(0.1f)).stage, 1);
}

TEST(SequentialSwitch, KernelRoutesTheStage) {
  // 3 stages: controls 0..7, then three channel gains.
  std::vector<float> controls{3, 0, 0, 0.5f, 0, 1, 2.0f, 0.25f, 1.0f, -3.0f, 0.5f};
  std::vector<CompiledPort> ports(7);
  ports[0].cable_count = 1;
  // Inputs are clock, reset, enable and index, followed by one signal per stage. Outputs are
  // signal, stage, changed and wrapped, followed by one gate per stage. The signal is input *
  // channel gain * control 6 + control 7, so stage 1 below gives 20 * -3 * 2 + 0.25 = -119.75.
  SequentialSwitchNode node = switch_node::create(controls, ports);
  std::vector<float> in{0, 0, 1, 0, 10, 20, 30};
  std::vector<float> out(7, 0.0f);
  switch_node::process(node, in, controls, out);
  EXPECT_EQ(out, (std::vector<float>{10 * 1.0f * 2 + 0.25f, 0, 0, 0, 1, 0, 0}));
  in[0] = 1;
  out.assign(7, 0.0f);
  switch_node::process(node, in, controls, out);
  EXPECT_EQ(out, (std::vector<float>{20 * -3.0f * 2 + 0.25f, 1, 1, 0, 0, 1, 0}));
  // Enable low: nothing routed and no gate, but the stage reports.
  in[2] = 0.0f;
  // A disabled node outputs a plain 0, without the 0.25 offset. The clock is still high, so there
  // is no new edge either.
  out.assign(7, 0.0f);
  switch_node::process(node, in, controls, out);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 0, 0, 0, 0, 0}));
}

TEST(SequentialSwitch, NodeEventsRestartAtTheResetStage) {
  node_test::SingleNode s = single(NodeKind{NodeType::SequentialSwitch, 0, 0, 4}, {}, {0});
  ASSERT_EQ(s.node().state.kernel(), NodeKernel::SequentialSwitch);
  s.set(1, 9.0);  // the reset stage, held to the last of 4
  s.reset();
  EXPECT_EQ(s.node().state.get<SequentialSwitchNode>()->position.stage, 3);
  std::vector<float> in(s.row().input_count, 0.0f);
  // Input 2 enables the node and input 0 brings the edge that wraps from stage 3 to 0. This moves
  // the node off its reset stage, so a later restart can be told from no restart.
  in[2] = 1.0f;
  in[0] = 1.0f;
  EXPECT_EQ(s.run(in)[1], 0.0f);
  s.set(5, 0.49);
  s.note_start();
  EXPECT_EQ(s.node().state.get<SequentialSwitchNode>()->position.stage, 0) << "no reset on note below 0.5";
  s.set(5, 1.0);
  s.note_start();
  EXPECT_EQ(s.node().state.get<SequentialSwitchNode>()->position.stage, 3);
}

TEST(SequentialSwitch, WideFamilyRoutesInBinary64) {
  node_test::SingleNode s =
      single(NodeKind{NodeType::SequentialSwitch, 0, 0, 2}, {}, {3}, node_test::binary64_patch());
  ASSERT_EQ(s.node().state.kernel(), NodeKernel::WideValue);
  std::vector<double> in(s.row().input_count, 0.0);
  in[2] = 1.0;
  in[3] = 1.0;  // index: stage 1
  // The signal of stage 1 is input 4 + 1. Passing through float would turn 0.1 into about
  // 0.1000000015 and fail the exact comparison.
  in[5] = 0.1;
  std::vector<double> out(s.row().output_count);
  std::vector<float> a(in.size()), b(out.size());
  ASSERT_TRUE(dispatch_node_wide(s.node(), in, false, WideVoiceFrame{&s.transport}, false, s.rate, out, a, b, {}, false));
  EXPECT_EQ(out[0], 0.1) << "the stage signal keeps binary64 with unit gains";
  EXPECT_EQ(out[1], 1.0);
  EXPECT_EQ(out[2], 1.0);
}

// The node has one gate output per stage; through either dispatcher the
// gate follows the stage and is clear while the enable input is low.
TEST(SequentialSwitch, OneHotGatesFollowTheStageThroughTheDispatchers) {
  struct Case {
    const char* name;
    PatchPrecision precision;
    NodeKernel kernel;
  };
  const Case cases[] = {{"binary32", {}, NodeKernel::SequentialSwitch},
                        {"binary64", node_test::binary64_patch(), NodeKernel::WideValue}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::SingleNode s = single(NodeKind{NodeType::SequentialSwitch, 0, 0, 3}, {}, {0}, c.precision);
    ASSERT_EQ(s.node().state.kernel(), c.kernel);
    ASSERT_EQ(s.row().input_count, 7u);
    ASSERT_EQ(s.row().output_count, 7u);
    // Clock high and low on alternate samples, enable high except sample 4.
    const double clocks[] = {0, 1, 0, 1, 0, 1, 0};
    const double enables[] = {1, 1, 1, 1, 0, 1, 1};
    // Edges fall on samples 1, 3 and 5. Sample 4 has a low clock, so the stage stays at 2 while
    // its gate clears, and the edge at sample 5 wraps from 2 to 0.
    const int expected_stage[] = {0, 1, 1, 2, 2, 0, 0};
    for (std::size_t t = 0; t < std::size(clocks); ++t) {
      std::vector<double> gates;
      double stage = 0.0;
      if (c.kernel == NodeKernel::WideValue) {
        std::vector<double> in(s.row().input_count, 0.0);
        in[0] = clocks[t];
        in[2] = enables[t];
        // Prefilled with -1 so that a gate the kernel failed to write would not pass for a clear
        // one.
        std::vector<double> out(s.row().output_count, -1.0);
        std::vector<float> a(in.size()), b(out.size());
        ASSERT_TRUE(dispatch_node_wide(s.node(), in, false, WideVoiceFrame{&s.transport}, false, s.rate, out, a, b,
                                       {}, false));
        stage = out[1];
        gates.assign(out.begin() + 4, out.end());
      } else {
        std::vector<float> in(s.row().input_count, 0.0f);
        in[0] = static_cast<float>(clocks[t]);
        in[2] = static_cast<float>(enables[t]);
        const std::vector<float>& out = s.run(in);
        stage = out[1];
        gates.assign(out.begin() + 4, out.end());
      }
      EXPECT_EQ(stage, expected_stage[t]) << "sample " << t;
      std::vector<double> want(3, 0.0);
      // Exactly one gate is expected while enabled and none otherwise; at sample 4 the stage is
      // still 2 but the gates are all 0.
      if (enables[t] >= 0.5) want[static_cast<std::size_t>(expected_stage[t])] = 1.0;
      EXPECT_EQ(gates, want) << "sample " << t;
    }
  }
}

// --- the sample-and-hold bank node ---

TEST(SampleHoldBankNode, KernelMapsControlsAndPorts) {
  // Two channels; channel 1 has its own clock (port 7).
  node_test::SingleNode s = single(NodeKind{NodeType::SampleHoldBank, 0, 0, 2}, {}, {7});
  ASSERT_EQ(s.node().state.kernel(), NodeKernel::SampleHoldBank);
  ASSERT_EQ(s.row().output_count, 10u);
  s.set(1, 3.0);   // channel 0 tracks while high
  s.set(7, 4.9);   // channel 1: 4.9 is mode 4 (track low)
  s.set(10, 2.0);  // channel 1 gain
  s.set(11, 0.5);  // channel 1 offset
  std::vector<float> in(s.row().input_count, 0.0f);
  in[0] = 1.0f;  // shared clock high
  in[2] = 1.0f;  // capture on
  in[3] = 0.25f;
  in[6] = 0.75f;
  in[7] = 0.0f;  // channel 1's own clock low
  const std::vector<float> out = s.run(in);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 0.25f, 0.25f, 1, 1, 0.75f, 2.0f, 1, 1}));
  // Mode 7 is rising: no capture while the clock stays high.
  s.set(1, 7.0);
  // The input changes while the clock stays high, so a channel still tracking would show 0.5 in
  // place of the held 0.25.
  in[3] = 0.5f;
  EXPECT_EQ(s.run(in)[2], 0.25f);
}

TEST(SampleHoldBankNode, NoteStartClearsOnlyWithItsToggle) {
  node_test::SingleNode s = single(NodeKind{NodeType::SampleHoldBank, 0, 0, 1});
  s.set(6, 2.0);  // reset value
  std::vector<float> in(s.row().input_count, 0.0f);
  in[2] = 1.0f;
  EXPECT_EQ(s.run(in)[2], 2.0f) << "the first frame loads the reset value";
  in[0] = 1.0f;
  in[3] = 5.0f;
  EXPECT_EQ(s.run(in)[2], 5.0f);
  // A new input value that shows whether a capture happened: 5 means held, 6 means captured again.
  in[3] = 6.0f;
  s.set(0, 0.0);
  s.note_start();
  EXPECT_EQ(s.run(in)[2], 5.0f) << "the clock stays high: no edge";
  s.set(0, 1.0);
  s.note_start();
  EXPECT_EQ(s.run(in)[2], 6.0f) << "the clock state was cleared, so the high clock is an edge again";
  // The clock goes low before the reset; left high, it could count as a new edge and capture 6
  // over the reset value.
  in[0] = 0.0f;
  s.run(in);
  s.reset();
  EXPECT_EQ(s.run(in)[2], 2.0f);
}

TEST(SampleHoldBankNode, UnconnectedEnableCaptures) {
  node_test::SingleNode s = single(NodeKind{NodeType::SampleHoldBank, 0, 0, 1});
  // Port 2 is the capture input. A default of one lets a bank with nothing cabled there still
  // capture.
  EXPECT_EQ(s.row().ports[2].default_value.kind, PortDefaultKind::One);
}

TEST(SampleHoldBankNode, FewOutputsWriteOnlyTheStatus) {
  const std::vector<CompiledPort> ports(9);
  SampleHoldBankNode node = sample_hold_bank_node::create(2, ports);
  std::vector<float> controls(13, 0.0f);
  controls[1] = 3.0f;
  std::vector<float> in(9, 0.0f);
  in[0] = 1.0f;
  in[2] = 1.0f;
  in[3] = 4.0f;
  // Two status values fit, but the four outputs of a channel do not, so the third slot must keep
  // its -1 rather than receive part of a channel.
  std::vector<float> out(3, -1.0f);
  sample_hold_bank_node::process(node, in, controls, out);
  EXPECT_EQ(out, (std::vector<float>{1, 1, -1}));
  EXPECT_DEATH((void)sample_hold_bank_node::create(33, ports), "compiled hold bank channels");
}

TEST(SampleHoldBankNode, WideFamilyHoldsBinary64) {
  node_test::SingleNode s = single(NodeKind{NodeType::SampleHoldBank, 0, 0, 1}, {}, {}, node_test::binary64_patch());
  ASSERT_EQ(s.node().state.kernel(), NodeKernel::WideValue);
  // Mode 3 tracks while the clock is high, so 0.1 must pass through to both the held and the
  // scaled output in full binary64.
  s.set(1, 3.0);
  std::vector<double> in(s.row().input_count, 0.0);
  in[0] = 1.0;
  in[2] = 1.0;
  in[3] = 0.1;
  std::vector<double> out(s.row().output_count);
  std::vector<float> a(in.size()), b(out.size());
  ASSERT_TRUE(dispatch_node_wide(s.node(), in, false, WideVoiceFrame{&s.transport}, false, s.rate, out, a, b, {}, false));
  EXPECT_EQ(out, (std::vector<double>{1, 1, 0.1, 0.1, 1, 1}));
}

}  // namespace
}  // namespace synth
