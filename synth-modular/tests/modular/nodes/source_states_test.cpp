// What every node kind of the sources, clocks, function generators and
// sample players must share: the planned allocations, allocation-free rendering and events, and
// a checkpoint copy after which twin and voice render the same bits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "single_node.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth/modular/runtime/wide_epoch.hpp"
#include "synth/modular/storage/construction.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using node_test::single;
using node_test::SingleNode;

// One row of the node table: the arguments single() needs to build the node, plus the name printed
// when a check fails. Nothing derives wide from precision, so a new binary64 row has to set both;
// render() and the allocation test pick their dispatcher from wide alone.
struct Kind {
  std::string name;
  NodeKind kind;
  NodeLaws laws{};
  // Input ports handed to single() as connected. An empty list leaves the node without a listed
  // cable, which for some kinds is a row of its own, as with the clocked and unclocked step
  // sequencer.
  std::vector<std::uint32_t> cabled{};
  PatchPrecision precision{};
  // Runs in the wide dispatch (binary64 graphs).
  bool wide = false;
};

// Like the helpers after it, this changes one law and leaves the others at their defaults, so a
// failing row points to that law.
NodeLaws with_variant(std::uint8_t v) {
  NodeLaws l;
  l.oscillator_variant = v;
  return l;
}
NodeLaws accurate_lfo() {
  NodeLaws l;
  l.lfo_phase = AccuracyLaw::Accurate;
  return l;
}
// Shared by the externally synced oscillator and the multi-wave row, which both take sync_law.
NodeLaws cubic() {
  NodeLaws l;
  l.sync_law = 1;
  return l;
}
NodeLaws binary64_function() {
  NodeLaws l;
  l.function_numerics = NumericPrecision::Binary64;
  return l;
}

NodeLaws binary64_filter() {
  NodeLaws l;
  l.filter_numerics = NumericPrecision::Binary64;
  return l;
}

