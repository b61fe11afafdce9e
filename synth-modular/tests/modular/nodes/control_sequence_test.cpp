// The control sequencer on measured sample counts: step lengths from the
// internal rate, skip and stop steps, once and loop traversal, the clock,
// jumps, the index and the voice events.
#include <gtest/gtest.h>

#include <vector>

#include "single_node.hpp"
#include "synth/modular/nodes/adapters/control_sequence.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// Calls the sequencer's functions directly with its own controls, ports and buffers, without
// building a node around them.
struct Rig {
  std::vector<float> controls;
  std::vector<CompiledPort> ports;
  ControlSequencerState state;
  std::vector<float> in;
  std::vector<float> out;
  std::uint8_t n;

  Rig(std::uint8_t steps, std::vector<std::size_t> cabled = {}) : n(steps) {
    // Fourteen shared controls come first, then six for each step. The rate of 4 makes a step last
    // 48000 / 4 = 12000 samples, the number that most tests below count on.
    controls = {4.0f, static_cast<float>(steps), 0, 0, 0.5f, 0, 1, 1, 1, 1, 1, 0, 0, 0};
    for (std::uint8_t s = 0; s < steps; ++s) {
      controls.insert(controls.end(), {static_cast<float>(s) * 10.0f, 0, 0, 1.0f, 0.5f, 0});
    }
    // Seven shared inputs are followed by one trigger input per step, so port 7 + s jumps to step
    // s.
    ports.resize(7 + steps);
    // A cable count is what marks an input as connected; the clock, for example, replaces the
    // internal rate only when port 0 is listed here.
    for (std::size_t p : cabled) ports[p].cable_count = 1;
    in.assign(7 + steps, 0.0f);
    in[2] = 1.0f;  // run
    // Ten shared outputs, then one gate per step, of which only the current step's is high.
    out.assign(10 + steps, 0.0f);
    state = control_sequence::create(48000.0, steps, controls, ports);
  }
  // The mode is the last of a step's six controls: 14 + 5 = 19 for step 0. 0 plays the step, 1
  // skips it and 2 stops on it.
  float& mode(std::size_t step) { return controls[19 + 6 * step]; }
  float& multiplier(std::size_t step) { return controls[17 + 6 * step]; }
  const std::vector<float>& step() {
    // Cleared before each sample, so an output that the sequencer did not write cannot show an old
    // value.
    out.assign(out.size(), 0.0f);
    control_sequence::process(state, in, controls, out);
    return out;
  }
  // Pulses input `port` high for one sample.
  const std::vector<float>& pulse(std::size_t port) {
    in[port] = 1.0f;
    step();
    // Lowered again without running another sample, so a second pulse is a new rising edge. The
    // returned values are those of the high sample.
    in[port] = 0.0f;
    return out;
  }
};

// The steps entered and the samples each lasted, over `samples` samples.
struct Entry {
  int step;
  long length;
  bool wrapped;
  friend bool operator==(const Entry&, const Entry&) = default;
};
std::vector<Entry> entries(Rig& rig, long samples) {
  std::vector<Entry> e;
  long last = 0;
  for (long i = 0; i < samples; ++i) {
    const std::vector<float>& o = rig.step();
    if (o[5] != 0.0f) {
      // A step's length is known only when the next one begins. The last entry therefore keeps
      // length 0, and callers run one sample more than the steps they want measured.
      if (!e.empty()) e.back().length = i - last;
      e.push_back({static_cast<int>(o[3]), 0, o[6] != 0.0f});
      last = i;
    }
  }
  return e;
}

TEST(ControlSequencer, InternalRateAndMultipliers) {
  Rig rig(3);
  rig.multiplier(1) = 2.0f;
  const std::vector<Entry> e = entries(rig, 12000 + 24000 + 12000 + 12000 + 1);
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[0], (Entry{0, 12000, false}));
  EXPECT_EQ(e[1], (Entry{1, 24000, false}));
  EXPECT_EQ(e[2], (Entry{2, 12000, false}));
  EXPECT_EQ(e[3], (Entry{0, 12000, true}));
  // The gate is high for half of each step, and the rows show the step.
  Rig g(2);
  int high = 0;
  for (int i = 0; i < 12000; ++i) {
    const std::vector<float>& o = g.step();
    high += o[4] != 0.0f ? 1 : 0;
    ASSERT_EQ(o[0], 0.0f);
    ASSERT_EQ(o[10], 1.0f);
  }
  EXPECT_EQ(high, 6000);
  // The first sample after the 12000 of step 0 already shows the row value of step 1.
  EXPECT_EQ(g.step()[0], 10.0f);
}

