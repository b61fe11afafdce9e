/*
 * Checks how an authored patch becomes compiled records and how a voice reads its inputs from
 * them. ProgramBuilder collects nodes, cables, modulations, delays and macros, and build turns
 * them into a CompiledPatch or throws with the rule that was broken. The gather tests pass
 * hand-made ports and cables to voice_inputs and TimingState, which write one value per port into
 * a scratch buffer. ParameterMap and StorageConstruction work from a built patch to find a
 * parameter's location and its starting value. Nodes go by identity while building and by sorted
 * position afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/inputs.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/storage/construction.hpp"
#include "base/invariant.hpp"
#include "synth_test/modular_patches.hpp"

namespace synth {
namespace {

using C = ParameterCode;

TEST(NodeSalt, MixesIdentityAndVoice) {
  struct Case {
    std::uint32_t identity;
    std::uint64_t voice;
    std::uint32_t salt;
  };
  // Identity 0 with voice 0 still gives a nonzero salt, and a new voice changes the salt of the
  // same identity. The first two values are also expected by the voice layout tests, so a change
  // to the mixing has to be made in both places.
  for (const Case& c : {Case{0, 0, 0x9E3779B9u}, Case{0, 1, 0x3C6EF373u}, Case{7, 2, 0x73D4E5C7u}}) {
    EXPECT_EQ(node_salt(c.identity, c.voice), c.salt) << c.identity << "/" << c.voice;
  }
}

// Only the two fields that the port defaults read are set; the rest keep what VoiceFrame starts
// with.
VoiceFrame frame_with(float frequency, float gate) {
  VoiceFrame frame;
  frame.frequency = frequency;
  frame.gate = gate;
  return frame;
}

TEST(VoiceInputs, CabledPortsSumAndSanitise) {
  // A cable gives signal x scale + offset, so cable 0 is 0.25 x 2 + 0.5 = 1. The ports below take
  // runs of this list by first index and count: cables 0 and 1, then 2 and 3, then 4 alone.
  const std::vector<CompiledCable> cables{
      {0, MappingValue::binary32(2.0f), MappingValue::binary32(0.5f), 0, 0},
      {1, MappingValue::binary32(2.0f), MappingValue::binary32(0.5f), 0, 0},
      {2, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 0, 0},
      {3, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 0, 0},
      {0, MappingValue::binary32(2.0f), MappingValue::binary32(0.5f), 0, 0},
  };
  const std::vector<CompiledPort> ports{{0, 2, {}, 0}, {2, 2, {}, 0}, {4, 1, {}, 0}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> signals{0.25f, 1e7f, nan, 1.0f};
  // The fill of -7 is a value no port should produce, so a port that was not written stands out.
  std::vector<float> scratch(3, -7.0f);
  voice_inputs::gather({ports, cables}, signals, frame_with(440.0f, 1.0f), scratch);
  // Cable 1 alone gives about 2e7, and the port is held to 1e6.
  EXPECT_EQ(scratch[0], 1e6f);
  // The NaN cable spoils the whole sum, so the port reads 0 and the other cable's 1.0 is lost with
  // it. Cleaning each cable before adding would give 1.0 here instead.
  EXPECT_EQ(scratch[1], 0.0f);
  EXPECT_EQ(scratch[2], 1.0f);
}

TEST(VoiceInputs, UnconnectedPortsTakeTheirDefaults) {
  const std::vector<CompiledCable> cables{{0, MappingValue::binary32(1.0f), MappingValue::binary32(0.25f), 0, 0}};
  // The first two numbers are the first cable and the cable count, and a count of 0 selects the
  // default. The last port has a cable, so its Zero default is not used: it reads 0.5 x 1 + 0.25 =
  // 0.75.
  const std::vector<CompiledPort> ports{
      {0, 0, {PortDefaultKind::Frequency, 0}, 0}, {0, 0, {PortDefaultKind::Gate, 0}, 0},
      {0, 0, {PortDefaultKind::One, 0}, 0},       {0, 0, {PortDefaultKind::Input, 5}, 0},
      {0, 0, {PortDefaultKind::Zero, 0}, 0},      {0, 1, {PortDefaultKind::Zero, 0}, 0},
  };
  const std::vector<float> signals{0.5f};
  std::vector<float> scratch(6, -7.0f);
  voice_inputs::gather({ports, cables}, signals, frame_with(220.0f, 1.0f), scratch);
  // Port 3 names a later port: without carry slots it reads that port's
  // slot as it stood before this sample.
  EXPECT_EQ(scratch, (std::vector<float>{220.0f, 1.0f, 1.0f, -7.0f, 0.0f, 0.75f}));
}

CompiledPatch timed_program(std::uint8_t kind) {
  CompiledPatch program;
  // The binding lists the kind, the gate history's start at 16, a capacity of 8 samples per
  // history and the total length of 24. With kind 1 a delayed gate can be read; with kind 0 the
  // gate has no history.
  program.transport = TransportBinding{kind, 16, 8, 24};
  return program;
}

TEST(TimingState, DelayedCablesAndGateReadTheHistory) {
  const CompiledPatch program = timed_program(1);
  TimingState timing = TimingState::create({24, 8}, program);
  // The mask is the capacity less one, 8 - 1 = 7. Wrapping with a mask works only when the
  // capacity is a power of two.
  EXPECT_EQ(timing.mask(), 7u);
  EXPECT_EQ(timing.write_index(), 0u);
  ASSERT_EQ(timing.history().size(), 24u);
  // Each cell holds its own index, so a gathered value tells which cell was read.
  for (std::size_t i = 0; i < 24; ++i) timing.history()[i] = static_cast<float>(i);
  // A write index of 1 is smaller than the delays of 2 and 3, which forces both reads to wrap
  // round the end of their history.
  timing.set_write_index(1);

  // Both cables name the same source and the same history base; only the delay differs, and it
  // alone decides between the history and the current signal.
  const std::vector<CompiledCable> cables{
      {0, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 3, 8},
      {0, MappingValue::binary32(1.0f), MappingValue::binary32(0.0f), 0, 8},
  };
  const std::vector<CompiledPort> ports{
      {0, 1, {}, 0},
      {1, 1, {}, 0},
      {0, 0, {PortDefaultKind::Gate, 0}, 2},
      {0, 0, {PortDefaultKind::Gate, 0}, 0},
  };
  const std::vector<float> signals{-3.0f};
  std::vector<float> scratch(4);
  timing.gather_inputs({ports, cables}, *program.transport, signals, frame_with(440.0f, 1.0f), scratch);
  EXPECT_EQ(scratch[0], 8.0f + 6.0f);   // history[base + ((1 - 3) & 7)]
  EXPECT_EQ(scratch[1], -3.0f);         // no delay: the signal itself
  EXPECT_EQ(scratch[2], 16.0f + 7.0f);  // the gate history, 2 samples back
  EXPECT_EQ(scratch[3], 1.0f);          // no gate delay: the frame's gate

  // Kind 0 keeps no gate history, so the port with a gate delay of 2 must stop the process instead
  // of reading cells that belong to something else.
  const CompiledPatch untimed_gate = timed_program(0);
  TimingState other = TimingState::create({24, 8}, untimed_gate);
  EXPECT_DEATH(other.gather_inputs({ports, cables}, *untimed_gate.transport, signals, frame_with(440.0f, 1.0f), scratch),
               "compiler bound gate history");
}

TEST(TimingState, PlanMustMatchTheBindingAndCheckpointCopies) {
  const CompiledPatch program = timed_program(1);
  // The plan's length and capacity must agree with the patch's binding: 16 is not the bound 24,
  // and an empty patch has no binding at all. Both mistakes are thrown at creation, while a bad
  // gate delay during gathering ends the process.
  EXPECT_THROW(TimingState::create({16, 8}, program), base::InvariantFailure);
  EXPECT_THROW(TimingState::create({24, 8}, CompiledPatch{}), base::InvariantFailure);
  TimingState live = TimingState::create({24, 8}, program);
  TimingState twin = TimingState::create({24, 8}, program);
  twin.history()[5] = 2.5f;
  twin.set_write_index(3);
  // The copy must bring over the write index together with the samples, since a delay is counted
  // back from that index. With samples alone, later reads would come from the wrong cells.
  live.copy_from_checkpoint(twin);
  EXPECT_EQ(live.history()[5], 2.5f);
  EXPECT_EQ(live.write_index(), 3u);
}

std::string build_failure_of(const ProgramBuilder& builder) {
  try {
    (void)builder.build();
  } catch (const base::InvariantFailure& failure) {
    // A broken rule is reported as its message and a successful build as the word below, so one
    // string comparison covers both outcomes. Other exception types pass through and fail the
    // test.
    return failure.message();
  }
  return "built";
}

NodeKind kind(NodeType type) { return NodeKind{type}; }

TEST(ProgramBuilder, SortsNodesAndFixesPortsAndControls) {
  ProgramBuilder builder;
  // The nodes are added out of order on purpose. Sorting by identity gives 10, 20 and 30 the
  // positions 0, 1 and 2, and the compiled records use those positions from then on.
  builder.node(30, kind(NodeType::Output)).node(10, kind(NodeType::Constant)).node(20, kind(NodeType::Mixer));
  builder.cable({10, 0}, {20, 1}).cable({20, 0}, {30, 0}).output(30);
  builder.parameter({10, parameter_id(C::Value)}, 0.25);
  const CompiledPatch patch = builder.build();
  ASSERT_EQ(patch.node_count(), 3u);
  EXPECT_EQ(patch.nodes[0].identity, 10u);
  EXPECT_EQ(patch.nodes[1].identity, 20u);
  EXPECT_EQ(patch.nodes[2].identity, 30u);
  EXPECT_EQ(patch.nodes[1].input_count, 4u);
  EXPECT_EQ(patch.nodes[1].ports[1].cable_count, 1u);
  // Output slots are handed out in sorted order: the constant takes slot 0, the mixer slot 1 and
  // the output node slots 2 and 3, which makes four signals in all.
  EXPECT_EQ(patch.nodes[1].cables[0].source_slot, 0u);
  EXPECT_EQ(patch.nodes[2].output_offset, 2u);
  // The right side has no cable and defaults to another input of its node, so a patch wired to the
  // left alone still feeds both sides.
  EXPECT_EQ(patch.nodes[2].ports[1].default_value.kind, PortDefaultKind::Input);
  EXPECT_EQ(patch.nodes[1].parameters.size(), 4u);
  EXPECT_EQ(patch.nodes[0].parameters.get_f64(0), 0.25);
  EXPECT_EQ(patch.signal_count, 4u);
  EXPECT_EQ(patch.evaluation_order, (std::vector<std::uint32_t>{0, 1, 2}));
  // This is the position of the output node, not its identity 30.
  EXPECT_EQ(patch.output_node, 2u);
}

TEST(ProgramBuilder, RefusesBrokenPromises) {
  // Every case starts from a patch that meets the rules and adds one mistake, so the message can
  // only come from that mistake. The builder accepts the bad call and reports it at build.
  const auto base = [] {
    ProgramBuilder b;
    b.node(1, kind(NodeType::Constant)).node(2, kind(NodeType::Output)).output(2);
    return b;
  };
  struct Case {
    ProgramBuilder builder;
    std::string message;
  };
  Case cases[] = {
      {base().modulation({9, 0}, {1, parameter_id(C::Value)}, MappingValue::binary32(1), MappingValue::binary32(0)),
       "modulation target names an existing source"},
      {base().modulation({1, 0}, {1, parameter_id(C::Cutoff)}, MappingValue::binary32(1), MappingValue::binary32(0)),
       "modulation target exists in its node's catalogue"},
      {base().cable({1, 0}, {2, 2}), "cable target is an input of its node"},
      {base().cable({1, 1}, {2, 0}), "cable source is an output of its node"},
      {base().cable({2, 0}, {2, 0}), "every cycle of the patch passes a delay"},
      {base().node(1, kind(NodeType::Noise)), "node identities are unique"},
      {base().parameter({1, parameter_id(C::Gain)}, 1.0), "authored parameter exists in its node's catalogue"},
      {base().output(1), "output node has a left and a right output"},
  };
  for (Case& c : cases) EXPECT_EQ(build_failure_of(c.builder), c.message);
}

TEST(ProgramBuilder, ModulationsOfOneControlShareAnExpression) {
  ProgramBuilder builder;
  builder.node(1, kind(NodeType::Constant)).node(2, kind(NodeType::Vca)).node(3, kind(NodeType::Output)).output(3);
  // Curve is slot 2 and Gain slot 0, and Curve is named first and again last. The plan must still
  // list Gain before Curve and gather both Curve modulations as two terms of one expression.
  builder.modulation({1, 0}, {2, parameter_id(C::Curve)}, MappingValue::binary32(2), MappingValue::binary32(0));
  builder.modulation({1, 0}, {2, parameter_id(C::Gain)}, MappingValue::binary32(1), MappingValue::binary32(0));
  builder.modulation({1, 0}, {2, parameter_id(C::Curve)}, MappingValue::binary32(3), MappingValue::binary32(1));
  const CompiledPatch patch = builder.build();
  const ModulationPlan& plan = patch.nodes[1].modulation;
  ASSERT_EQ(plan.direct.size(), 2u);
  EXPECT_EQ(plan.direct[0].control_index, 0u);
  EXPECT_EQ(plan.direct[1].control_index, 2u);
  EXPECT_EQ(plan.terms_of(plan.expressions[plan.direct[1].expression_index]).size(), 2u);
  // One base is counted for each modulated control, not for each modulation: three modulations,
  // two bases.
  EXPECT_EQ(patch.nodes[1].modulation_bases, 2u);
  EXPECT_EQ(patch.nodes[0].modulation.target_count(), 0u);
}

TEST(ProgramBuilder, DelayedCablesGetAHistory) {
  ProgramBuilder builder;
  builder.node(1, kind(NodeType::Noise)).node(2, kind(NodeType::Output)).node(3, kind(NodeType::Envelope)).output(2);
  // The longest delay is 5 and each history holds 8 samples. The two delayed cables get the
  // histories at 0 and 8 and the gate the one at 16, so the total is 3 x 8 = 24.
  builder.cable({1, 0}, {2, 0}, MappingValue::binary32(1), MappingValue::binary32(0), 3);
  builder.cable({2, 0}, {2, 1}, MappingValue::binary32(1), MappingValue::binary32(0), 5);
  builder.delayed_gate({3, 0}, 2);
  const CompiledPatch patch = builder.build();
  ASSERT_TRUE(patch.transport);
  EXPECT_EQ(patch.transport->kind, 1);
  EXPECT_EQ(patch.transport->capacity, 8u);
  EXPECT_EQ(patch.transport->gate_slot, 16u);
  EXPECT_EQ(patch.transport->history_length, 24u);
  EXPECT_EQ(patch.nodes[1].cables[0].history_base, 0u);
  EXPECT_EQ(patch.nodes[1].cables[1].history_base, 8u);
  EXPECT_EQ(patch.nodes[2].ports[0].gate_delay, 2u);
}

TEST(ParameterMap, LooksUpNodesAndSlots) {
  ProgramBuilder builder;
  // The gaps between identities matter: a lookup that used an identity as a position, or took the
  // nearest node, would fail the cases below.
  for (NodeId id : {5u, 9u, 12u, 40u, 41u}) builder.node(id, kind(NodeType::Mixer));
  builder.node(50, NodeKind{NodeType::Unison, 0, 0, 4}).node(60, kind(NodeType::Output)).output(60);
  const CompiledPatch patch = builder.build();
  const ParameterMap map(patch);
  struct Case {
    ParameterKey key;
    std::optional<ParameterLocation> found;
  };
  // The misses cover an identity between two nodes (13), one below the first (0), one above the
  // last (99), and nodes that exist but lack the parameter. Unison has four voices here, so ratio
  // index 3 is slot 11 + 3 x 6 = 29 and index 4 has none.
  const Case cases[] = {
      {{5, parameter_id(C::Gain1)}, ParameterLocation{0, 0}},
      {{41, parameter_id(C::Gain4)}, ParameterLocation{4, 3}},
      {{12, parameter_id(C::Gain3)}, ParameterLocation{2, 2}},
      {{50, parameter_id(C::UnisonRatio, 3)}, ParameterLocation{5, 29}},
      {{50, parameter_id(C::UnisonRatio, 4)}, std::nullopt},
      {{60, parameter_id(C::Pan)}, ParameterLocation{6, 1}},
      {{13, parameter_id(C::Gain1)}, std::nullopt},
      {{0, parameter_id(C::Gain1)}, std::nullopt},
      {{99, parameter_id(C::Gain1)}, std::nullopt},
      {{9, parameter_id(C::Cutoff)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(map.lookup(c.key), c.found) << c.key.node;
  EXPECT_EQ(ParameterMap(std::span<const CompiledNode>{}).lookup({5, parameter_id(C::Gain1)}), std::nullopt);
}

TEST(StorageConstruction, ResolvesAuthoredValuesAndMacros) {
  const PatchPrecision wide = synth_test::patch_precision(true);
  // The same patch is resolved with the default precision and with wide values, because rounding
  // of the authored value differs between them.
  for (const PatchPrecision& precision : {PatchPrecision{}, wide}) {
    ProgramBuilder builder(precision);
    builder.node(1, kind(NodeType::Filter)).node(2, kind(NodeType::Vca)).node(3, kind(NodeType::Output)).output(3);
    builder.parameter({1, parameter_id(C::Cutoff)}, 30000.0);
    builder.parameter({2, parameter_id(C::Gain)}, std::numeric_limits<double>::quiet_NaN());
    builder.parameter({2, parameter_id(C::Bias)}, 0.1);
    // The macro adds its value times the route's depth: 0.5 x 0.5 = 0.25 on Bias. On Curve it adds
    // 0.5 x 40 = 20, well over the row's maximum of 8.
    builder.macro(3, MappingValue::binary64(0.5)).macro_route(3, {2, parameter_id(C::Bias)}, MappingValue::binary64(0.5));
    builder.macro_route(3, {2, parameter_id(C::Curve)}, MappingValue::binary64(40.0));
    const CompiledPatch patch = builder.build();
    const StorageConstruction construction(patch, 32000.0f);
    EXPECT_EQ(construction.control_value(0, 0), 14400.0f);  // held to 0.45 x rate
    EXPECT_EQ(construction.control_value(1, 0), 1.0f);      // non-finite takes the default
    // With binary32 targets 0.1 is rounded to a float before the sum is formed in double; with
    // binary64 targets it keeps its full precision until the final conversion. Adding in float
    // throughout could round differently.
    EXPECT_EQ(construction.control_value(1, 1), precision.targets == ValuePrecision::Binary64
                                                    ? static_cast<float>(0.1 + 0.25)
                                                    : static_cast<float>(static_cast<double>(0.1f) + 0.25));
    EXPECT_EQ(construction.control_value(1, 2), 8.0f);      // the macro sum is held to the range
    // A Vca has three rows, so index 3 is the first one past its end.
    EXPECT_DEATH((void)construction.control_value(1, 3), "construction control within its catalogue");
  }
}

}  // namespace
}  // namespace synth
