/*
 * Checks how storage for a modular voice is planned: which kernel and signal law a node gets, how
 * many bytes and allocations its controls, smoothers and modulation need, and which shapes are
 * refused. Most node tests go through plan_of, which builds a two-node patch and plans its first
 * node; the kernel, law and size tests fill a CompiledNode or NodeStorageShape by hand instead.
 * VoiceStoragePlan then combines the node plans with the signal buffers, and one test runs the
 * planned program node by node to show that slots and scratch fit together. The last tests cover
 * copying authored parameters under a plan, which must agree with its source in precision and
 * count.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "modular/program_helpers.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/inputs.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "test_support/alloc_counter.hpp"
#include "synth/modular/storage/construction.hpp"
#include "synth/modular/storage/voice.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// A one-node program (with an output node so it builds) and the node's plan.
struct Single {
  CompiledPatch program;
  // Holds either the plan or the reason for refusal, so a test has to check it before reading the
  // value or the error.
  std::expected<NodePlan, NodeStorageError> plan;
};

// Plans the node under test at index 0, since it is added first; the output node with id 2 takes
// index 1. The defaults stand for a binary32 patch at 48 kHz with no assets bound.
Single plan_of(NodeKind kind, PatchPrecision precision = {}, NodeLaws laws = {}, double rate = 48000.0,
               AssetCounts assets = {}) {
  ProgramBuilder builder(precision);
  builder.node(1, kind, laws).node(2, NodeKind{NodeType::Output}).output(2);
  // The plan needs some value until the program exists, so it starts as an error and is replaced
  // two lines below.
  Single s{builder.build(), std::unexpected(NodeStorageError::InvalidShape)};
  // The asset counts have to be in the program before compile_node_plan runs, because that call
  // gets them only through the program.
  s.program.assets = assets;
  s.plan = compile_node_plan(s.program, 0, rate);
  return s;
}

using modular_test::binary64;

// Each case breaks one limit, so that a refusal can be traced to it. The kinds that need a count
// are tried at 0 or just past the top, such as 65 for Additive and 17 for Unison, and the asset
// kinds are tried with nothing bound.
TEST(NodePlan, RefusedShapes) {
  NodeKind comb{NodeType::CombResonator};
  comb.minimum_frequency_hz = 19;
  // Two combs separate the frequency limit from the rate limit: 19 Hz is refused at an ordinary
  // 48000 Hz, while 20 Hz is refused only because its case runs at 7999 Hz.
  NodeKind comb20 = comb;
  comb20.minimum_frequency_hz = 20;
  const struct Case {
    NodeKind kind;
    double rate;
  } cases[] = {
      {NodeKind{NodeType::Additive, 0, 0, 0}, 48000.0},
      {NodeKind{NodeType::Additive, 0, 0, 65}, 48000.0},
      {comb, 48000.0},
      {comb20, 7999.0},
      {NodeKind{NodeType::Unison, 0, 0, 17}, 48000.0},
      {NodeKind{NodeType::FunctionGenerator, 0, 0, 0}, 48000.0},
      {NodeKind{NodeType::Wavetable}, 48000.0},
      {NodeKind{NodeType::SamplePlayer}, 48000.0},
      {NodeKind{NodeType::Granular, 0, 0, 8}, 48000.0},
  };
  for (const Case& c : cases) {
    const Single s = plan_of(c.kind, {}, {}, c.rate);
    // This has to stop the test on failure, because reading error() from an expected that holds a
    // value is undefined.
    ASSERT_FALSE(s.plan) << static_cast<int>(c.kind.type);
    EXPECT_EQ(s.plan.error(), NodeStorageError::InvalidShape);
  }
  EXPECT_EQ(dsp::debug_text(NodeStorageError::InvalidShape), "InvalidShape");
  EXPECT_EQ(dsp::debug_text(NodeStorageError::CapacityOverflow), "CapacityOverflow");
}

// Kinds whose states come with their own nodes are refused until then.
TEST(NodePlan, KindsWithoutStatesAreRefused) {
  // RefusedShapes expects Wavetable, SamplePlayer and Granular to be refused with no assets bound,
  // so one of each is supplied here to keep that from hiding the answer about the kernel.
  const AssetCounts bound{1, 1, 1};
  // Walking the enum by number brings a newly added node type into the test without an edit,
  // provided the values stay contiguous from zero.
  for (int type = 0; type < kNodeTypeCount; ++type) {
    NodeKind kind{static_cast<NodeType>(type)};
    // A count of 1 and a minimum of 20 Hz keep clear of the limits in RefusedShapes, where a count
    // of 0 or a comb at 19 Hz is refused, so the kernel decides the outcome.
    kind.count = 1;
    kind.minimum_frequency_hz = 20;
    const Single s = plan_of(kind, {}, {}, 48000.0, bound);
    const NodeKernel kernel = node_kernel(s.program.nodes[0]);
    // The list has to grow with compile_node_plan: a kernel that gains a state but is not named
    // here fails the test. WideValue, NativeLadder, NativeStateVariable and NativeFm are not
    // named, so a type that landed on one of them would be expected to be refused.
    const bool built = kernel == NodeKernel::Noise || kernel == NodeKernel::SampleHold ||
                       kernel == NodeKernel::UnitDelay || kernel == NodeKernel::Envelope ||
                       kernel == NodeKernel::Contour || kernel == NodeKernel::Utility ||
                       kernel == NodeKernel::FmSource || kernel == NodeKernel::Wavetable ||
                       kernel == NodeKernel::Partials || kernel == NodeKernel::SpectralMorph ||
                       kernel == NodeKernel::Oscillator || kernel == NodeKernel::Lfo ||
                       kernel == NodeKernel::StepSequencer || kernel == NodeKernel::MusicalClock ||
                       kernel == NodeKernel::Unison || kernel == NodeKernel::SyncOscillator ||
                       kernel == NodeKernel::MultiWave || kernel == NodeKernel::ColoredNoise ||
                       kernel == NodeKernel::FunctionGenerator || kernel == NodeKernel::NativeFunction ||
                       kernel == NodeKernel::Wavefolder || kernel == NodeKernel::Slew ||
                       kernel == NodeKernel::Filter || kernel == NodeKernel::StateVariable ||
                       kernel == NodeKernel::Ladder || kernel == NodeKernel::FilterBank ||
                       kernel == NodeKernel::Comb ||
                       kernel == NodeKernel::SampleHoldBank || kernel == NodeKernel::SequentialSwitch ||
                       kernel == NodeKernel::TriggerDelay || kernel == NodeKernel::ControlSequencer ||
                       kernel == NodeKernel::SamplePlayer || kernel == NodeKernel::Granular;
    // Comparing for equality catches both directions, a listed kernel that is refused and an
    // unlisted one that is accepted.
    EXPECT_EQ(s.plan.has_value(), built) << type;
    if (!built) {
      EXPECT_EQ(s.plan.error(), NodeStorageError::InvalidShape) << type;
    }
  }
}

// The kernel depends on the type, the laws and the signal width together. A wide LadderFilter is
// Ladder under default laws and NativeLadder once filter_numerics is Binary64, while SampleHold
// needs no law at all: width alone moves it from SampleHold to WideValue.
TEST(NodePlan, KernelSelection) {
  NodeLaws binary64_filter;
  binary64_filter.filter_numerics = NumericPrecision::Binary64;
  NodeLaws binary64_fm;
  binary64_fm.fm_numerics = NumericPrecision::Binary64;
  NodeLaws binary64_function;
  binary64_function.function_numerics = NumericPrecision::Binary64;
  const struct Case {
    NodeType type;
    NodeLaws laws;
    bool wide;
    NodeKernel kernel;
  } cases[] = {
      {NodeType::LadderFilter, binary64_filter, true, NodeKernel::NativeLadder},
      {NodeType::LadderFilter, {}, true, NodeKernel::Ladder},
      {NodeType::StateVariableFilter, binary64_filter, true, NodeKernel::NativeStateVariable},
      {NodeType::FmOperator, binary64_fm, true, NodeKernel::NativeFm},
      {NodeType::FmOperator, {}, false, NodeKernel::FmSource},
      {NodeType::FunctionGenerator, binary64_function, true, NodeKernel::NativeFunction},
      {NodeType::SampleHold, {}, true, NodeKernel::WideValue},
      {NodeType::SampleHold, {}, false, NodeKernel::SampleHold},
      {NodeType::UnitDelay, {}, true, NodeKernel::WideValue},
      {NodeType::SequentialSwitch, {}, true, NodeKernel::WideValue},
      {NodeType::SampleHoldBank, {}, true, NodeKernel::WideValue},
      {NodeType::PhysicalNoise, {}, false, NodeKernel::ColoredNoise},
      {NodeType::Mixer, {}, false, NodeKernel::Utility},
      {NodeType::Unison, {}, false, NodeKernel::Unison},
  };
  for (const Case& c : cases) {
    // The node is filled in by hand rather than built, so that width and laws can be set
    // independently of any patch precision.
    CompiledNode node;
    node.kind = NodeKind{c.type};
    node.laws = c.laws;
    node.wide_signals = c.wide;
    EXPECT_EQ(node_kernel(node), c.kernel) << static_cast<int>(c.type);
  }
  // Mixer and Constant share the Utility kernel, so code that handles a plan has to look at its
  // utility field to tell them apart; the kernel is not enough.
  const Single mixer = plan_of(NodeKind{NodeType::Mixer});
  const Single constant = plan_of(NodeKind{NodeType::Constant});
  ASSERT_TRUE(mixer.plan && constant.plan);
  EXPECT_EQ(mixer.plan->kernel, NodeKernel::Utility);
  EXPECT_EQ(constant.plan->kernel, NodeKernel::Utility);
  EXPECT_EQ(mixer.plan->utility, UtilityKind::Mixer);
  EXPECT_EQ(constant.plan->utility, UtilityKind::Constant);
  EXPECT_EQ(mixer.plan->signal_law, constant.plan->signal_law);
}

// Width is necessary for a native law but not sufficient: a wide Mixer, Vca or Slew is native, a
// narrow Mixer is not, and neither is a wide Noise, Wavefolder or FmOperator. For an oscillator
// the variant decides as well, with 2 and 3 native when wide and 1 not.
TEST(NodePlan, SignalLaw) {
  const struct Case {
    NodeType type;
    std::uint8_t oscillator_variant;
    bool wide;
    bool native;
    std::uint8_t marker;
  } cases[] = {
      {NodeType::Mixer, 0, true, true, 2},       {NodeType::Mixer, 0, false, false, 2},
      {NodeType::Vca, 0, true, true, 2},         {NodeType::Slew, 0, true, true, 2},
      {NodeType::Oscillator, 3, true, true, 1},  {NodeType::Oscillator, 2, true, true, 0},
      {NodeType::Oscillator, 1, true, false, 0}, {NodeType::Oscillator, 3, false, false, 1},
      {NodeType::Wavefolder, 0, true, false, 2}, {NodeType::Noise, 0, true, false, 2},
      {NodeType::FmOperator, 0, true, false, 2},
  };
  for (const Case& c : cases) {
    CompiledNode node;
    node.kind = NodeKind{c.type};
    node.laws.oscillator_variant = c.oscillator_variant;
    node.wide_signals = c.wide;
    const NodeSignalLaw law = node_signal_law(node);
    EXPECT_EQ(law.marked_wide, c.wide);
    EXPECT_EQ(law.native, c.native) << static_cast<int>(c.type);
    EXPECT_EQ(law.native_again, c.native);
    EXPECT_EQ(law.native_precision, c.native ? 1 : 0);
    // The marker ignores width. Variant 3 gives 1 both wide and narrow, variants 1 and 2 give 0,
    // and the kinds here that are not oscillators give 2.
    EXPECT_EQ(law.oscillator_marker, c.marker);
    EXPECT_EQ(law.signal_precision, c.wide ? ValuePrecision::Binary64 : ValuePrecision::Binary32);
  }
}

TEST(NodePlan, StorageInThePatchPrecision) {
  // A Vca has three controls, which makes the sizes easy to follow: 3 x 4 = 12 bytes of binary32
  // values and 3 x 12 = 36 bytes of smoother records, each in one allocation.
  const Single narrow = plan_of(NodeKind{NodeType::Vca});
  ASSERT_TRUE(narrow.plan);
  EXPECT_EQ(narrow.plan->control_count, 3u);
  EXPECT_EQ(narrow.plan->storage.controls, (dsp::StorageSize{12, 1}));
  EXPECT_EQ(narrow.plan->storage.smoothers, (dsp::StorageSize{36, 1}));
  EXPECT_EQ(narrow.plan->storage.state, (dsp::StorageSize{}));

  // Binary64 parameters add an 8-byte value beside each 4-byte one, in an allocation of its own: 3
  // x (4 + 8) = 36 bytes in two. The smoother records double to 24 bytes, giving 72.
  const Single wide = plan_of(NodeKind{NodeType::Vca}, binary64());
  ASSERT_TRUE(wide.plan);
  EXPECT_EQ(debug_text(wide.plan->control_precision), "Binary64");
  EXPECT_EQ(wide.plan->storage.controls, (dsp::StorageSize{36, 2}));
  EXPECT_EQ(wide.plan->storage.smoothers, (dsp::StorageSize{72, 1}));

  // Precise control changes only the smoother layout on top of binary64 parameters; its records
  // take 32 bytes, so 3 x 32 = 96.
  PatchPrecision precise = binary64();
  precise.control = ControlPrecision::Precise;
  const Single scaled = plan_of(NodeKind{NodeType::Vca}, precise);
  ASSERT_TRUE(scaled.plan);
  EXPECT_EQ(scaled.plan->smoothers, SmootherLayout::ScaledDoubleDouble);
  EXPECT_EQ(scaled.plan->storage.smoothers, (dsp::StorageSize{96, 1}));

  // A node without controls must count no allocations either, not empty ones.
  const Single none = plan_of(NodeKind{NodeType::SampleHold});
  ASSERT_TRUE(none.plan);
  EXPECT_EQ(none.plan->storage.total, (dsp::StorageSize{}));
}

// A node's controls are sized as lanes: per control one binary32 value
// (and one binary64 value under binary64 parameters) and one smoother
// record of its layout, and a pending word per 64 controls past the first.
TEST(NodePlan, ControlsAndSmoothersAreTheControlLanes) {
  struct Case {
    ValuePrecision parameters;
    SmootherLayout smoothers;
    std::uint64_t value_bytes, record_bytes, value_allocations;
  };
  const Case cases[] = {
      {ValuePrecision::Binary32, SmootherLayout::Binary32, 4, 12, 1},
      {ValuePrecision::Binary64, SmootherLayout::Binary64, 12, 24, 2},
      {ValuePrecision::Binary64, SmootherLayout::ScaledDoubleDouble, 12, 32, 2},
  };
  for (const Case& c : cases) {
    // The counts sit around the 64-bit word limit: 64 is the last that needs no extra pending
    // word, 65 the first that does, and 130 needs two.
    for (const std::uint64_t n : {std::uint64_t{3}, std::uint64_t{64}, std::uint64_t{65}, std::uint64_t{130}}) {
      NodeStorageShape shape;
      shape.controls = n;
      shape.parameters = c.parameters;
      shape.smoothers = c.smoothers;
      const auto lanes = control_lanes(shape);
      const auto sized = node_storage_size(shape);
      ASSERT_TRUE(lanes && sized) << n;
      // The first 64 controls need no word here, so 65 gives 64 / 64 = 1 and 130 gives 129 / 64 =
      // 2. However many there are, the words share one further allocation: 130 binary32 smoothers
      // take 130 x 12 + 2 x 8 = 1576 bytes in two.
      const std::uint64_t words = n > 64 ? (n - 1) / 64 : 0;
      EXPECT_EQ(sized->controls, (dsp::StorageSize{n * c.value_bytes, c.value_allocations})) << n;
      EXPECT_EQ(sized->smoothers, (dsp::StorageSize{n * c.record_bytes + words * 8, words != 0 ? 2u : 1u})) << n;
      // Sizing by lanes and sizing by shape are separate routes that must agree, or a block laid
      // out by one would not fit the size planned by the other.
      EXPECT_EQ(LaneLayout::storage(*lanes), sized->total) << n;
    }
  }
  // Compensated smoothers need binary64 parameters.
  NodeStorageShape mixed;
  mixed.controls = 3;
  mixed.smoothers = SmootherLayout::ScaledDoubleDouble;
  EXPECT_EQ(node_storage_size(mixed).error(), NodeStorageError::InvalidShape);
}

// Sizes are 64-bit and must be refused instead of wrapping. At 2^62 controls the 4-byte values
// alone need 2^64 bytes, which would wrap to zero and look like a tiny node.
TEST(NodePlan, OverflowingSizes) {
  NodeStorageShape huge;
  huge.controls = std::uint64_t{1} << 62;
  EXPECT_EQ(node_storage_size(huge).error(), NodeStorageError::CapacityOverflow);
  NodeStorageShape state;
  // Here the state size fits by itself, at the largest 64-bit value, and it is the addition of one
  // control that overflows, so the sums need checking as well as the products.
  state.state = {~std::uint64_t{0}, 1};
  state.controls = 1;
  EXPECT_EQ(node_storage_size(state).error(), NodeStorageError::CapacityOverflow);
  NodeStorageShape modulated;
  modulated.modulation_targets = std::uint64_t{1} << 61;
  EXPECT_EQ(node_storage_size(modulated).error(), NodeStorageError::CapacityOverflow);

  // With two controls the total is 2 x 4 = 8 bytes of values, 2 x 12 = 24 of smoother records and
  // 52 of modulation, 84 in all, in 1 + 1 + 3 = 5 allocations.
  NodeStorageShape overlay;
  overlay.controls = 2;
  overlay.modulation_targets = 3;
  overlay.modulation_expressions = 1;
  overlay.double_double = true;
  const auto sized = node_storage_size(overlay);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->modulation, (dsp::StorageSize{12 + 24 + 16, 3}));
  EXPECT_EQ(sized->total, (dsp::StorageSize{8 + 24 + 52, 5}));
}

// constant -> mixer -> output: the plan sums the nodes, and running the
// evaluation order by hand gives the mix.
TEST(VoiceStoragePlan, PlansAndRunsASmallProgram) {
  ProgramBuilder builder;
  builder.node(7, NodeKind{NodeType::Constant}).node(8, NodeKind{NodeType::Mixer}).node(9, NodeKind{NodeType::Output});
  builder.parameter({7, parameter_id(C::Value)}, 0.5).parameter({8, parameter_id(C::Gain2)}, 0.5);
  builder.parameter({9, parameter_id(C::Gain)}, 2.0);
  // The second cable maps the constant to 0.5 x 1 + 0.25 = 0.75, so the two mixer inputs differ
  // and a swapped or unmapped input would change the result.
  builder.cable({7, 0}, {8, 1}).cable({7, 0}, {8, 2}, MappingValue::binary32(1.0f), MappingValue::binary32(0.25f));
  builder.cable({8, 0}, {9, 0}).output(9);
  // The modulation is there for the plan's sake. The hand-run below starts from the constructed
  // control values and applies no modulation, so Gain1 does not affect the mix.
  builder.modulation({7, 0}, {8, parameter_id(C::Gain1)}, MappingValue::binary32(1), MappingValue::binary32(0));
  const CompiledPatch program = builder.build();

  const auto plan = VoiceStoragePlan::build(program, 48000.0);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->node_count(), 3u);
  dsp::StorageSize sum{};
  for (const NodePlan& node : plan->nodes) sum = *sum.checked_add(node.storage.total);
  EXPECT_EQ(plan->nodes_total, sum);
  // The controls, smoother records, pending heads and utility states of
  // the constant (1 control), the mixer (4) and the output (2) share one
  // block of 8-byte runs: 8 + 16 + 16 + 24, 16 + 48 + 16 + 24 and
  // 8 + 24 + 16 + 24 bytes, where the nodes count 112 bytes in six
  // allocations for the arrays (the rest lives in the records).
  EXPECT_EQ(plan->node_block, (dsp::StorageSize{240, 1}));
  // The 112 bytes are the seven controls (1 + 4 + 2) at 4 bytes of value and 12 of smoother
  // record, and the six allocations are two per node. They are taken out of the sum because the
  // shared block replaces them.
  EXPECT_EQ(plan->total, (dsp::StorageSize{sum.bytes - 112 + 240 + plan->buffers.bytes,
                                           sum.allocations - 6 + 1 + plan->buffers.allocations}));
  EXPECT_EQ(plan->buffers, (dsp::StorageSize{4 * 4 + 4 * 4, 2}));
  // Slots follow node order: the constant writes 0, the mixer 1, and the output its left and right
  // channels at 2 and 3.
  EXPECT_EQ(plan->output.left_slot, 2u);
  EXPECT_EQ(plan->output.right_slot, 3u);
  EXPECT_FALSE(plan->timed);
  EXPECT_FALSE(plan->wide);
  // Layouts are indexed by node position, not by id. Only the mixer, at index 1, is a modulation
  // target, so the constant has none.
  EXPECT_FALSE(plan->modulation[0]);
  ASSERT_TRUE(plan->modulation[1]);
  EXPECT_EQ(*plan->modulation[1], (ModulationLayout{1, false, false, 0}));

  const StorageConstruction construction(program, 48000.0f);
  std::vector<NodeRuntime> nodes;
  // The runtimes are pushed in program order because the loop below uses one index for both
  // program.nodes and nodes.
  for (std::size_t i = 0; i < program.node_count(); ++i) {
    std::vector<float> controls;
    for (std::size_t c = 0; c < plan->nodes[i].control_count; ++c) controls.push_back(construction.control_value(i, c));
    const UtilityState state = utility_node::construct(program.nodes[i].kind.type, MathOperation::Add, controls);
    nodes.push_back(NodeRuntime{{}, controls, {}, false, NodeState::utility(state), {}, std::nullopt});
  }
  std::vector<float> signals(plan->signal_storage, 0.0f);
  std::vector<float> scratch(plan->input_scratch, 0.0f);
  const VoiceFrame frame{};
  // A node reads signal slots that earlier nodes have written, so the order has to be the
  // program's evaluation order; a reader run too early would see the initial zeros.
  for (const std::uint32_t i : program.evaluation_order) {
    const CompiledNode& row = program.nodes[i];
    // The scratch is shared by the nodes and overwritten on each turn, so the dispatch has to
    // follow at once. Its size serves the whole program, which is why only the first input_count
    // values are passed on.
    voice_inputs::gather(row.input_ports(), signals, frame, scratch);
    const auto status = dispatch_node_f32(nodes[i], std::span<const float>(scratch).first(row.input_count), false,
                                          frame, false, 48000.0f,
                                          std::span<float>(signals).subspan(row.output_offset, row.output_count), {});
    ASSERT_TRUE(status);
  }
  // mixer: 0.5 x gain 0.5 + (0.5 + 0.25) x gain 1 = 1; output: gain 2, centred.
  EXPECT_EQ(signals[1], 1.0f);
  EXPECT_EQ(signals[2], 2.0f);
  EXPECT_EQ(signals[3], 2.0f);
}

// One refused node refuses the whole patch, and its error comes through unchanged.
TEST(VoiceStoragePlan, RefusesAPatchWithARefusedNode) {
  ProgramBuilder builder;
  builder.node(1, NodeKind{NodeType::Additive, 0, 0, 65}).node(2, NodeKind{NodeType::Output}).output(2);
  const auto plan = VoiceStoragePlan::build(builder.build(), 48000.0);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), NodeStorageError::InvalidShape);
}

TEST(VoiceStoragePlan, TimedAndWideBuffers) {
  ProgramBuilder builder(binary64());
  builder.node(1, NodeKind{NodeType::Noise}).node(2, NodeKind{NodeType::Output}).output(2);
  // The final argument, 3, makes the cable timed, and the binary64 patch makes it wide, so both
  // optional buffer groups appear together.
  builder.cable({1, 0}, {2, 0}, MappingValue::binary64(1.0), MappingValue::binary64(0.0), 3);
  const auto plan = VoiceStoragePlan::build(builder.build(), 96000.0);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->timing);
  EXPECT_EQ(plan->timing->capacity, 4u);
  EXPECT_EQ(plan->timing->history_length, 4u);
  ASSERT_TRUE(plan->wide);
  // Noise has one signal slot and the output two, which gives the factor 3 in both the 4-byte and
  // the 8-byte signal terms below.
  EXPECT_EQ(plan->wide->signal_count, 3u);
  // The binary64 graph keeps its own binary64 history beside the binary32 one.
  EXPECT_EQ(plan->buffers, (dsp::StorageSize{3 * 4 + 2 * 4 + 4 * 4 + 3 * 8 + 2 * 8 + 2 * 4 + 2 * 4 + 4 * 8, 8}));
}

TEST(ParameterStorage, CopyPlannedChecksPrecisionAndCount) {
  NodePlan plan;
  plan.authored_precision = ValuePrecision::Binary64;
  plan.control_count = 2;
  const std::vector<double> authored{0.1, -2.5};
  const ParameterValues copy = parameter_storage::copy_planned(plan, ParameterValues::binary64(authored));
  EXPECT_EQ(copy.precision(), ValuePrecision::Binary64);
  ASSERT_EQ(copy.size(), 2u);
  // An exact match shows that the value never passed through binary32, where 0.1 would come back
  // as about 0.1000000015.
  EXPECT_EQ(copy.get_f64(0), 0.1);
  EXPECT_EQ(copy.get_f64(1), -2.5);

  // Returns the failure text, or "copied" when nothing was thrown, so a missing check shows up as
  // a plain string mismatch.
  const auto refusal = [&](const ParameterValues& source) {
    try {
      (void)parameter_storage::copy_planned(plan, source);
    } catch (const base::InvariantFailure& failure) {
      return failure.message();
    }
    return std::string("copied");
  };
  const std::vector<float> narrow{0.1f, -2.5f};
  // The count is right here and only the precision differs; the next check reverses that.
  EXPECT_EQ(refusal(ParameterValues::binary32(narrow)), "authored parameter domain must match planned layout");
  EXPECT_EQ(refusal(ParameterValues::binary64(std::span(authored).first(1))),
            "authored parameter layout must match its source");
}

TEST(ParameterStorage, CopyPlannedIntoAScratchWidensAndAllocatesNothing) {
  NodePlan plan;
  plan.control_count = 2;
  const std::vector<float> narrow{0.1f, -2.5f};
  const ParameterValues source = ParameterValues::binary32(narrow);
  // The third element is a guard: only two are handed over, and the 9.0 must survive.
  std::vector<double> scratch(3, 9.0);
  // Counting starts after the vectors exist, so only the copy itself is measured.
  test_support::AllocationCounter counter;
  parameter_storage::copy_planned(plan, source, std::span(scratch).first(2));
  EXPECT_EQ(counter.count(), 0u);
  // The first value is the widened 0.1f, not the double 0.1, since widening cannot restore digits
  // that binary32 dropped; -2.5 is exact in both.
  EXPECT_EQ(scratch, (std::vector<double>{static_cast<double>(0.1f), -2.5, 9.0}));

  const auto refusal = [&](const NodePlan& p, std::span<double> target) {
    try {
      parameter_storage::copy_planned(p, source, target);
    } catch (const base::InvariantFailure& failure) {
      return failure.message();
    }
    return std::string("copied");
  };
  // Each variant departs from the working plan in a single respect, so that the message can be
  // tied to it.
  NodePlan wide = plan;
  wide.authored_precision = ValuePrecision::Binary64;
  NodePlan longer = plan;
  longer.control_count = 3;
  EXPECT_EQ(refusal(wide, std::span(scratch).first(2)), "authored parameter domain must match planned layout");
  EXPECT_EQ(refusal(longer, std::span(scratch)), "authored parameter layout must match its source");
  // The target has to match the count exactly: three elements for two controls are refused even
  // though the values would fit.
  EXPECT_EQ(refusal(plan, std::span(scratch)), "authored parameter layout must match its source");
}

}  // namespace
}  // namespace synth