TEST(ControlSequencer, SkipStepsAreNeverEnteredByAdvances) {
  Rig rig(3);
  rig.mode(1) = 1.0f;
  // The steps run 0, 2, 0, 2, 0; the extra sample brings in the fifth entry.
  const std::vector<Entry> e = entries(rig, 12000 * 4 + 1);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].step, 0);
  EXPECT_EQ(e[1], (Entry{2, 12000, false}));
  EXPECT_EQ(e[2], (Entry{0, 12000, true}));
  EXPECT_EQ(e[3], (Entry{2, 12000, false}));
  EXPECT_EQ(e[4].step, 0);

  // A trigger on the skip step enters it: gate 0 for its duration, then on.
  Rig jump(3, {8});
  jump.mode(1) = 1.0f;
  // Enters step 0 first, so that the trigger acts on a sequencer that is already running.
  jump.step();
  const std::vector<float>& o = jump.pulse(8);
  EXPECT_EQ(o[3], 1.0f);
  EXPECT_EQ(o[5], 1.0f);
  long gate = 0;
  // Starts at 1 because the sample of the pulse already belongs to the step.
  long stayed = 1;
  for (;; ++stayed) {
    const std::vector<float>& s = jump.step();
    if (s[3] != 1.0f) {
      EXPECT_EQ(s[3], 2.0f);
      break;
    }
    gate += s[4] != 0.0f ? 1 : 0;
    ASSERT_LT(stayed, 20000);
  }
  EXPECT_EQ(gate, 0);
  EXPECT_EQ(stayed, 12000);
}

TEST(ControlSequencer, OnceTraversalFinishesAndPlayRestarts) {
  Rig rig(4, {5});
  rig.controls[7] = 0.0f;  // once
  rig.controls[2] = 1.0f;  // reset step 1
  // Steps 1, 2 and 3 last 36000 samples. Stopping two short of that puts the end of the sequence
  // on the third of the five samples recorded next.
  std::vector<Entry> e = entries(rig, 12000 * 3 - 2);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].step, 1);
  EXPECT_EQ(e[2].step, 3);
  std::vector<float> finished;
  std::vector<float> stopped;
  for (int i = 0; i < 5; ++i) {
    const std::vector<float>& o = rig.step();
    finished.push_back(o[9]);
    stopped.push_back(o[7]);
  }
  // The finish output is high for one sample, while the stopped output stays high until play is
  // pressed.
  EXPECT_EQ(finished, (std::vector<float>{0, 0, 1, 0, 0}));
  EXPECT_EQ(stopped, (std::vector<float>{0, 0, 1, 1, 1}));
  const std::vector<float>& o = rig.pulse(5);
  EXPECT_EQ(o[3], 1.0f) << "a play edge restarts at the reset step";
  EXPECT_EQ(o[7], 0.0f);
  EXPECT_EQ(o[5], 1.0f);
}

TEST(ControlSequencer, StopStepHaltsAndPlayMovesOn) {
  Rig rig(3, {5});
  rig.mode(1) = 2.0f;
  std::vector<float> o;
  // The last of these samples is the first one on step 1, so the halt must show as soon as the
  // step is entered.
  for (int i = 0; i < 12001; ++i) o = rig.step();
  EXPECT_EQ(o[3], 1.0f);
  EXPECT_EQ(o[7], 1.0f) << "halted on the stop step";
  EXPECT_EQ(o[5], 1.0f);
  // 30000 samples are more than two step lengths, enough for any advance to show.
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(rig.step()[3], 1.0f);
  // Play goes on to the step after the halt; it does not start over as it does once a sequence has
  // finished.
  EXPECT_EQ(rig.pulse(5)[3], 2.0f);
  EXPECT_EQ(rig.out[7], 0.0f);
}