// Builds the table afresh on each call. A kind that has several laws, cablings or precisions
// appears once for each combination of interest, because these can select a different kernel or
// state layout. Adding a row here enters it in the three table-driven tests below.
std::vector<Kind> kinds() {
  const PatchPrecision wide = node_test::binary64_patch();
  // Only the signals are binary64 here and the other precision fields keep their defaults, hence
  // the rows named "binary32 controls". They run in the wide dispatcher just like the fully
  // binary64 rows.
  PatchPrecision wide_signals;
  wide_signals.signals = ValuePrecision::Binary64;
  return {
      {"oscillator 0", NodeKind{NodeType::Oscillator, 1}, with_variant(0)},
      {"oscillator 1", NodeKind{NodeType::Oscillator, 3}, with_variant(1)},
      {"oscillator 2", NodeKind{NodeType::Oscillator, 2}, with_variant(2)},
      {"oscillator 2 wide", NodeKind{NodeType::Oscillator, 2}, with_variant(2), {}, wide, true},
      {"oscillator 2 wide, binary32 controls", NodeKind{NodeType::Oscillator, 3}, with_variant(2), {}, wide_signals, true},
      {"oscillator 3 wide", NodeKind{NodeType::Oscillator, 0}, with_variant(3), {}, wide, true},
      {"unison", NodeKind{NodeType::Unison, 1, 0, 5}},
      {"sync triangle", NodeKind{NodeType::SyncOscillator, 1}},
      {"sync cubic, external", NodeKind{NodeType::SyncOscillator, 2}, cubic(), {8}},
      {"multi-wave", NodeKind{NodeType::MultiWaveOscillator}, cubic()},
      {"lfo legacy", NodeKind{NodeType::Lfo, 0, 1}},
      {"lfo accurate", NodeKind{NodeType::Lfo}, accurate_lfo()},
      {"colored noise", NodeKind{NodeType::ColoredNoise, 0, 0, 16}},
      {"physical noise", NodeKind{NodeType::PhysicalNoise, 0, 0, 32}},
      {"step sequencer", NodeKind{NodeType::StepSequencer}},
      {"step sequencer, clocked", NodeKind{NodeType::StepSequencer}, {}, {0}},
      {"musical clock", NodeKind{NodeType::MusicalClock}},
      {"function generator", NodeKind{NodeType::FunctionGenerator, 0, 1, 4}, {}, {0}},
      {"function generator wide", NodeKind{NodeType::FunctionGenerator, 0, 1, 3}, binary64_function(), {}, wide, true},
      {"wavefolder", NodeKind{NodeType::Wavefolder}, {}, {5}},
      {"slew linear", NodeKind{.type = NodeType::Slew, .mode = 0}},
      {"slew exponential wide", NodeKind{.type = NodeType::Slew, .mode = 1}, {}, {}, wide, true},
      {"filter bandpass", NodeKind{.type = NodeType::Filter, .mode = 1}},
      {"state-variable filter", NodeKind{NodeType::StateVariableFilter}},
      {"state-variable filter precise", NodeKind{NodeType::StateVariableFilter}, binary64_filter(), {}, wide, true},
      {"filter bank", NodeKind{NodeType::FilterBank}},
      {"ladder highpass", NodeKind{.type = NodeType::LadderFilter, .mode = 1}},
      {"ladder precise", NodeKind{NodeType::LadderFilter}, binary64_filter(), {}, wide, true},
      {"slew linear wide, binary32 controls", NodeKind{.type = NodeType::Slew, .mode = 0}, {}, {}, wide_signals, true},
      {"hold bank", NodeKind{NodeType::SampleHoldBank, 0, 0, 3}, {}, {1, 4, 8}},
      {"hold bank wide", NodeKind{NodeType::SampleHoldBank, 0, 0, 3}, {}, {1, 4, 8}, wide, true},
      {"hold bank wide, binary32 controls", NodeKind{NodeType::SampleHoldBank, 0, 0, 2}, {}, {5}, wide_signals, true},
      {"switch", NodeKind{NodeType::SequentialSwitch, 0, 0, 4}, {}, {0, 1}},
      {"trigger delay", NodeKind{NodeType::TriggerDelay, 0, 0, 3}, {}, {0, 5}},
      {"control sequencer", NodeKind{NodeType::ControlSequencer, 0, 0, 4}, {}, {}},
      {"control sequencer, clocked", NodeKind{NodeType::ControlSequencer, 0, 0, 3}, {}, {0, 1, 5, 6, 8}},
      {"control sequencer, indexed", NodeKind{NodeType::ControlSequencer, 0, 0, 3}, {}, {3, 5}},
      {"switch, indexed", NodeKind{NodeType::SequentialSwitch, 0, 0, 3}, {}, {3}},
      {"switch wide", NodeKind{NodeType::SequentialSwitch, 0, 0, 5}, {}, {0, 1}, wide, true},
      {"switch wide, binary32 controls", NodeKind{NodeType::SequentialSwitch, 0, 0, 2}, {}, {0}, wide_signals, true},
      {"sample player", NodeKind{NodeType::SamplePlayer}},
      {"sample player, gated and retriggered", NodeKind{NodeType::SamplePlayer}, {}, {5, 6}},
      {"sample player wide", NodeKind{NodeType::SamplePlayer}, {}, {}, wide, true},
      {"granular", NodeKind{NodeType::Granular, 0, 0, 8}},
      {"granular, gated and triggered", NodeKind{NodeType::Granular, 0, 0, 16}, {}, {7, 8}},
      {"granular wide", NodeKind{NodeType::Granular, 0, 0, 3}, {}, {}, wide, true},
  };
}

// The voice number goes into construction. The copy tests pass 1 for the twin and 0 for the
// original, so the two nodes are not built from identical arguments.
SingleNode build_kind(const Kind& k, std::uint64_t voice = 0) { return single(k.kind, k.laws, k.cabled, k.precision, voice); }

// Moving inputs: a pitch on input 0 where it is a frequency, slow square
// waves and ramps elsewhere, so that edges, syncs and restarts happen.
std::vector<float> inputs_at(const SingleNode& s, int frame) {
  // Sized from the program row, so a kind without inputs gets an empty vector.
  std::vector<float> in(s.row().input_count);
  for (std::size_t k = 0; k < in.size(); ++k) {
    // Each input has its own period, 37 frames for input 0, 48 for input 1 and 59 for input 2, so
    // their edges drift against each other. On input 0, frames 0 to 17 of a period give 1; after
    // that the value is a small ramp, for example 0.3 at frame 23 because 23 % 5 is 3.
    const int period = 37 + 11 * static_cast<int>(k);
    in[k] = (frame % period) < period / 2 ? 1.0f : 0.1f * static_cast<float>(frame % 5);
  }
  const NodeType t = s.row().kind.type;
  // These kinds take a frequency on input 0, where a value between 0 and 1 would hardly move the
  // phase. The replacement runs from 300 to 360 in steps of 5.
  if (!in.empty() && (t == NodeType::Oscillator || t == NodeType::Unison || t == NodeType::SyncOscillator ||
                      t == NodeType::MultiWaveOscillator || t == NodeType::SamplePlayer ||
                      t == NodeType::Granular)) {
    in[0] = 300.0f + 5.0f * static_cast<float>(frame % 13);
  }
  // Holds input 5 of the two noise kinds at 1 instead of letting it follow the square wave. The
  // fixed index relies on both kinds having at least six inputs.
  if (t == NodeType::ColoredNoise || t == NodeType::PhysicalNoise) in[5] = 1.0f;
  return in;
}