TEST(ControlSequencer, ExternalClockAdvancesOnEachEdge) {
  Rig rig(4, {0});
  std::vector<int> steps;
  for (int k = 0; k < 6; ++k) {
    for (int i = 0; i < 50; ++i) {
      // Each clock period is 50 samples with the first 10 high, so i == 0 is the rising edge, and
      // the internal rate would not advance once in all 300 samples.
      rig.in[0] = i < 10 ? 1.0f : 0.0f;
      const std::vector<float>& o = rig.step();
      ASSERT_EQ(o[8], 0.0f);
      if (i == 0) steps.push_back(static_cast<int>(o[3]));
      if (i > 0 && i < 10) { ASSERT_EQ(o[4], 1.0f) << "the gate follows the clock"; }
    }
  }
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 0, 1})) << "the first edge starts at step 0";
  EXPECT_EQ(rig.state.core.phase, 0.0);
}

TEST(ControlSequencer, IndexRunAndFold) {
  Rig rig(8, {3});
  rig.in[3] = 2.5f;
  // The index is rounded, with 2.5 going up to 3, and 100 is held to the last of the eight steps,
  // 7.
  EXPECT_EQ(rig.step()[3], 3.0f);
  rig.in[3] = 100.0f;
  EXPECT_EQ(rig.step()[3], 7.0f);
  // Fewer active steps fold the current one and re-enter it.
  rig.controls[1] = 3.0f;
  rig.in[3] = 7.0f;
  // An index of 7 is held to the last of three steps, 2. Wrapping it around would give 7 mod 3 =
  // 1.
  EXPECT_EQ(rig.step()[3], 2.0f);
  // Run low: no one-hot gate, rows still show the step, nothing advances.
  Rig low(3);
  low.step();
  low.in[2] = 0.0f;
  // Longer than the 12000 samples of a step, so a sequencer that kept counting would be seen to
  // advance.
  for (int i = 0; i < 20000; ++i) {
    const std::vector<float>& o = low.step();
    ASSERT_EQ(o[3], 0.0f);
    ASSERT_EQ(o[10], 0.0f);
    ASSERT_EQ(o[0], 0.0f);
  }
  Rig fold(8, {});
  for (int i = 0; i < 12000 * 6 + 1; ++i) fold.step();
  ASSERT_EQ(fold.out[3], 6.0f);
  fold.controls[1] = 4.0f;
  const std::vector<float>& o = fold.step();
  // The current step, unlike an index, wraps around: 6 mod 4 = 2, where holding it to the last
  // step would give 3.
  EXPECT_EQ(o[3], 2.0f);
  EXPECT_EQ(o[5], 1.0f) << "the folded step is entered again";
}

TEST(ControlSequencer, ResetEventsAndCopiesAllocateNothing) {
  node_test::SingleNode s = node_test::single(NodeKind{NodeType::ControlSequencer, 0, 0, 3});
  ASSERT_EQ(s.node().state.kernel(), NodeKernel::ControlSequencer);
  std::vector<float> in(s.row().input_count, 0.0f);
  in[2] = 1.0f;
  for (int i = 0; i < 12001; ++i) s.run(in);
  EXPECT_EQ(s.out[3], 1.0f);
  // Control 6 decides whether a note start returns to the reset step. Step 1 is playing, so
  // staying and returning can be told apart.
  s.set(6, 0.0);
  s.note_start();
  EXPECT_EQ(s.run(in)[3], 1.0f) << "no reset on note when the toggle is off";
  s.set(6, 1.0);
  s.note_start();
  EXPECT_EQ(s.run(in)[3], 0.0f);
  EXPECT_EQ(s.out[5], 1.0f);
  s.reset();
  test_support::AllocationCounter counter;
  for (int i = 0; i < 5000; ++i) s.run(in);
  // The plain copy is made while the counter runs, so the state must not own heap memory; the
  // checkpoint copy below is held to the same rule.
  ControlSequencerState twin = s.node().state.get<ControlSequencerState>()[0];
  control_sequence::copy_from_checkpoint(twin, *s.node().state.get<ControlSequencerState>());
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