// Renders one frame through the dispatcher that matches the row and returns doubles in both cases.
// Widening binary32 to binary64 is exact, so the caller can compare bits without hiding a
// difference between two binary32 samples.
std::vector<double> render(SingleNode& s, bool wide, int frame) {
  const std::vector<float> in = inputs_at(s, frame);
  if (!wide) {
    const std::vector<float>& out = s.run(in);
    return {out.begin(), out.end()};
  }
  std::vector<double> wide_in(in.begin(), in.end());
  std::vector<double> out(s.row().output_count);
  // The extra element keeps both scratch buffers non-empty even for a node with no inputs or
  // outputs.
  std::vector<float> a(wide_in.size() + 1);
  std::vector<float> b(out.size() + 1);
  const DispatchStatus status = dispatch_node_wide(s.node(), wide_in, false, WideVoiceFrame{&s.transport}, false,
                                                   s.rate, out, a, b, {}, false);
  // A failed dispatch gives -1 in each output, so whatever the call left in the buffer never
  // enters the comparison.
  if (!status) out.assign(out.size(), -1.0);
  return out;
}

// Copies what a node carries from sample to sample: smoothers, both control arrays and the source
// state. The first argument is overwritten and the second is read; the twin test passes its twin
// first, so there the parameter names are the other way round. The function returns void because
// ASSERT_TRUE requires it.
void copy_node(NodeRuntime& live, const NodeRuntime& twin) {
  live.smoothers.copy_from_checkpoint(twin.smoothers);
  live.controls = twin.controls;
  live.wide_controls = twin.wide_controls;
  // A true result means the copier handled this kind; for a kind it does not handle it returns
  // false and changes nothing the test could rely on.
  ASSERT_TRUE(node_state_copy::copy_source_state(live.state, twin.state));
}

// Creates each node a second time from the program, plan and resources of an already built one.
// That way the counter sees NodeRuntime::create alone and not the building of the patch around it.
TEST(SourceNodeStates, ConstructionMakesThePlannedAllocations) {
  for (const Kind& k : kinds()) {
    SingleNode s = build_kind(k);
    // The initial control values are gathered before the counter exists, since growing this vector
    // allocates too.
    const StorageConstruction construction(s.program, 48000.0f);
    std::vector<double> initial;
    for (std::size_t c = 0; c < s.plan.nodes[s.index].control_count; ++c) {
      initial.push_back(construction.effective_value(s.index, c).value);
    }
    test_support::AllocationCounter counter;
    const NodeRuntime node = NodeRuntime::create(s.row(), s.plan.nodes[s.index], s.plan.modulation[s.index], 48000.0,
                                                 7, initial, s.resources, base::CpuFeatures{});
    // The count has to equal the plan exactly, so an allocation saved without updating the plan
    // fails as well as one added.
    EXPECT_EQ(counter.count(), s.plan.nodes[s.index].storage.total.allocations) << k.name;
    EXPECT_EQ(node.state.kernel(), s.node().state.kernel()) << k.name;
  }
}

// Runs one voice for 700 frames, copies it into a twin that has never rendered, then runs both for
// another 700 on the same inputs. State that the copy misses shows up as soon as it affects an
// output.
TEST(SourceNodeStates, TwinsRenderTheSameBitsAfterACopy) {
  for (const Kind& k : kinds()) {
    SingleNode voice = build_kind(k);
    SingleNode twin = build_kind(k, 1);
    voice.transport = twin.transport = VoiceTransport{0, 1.5, 97.0, 48000.0, 1};
    // Only the voice receives the reset and the start. The twin must get their effects through the
    // copy.
    node_events::reset(voice.node(), voice.row(), 0);
    node_events::start_node(voice.node(), voice.row());
    // The slowest input listed as cabled is port 8 with a period of 125 frames, so 700 frames
    // cover more than five of its periods before the copy.
    for (int i = 0; i < 700; ++i) {
      (void)render(voice, k.wide, i);
      voice_transport::advance_frame(voice.transport);
    }
    copy_node(twin.node(), voice.node());
    // The transport lives beside the node and not in it, so copy_node does not carry it over.
    twin.transport = voice.transport;
    for (int i = 700; i < 1400; ++i) {
      const std::vector<double> a = render(voice, k.wide, i);
      const std::vector<double> b = render(twin, k.wide, i);
      ASSERT_EQ(a.size(), b.size());
      // Compares bits, not values: 0.0 and -0.0 count as different, while identical NaN patterns
      // count as equal. The size check before it keeps the read of b in bounds.
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << k.name << " frame " << i;
      voice_transport::advance_frame(voice.transport);
      voice_transport::advance_frame(twin.transport);
    }
  }
}

// Prepares all buffers first and then counts through 4000 samples, the note events and one
// checkpoint copy. render() cannot be used here because it builds vectors of its own.
TEST(SourceNodeStates, KernelsEventsAndCopiesAllocateNothing) {
  for (const Kind& k : kinds()) {
    SingleNode voice = build_kind(k);
    SingleNode twin = build_kind(k, 1);
    std::vector<std::vector<float>> inputs;
    for (int i = 0; i < 64; ++i) inputs.push_back(inputs_at(voice, i));
    std::vector<double> wide_in(voice.row().input_count);
    std::vector<double> wide_out(voice.row().output_count);
    std::vector<float> a(wide_in.size() + 1);
    std::vector<float> b(wide_out.size() + 1);
    test_support::AllocationCounter counter;
    for (int i = 0; i < 4000; ++i) {
      // The 64 prepared frames repeat, so sample 64 reads frame 0 again.
      const std::vector<float>& in = inputs[static_cast<std::size_t>(i) % inputs.size()];
      if (k.wide) {
        for (std::size_t j = 0; j < in.size(); ++j) wide_in[j] = in[j];
        (void)dispatch_node_wide(voice.node(), wide_in, false, WideVoiceFrame{&voice.transport}, false, 48000.0f,
                                 wide_out, a, b, {}, true);
      } else {
        (void)voice.run(in);
      }
      // Starts fall on samples 500, 1500, 2500 and 3500, resets on 900, 1900, 2900 and 3900. The
      // node therefore also renders for 600 samples between a reset and the next start.
      if (i % 1000 == 500) node_events::start_node(voice.node(), voice.row());
      if (i % 1000 == 900) node_events::reset(voice.node(), voice.row(), 3);
    }
    // The copy comes before the count is read, so its allocations would be counted too.
    ASSERT_TRUE(node_state_copy::copy_source_state(twin.node().state, voice.node().state));
    EXPECT_EQ(counter.count(), 0u) << k.name;
  }
}

// Copying between states of different laws must end the process instead of mixing them.
// EXPECT_DEATH runs its statement in a child process, so the states here stay usable afterwards;
// legacy serves as destination twice.
TEST(SourceNodeStates, CopiesCheckTheirLaws) {
  SingleNode v0 = single(NodeKind{NodeType::Oscillator}, with_variant(0));
  SingleNode v1 = single(NodeKind{NodeType::Oscillator}, with_variant(1));
  EXPECT_DEATH((void)node_state_copy::copy_source_state(v0.node().state, v1.node().state),
               "internal error: entered unreachable code: checkpoint oscillator numerics");
  SingleNode legacy = single(NodeKind{NodeType::Lfo});
  SingleNode accurate = single(NodeKind{NodeType::Lfo}, accurate_lfo());
  EXPECT_DEATH((void)node_state_copy::copy_source_state(legacy.node().state, accurate.node().state),
               "internal error: entered unreachable code: checkpoint LFO phase law");
  SingleNode f32 = single(NodeKind{NodeType::FunctionGenerator, 0, 0, 3});
  SingleNode f64 = single(NodeKind{NodeType::FunctionGenerator, 0, 0, 3}, binary64_function(), {},
                          node_test::binary64_patch());
  EXPECT_DEATH((void)node_state_copy::copy_source_state(f32.node().state, f64.node().state),
               "internal error: entered unreachable code: checkpoint function law");
  // Here the node kinds themselves differ, an LFO as destination and an oscillator as source, so
  // the kind check has to fire and not a law check.
  EXPECT_DEATH((void)node_state_copy::copy_source_state(legacy.node().state, v0.node().state),
               "internal error: entered unreachable code: checkpoint node kind");
  // Kinds copied elsewhere are left alone.
  SingleNode noise = single(NodeKind{NodeType::Noise});
  // Two matching Noise states give a plain false, not a death, which lets a caller tell an
  // unhandled kind from a broken invariant.
  SingleNode other = single(NodeKind{NodeType::Noise});
  EXPECT_FALSE(node_state_copy::copy_source_state(noise.node().state, other.node().state));
}

}  // namespace
}  // namespace synth
