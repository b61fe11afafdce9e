/*
 * Checks the step that turns an authored patch into the compiled form that voices play. Small
 * graphs are put together with a builder, compiled, and then inspected field by field: node order,
 * evaluation order, port defaults, tuning tables, macros, assets, modulation plans and work
 * counts. Refused patches are compared by their full message, so the wording and the numbers in it
 * are part of what is tested. The later tests carry a compiled patch on into storage planning, a
 * playing instrument and the factory. The functions at the end hand compiled patches to other
 * tests.
 */
#include "synth/modular/compile/compile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "compiled_fixtures.hpp"
#include "modular/program_helpers.hpp"
#include "synth/factory/factory.hpp"
#include "synth/instruments/contract/graph_work.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/patch/schema.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/provision/recipe.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using P = PrecisionLaw;

// oscillator (1) -> output (2) left.
PatchBuilder simple() {
  // Returned unbuilt so that a test can add to it or spoil it. Ids 1 and 2 are taken, its cable is
  // cable 0, and the output's right input is left unpatched.
  PatchBuilder b;
  b.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).output(2);
  return b;
}

std::shared_ptr<const CompiledPatch> compiled(const ModularPatch& patch) {
  // The error text is read only when the expectation fails. The caller then gets null, so a test
  // has to assert on the result before using it.
  auto program = CompiledPatch::compile(patch);
  EXPECT_TRUE(program) << display_text(program.error());
  return program ? *program : nullptr;
}

// For patches that should not compile. If one does, the word returned matches no expected message
// and the comparison shows it.
std::string refusal(const ModularPatch& patch) {
  const auto program = CompiledPatch::compile(patch);
  return program ? std::string("compiled") : display_text(program.error());
}

using modular_test::index_of;

// The patch has a schema fault and a repeated node id. The expected text is taken from
// validate_patch_schema, which must refuse this patch, so the compiler has to pass that error on
// without rewording it.
TEST(PatchCompile, SchemaRefusalComesFirstAndUnchanged) {
  PatchBuilder b = simple();
  b.patch().schema_version = 38;
  b.patch().signal_precision = P::Binary64;
  // The node table is broken too, but the schema is checked first.
  b.node(1, node_kind::plain(NodeType::Mixer));
  const ModularPatch patch = b.build();
  EXPECT_EQ(refusal(patch), display_text(validate_patch_schema(patch).error()));
}

// One fault to add to the simple patch, with the message expected after the common prefix.
struct Refused {
  const char* name;
  std::function<void(PatchBuilder&)> edit;
  const char* message;
};

// The numbers in the messages count from 0 for cables, inputs, frames and samples. The first added
// cable is therefore cable 1, after the one in the simple patch, and an additive node with 5
// inputs ends at input 4.
TEST(PatchCompile, RefusesGraphsNoVoiceCanPlay) {
  const Refused cases[] = {
      {"repeated node id", [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::Mixer)); },
       "node id 1 is used by more than one node"},
      {"cable past the last input",
       [](PatchBuilder& b) { b.node(5, node_kind::additive(4)).cable({1, 0}, {5, 9}); },
       "cable 1 into node 5 input 9 goes past the last input of node 5 (additive), which has 5 inputs"},
      {"cable to a missing node", [](PatchBuilder& b) { b.cable({1, 0}, {7, 0}); },
       "cable 1 into node 7 input 0 goes to a missing node"},
      {"cable from a missing output", [](PatchBuilder& b) { b.cable({1, 3}, {2, 1}); },
       "cable 1 into node 2 input 1 comes from output 3 of node 1 (oscillator), which has 1 outputs"},
      {"modulation of a missing parameter",
       [](PatchBuilder& b) { b.modulation({1, 0}, ParameterKey{2, parameter_id(C::Cutoff)}); },
       "modulation 0 targets parameter 15/0, which node 2 (output) does not have"},
      {"modulation of a missing node", [](PatchBuilder& b) { b.modulation({1, 0}, ParameterKey{9, parameter_id(C::Level)}); },
       "modulation 0 targets missing node 9"},
      {"output node with one output", [](PatchBuilder& b) { b.output(1); },
       "output node 1 (oscillator) has fewer than two outputs"},
      {"missing output node", [](PatchBuilder& b) { b.output(4); }, "output node 4 is missing"},
      {"nine macros",
       [](PatchBuilder& b) {
         // Ids 0 to 8 are all different, so the count is the only fault and not a repeated id.
         for (std::uint32_t i = 0; i < 9; ++i) b.macro(i, 0.0);
       },
       "patch has 9 macros; at most 8 are allowed"},
      {"repeated macro id", [](PatchBuilder& b) { b.macro(3, 0.0).macro(3, 0.5); }, "macro id 3 is used twice"},
      {"macro route to a missing parameter",
       [](PatchBuilder& b) { b.macro(3, 0.0).route(ParameterKey{1, parameter_id(C::Cutoff)}, 0.5); },
       "route 0 of macro 3 targets parameter 15/0, which node 1 (oscillator) does not have"},
      {"reconstructed20 on a wavetable",
       [](PatchBuilder& b) {
         // The wavetable is supplied along with the node, so that the wrong phase law is refused
         // and not a missing bank.
         b.node(5, node_kind::wavetable(WavetableId{1}));
         b.last_node().phase_source_law = PhaseSourceLaw::Reconstructed20;
         b.patch().wavetables.push_back(PatchWavetable{WavetableId{1}, {std::vector<float>(8, 0.25f)}});
       },
       "node 5 (wavetable) cannot use phase source law reconstructed20, which only fm_operator nodes use"},
      {"moment20 on an FM operator",
       [](PatchBuilder& b) {
         // The mirror of the case above: each of the two laws belongs to one kind of node, and
         // here it is put on the other.
         b.node(5, node_kind::plain(NodeType::FmOperator));
         b.last_node().phase_source_law = PhaseSourceLaw::Moment20;
       },
       "node 5 (fm_operator) cannot use phase source law moment20, which only wavetable nodes use"},
      {"unison of no oscillators", [](PatchBuilder& b) { b.node(5, node_kind::unison(Waveform::Saw, 0)); },
       "node 5 (unison) has 0 oscillators; 1 to 16 are allowed"},
      {"comb below 20 Hz", [](PatchBuilder& b) { b.node(5, node_kind::comb_resonator(10, CombMode::Feedback)); },
       "node 5 (comb_resonator) has a minimum frequency of 10 Hz; 20 to 1000 Hz are allowed"},
      {"wavetable without its bank", [](PatchBuilder& b) { b.node(5, node_kind::wavetable(WavetableId{4})); },
       "node 5 (wavetable) reads missing wavetable 4"},
      {"wavetable with an empty frame",
       [](PatchBuilder& b) {
         b.node(5, node_kind::wavetable(WavetableId{1}));
         // Frame 0 is good and frame 1 has no samples, so the message must name the right frame as
         // well as the bank.
         b.patch().wavetables.push_back(PatchWavetable{WavetableId{1}, {std::vector<float>(8, 0.25f), {}}});
       },
       "wavetable 1 frame 1 is empty"},
      {"wavetable with a non-finite sample",
       [](PatchBuilder& b) {
         // No node reads this bank. Its samples are checked all the same.
         b.patch().wavetables.push_back(PatchWavetable{WavetableId{2}, {{0.0f, NAN, 0.0f, 0.0f}}});
       },
       "wavetable 2 frame 0 sample 1 is not finite"},
      {"sample player", [](PatchBuilder& b) { b.node(5, node_kind::sample_player(SampleId{1})); },
       "node 5 (sample_player) reads missing sample 1"},
  };
  for (const Refused& c : cases) {
    // Each case starts from a new simple patch, so the faults do not add up.
    PatchBuilder b = simple();
    c.edit(b);
    EXPECT_EQ(refusal(b.build()), std::string("invalid modular patch: ") + c.message) << c.name;
  }
}

// Both faults are reported with the parameter and the value that was stored. The type of the error
// follows the precision of the patch: a binary32 value in the first part and a binary64 value in
// the second.
TEST(PatchCompile, UnknownOrRepeatedStoredParameterIsRefusedWithItsValue) {
  PatchBuilder b = simple();
  b.node(3, node_kind::plain(NodeType::Constant)).parameter(parameter_id(C::Value), 0.25).parameter(parameter_id(C::Value), 0.5);
  const auto repeated = CompiledPatch::compile(b.build());
  ASSERT_FALSE(repeated);
  const auto* invalid = std::get_if<ModularPatchError::InvalidParameter>(&repeated.error().kind);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->key.node, 3u);
  // The second entry is the offending one, so 0.5 is reported and not the 0.25 that came first.
  EXPECT_EQ(invalid->value, 0.5f);

  PatchBuilder wide;
  wide.precision(P::Binary64, P::Binary64, P::Binary64, P::Binary64, ControlPrecision::Precise);
  wide.node(2, node_kind::plain(NodeType::Output)).output(2);
  // A constant node has no cutoff parameter, which makes this value unknown rather than repeated.
  // 0.125 is exact in binary, so the comparison below is exact too.
  wide.node(3, node_kind::plain(NodeType::Constant)).parameter(parameter_id(C::Cutoff), 0.125);
  const auto unknown = CompiledPatch::compile(wide.build());
  ASSERT_FALSE(unknown);
  const auto* invalid64 = std::get_if<ModularPatchError::InvalidParameterBinary64>(&unknown.error().kind);
  ASSERT_NE(invalid64, nullptr) << display_text(unknown.error());
  EXPECT_EQ(invalid64->value, 0.125);
}

// Nodes are authored as 9 and then 4 but compiled in the order of their ids. From there on the
// program refers to them by position, so output_node is 1, the place of node 9.
TEST(PatchCompile, NodesSortedWithAuthoredValuesOverDefaults) {
  PatchBuilder b;
  b.node(9, node_kind::plain(NodeType::Output)).node(4, node_kind::plain(NodeType::Constant));
  // The builder applies a parameter to the node added last, here the constant.
  b.parameter(parameter_id(C::Value), 0.75).cable({4, 0}, {9, 0}).output(9);
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  ASSERT_EQ(program->node_count(), 2u);
  EXPECT_EQ(program->nodes[0].identity, 4u);
  EXPECT_EQ(program->nodes[1].identity, 9u);
  EXPECT_EQ(program->output_node, 1u);
  ASSERT_EQ(program->nodes[0].parameters.size(), 1u);
  EXPECT_EQ(program->nodes[0].parameters.get(0), ParameterValue::binary32(0.75f));
  // Running output starts, and the widest node sets the input width.
  EXPECT_EQ(program->nodes[0].output_offset, 0u);
  // The constant has one output and takes signal 0. The output node's two start at 1, which makes
  // 3 signals in total.
  EXPECT_EQ(program->nodes[1].output_offset, 1u);
  EXPECT_EQ(program->signal_count, 3u);
  EXPECT_EQ(program->input_width, 2u);
  // The output's right input follows its left one when unpatched.
  EXPECT_EQ(program->nodes[1].ports[1].default_value, (PortDefault{PortDefaultKind::Input, 0}));
}

// A node runs once the nodes it reads have run. A unit delay is kept in a list of its own and does
// not count as something to wait for, whereas the loop of two mixers has to be opened somewhere.
TEST(PatchCompile, OrderIsTopologicalAndBreaksLoopsAtTheLowerIndex) {
  // mixer 3 <-> mixer 5 without a delay, and mixer 7 -> unit delay 8 -> 7.
  PatchBuilder b;
  b.node(5, node_kind::plain(NodeType::Mixer)).node(3, node_kind::plain(NodeType::Mixer));
  b.node(7, node_kind::plain(NodeType::Mixer)).node(8, node_kind::plain(NodeType::UnitDelay));
  b.node(1, node_kind::plain(NodeType::Output)).output(1);
  b.cable({5, 0}, {1, 0}).cable({3, 0}, {5, 0}).cable({5, 0}, {3, 1});
  b.cable({7, 0}, {8, 0}).cable({8, 0}, {7, 0}).cable({7, 0}, {1, 1});
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  // The order holds positions and not ids. Sorted ids 1, 3, 5, 7, 8 have positions 0 to 4, so the
  // expected order 7, 3, 5, 1 is stored as 3, 1, 2, 0.
  const auto at = [&](NodeId id) { return static_cast<std::uint32_t>(index_of(*program, id)); };
  // 7 reads only the unit delay, so it is ready first; the 3-5 loop opens
  // at 3; the output waits for both.
  EXPECT_EQ(program->evaluation_order, (std::vector<std::uint32_t>{at(7), at(3), at(5), at(1)}));
  EXPECT_EQ(program->unit_delays, (std::vector<std::uint32_t>{at(8)}));
}

// Several node kinds share one patch here because each check looks at a single node. Most of them
// are not connected to the output, and they are compiled nevertheless.
TEST(PatchCompile, KindDataAndPortDefaults) {
  PatchBuilder b = simple();
  b.node(3, node_kind::plain(NodeType::StepSequencer)).node(4, node_kind::plain(NodeType::MusicalClock));
  b.node(5, node_kind::plain(NodeType::MusicalClock)).node(6, node_kind::plain(NodeType::Envelope));
  b.node(7, node_kind::plain(NodeType::SyncOscillator));
  b.last_node().sync_filter = SyncFilter::Cubic;
  b.node(8, node_kind::oscillator(Waveform::Saw));
  b.last_node().oscillator_phase_law = EnvelopeLaw::Accurate;
  b.last_node().stochastic_identity = 77;
  // The two clocks differ only in the output that is used. Reading output 2 of clock 4 turns its
  // quadrature law on, while clock 5 is read at output 0 and keeps it off.
  b.cable({4, 2}, {3, 0}).cable({5, 0}, {2, 1});
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  const auto node = [&](NodeId id) -> const CompiledNode& { return program->nodes[index_of(*program, id)]; };
  EXPECT_TRUE(node(3).clock_input);
  EXPECT_EQ(node(4).laws.musical_clock_quadrature, 1);
  EXPECT_EQ(node(5).laws.musical_clock_quadrature, 0);
  EXPECT_EQ(node(6).ports[0].default_value.kind, PortDefaultKind::Gate);
  EXPECT_EQ(node(1).ports[0].default_value.kind, PortDefaultKind::Frequency);
  EXPECT_EQ(node(7).laws.sync_law, 1);
  EXPECT_EQ(node(1).laws.sync_law, 0);
  EXPECT_EQ(node(8).laws.oscillator_variant, 1);
  // An authored stochastic identity is kept. Without one the node id takes its place, as node 6
  // shows.
  EXPECT_EQ(node(8).stochastic_identity, 77u);
  EXPECT_EQ(node(6).stochastic_identity, 6u);
}

// Three authored settings are folded into one code. Binary64 tuning gives 2 with the accurate
// phase law but 4 with the legacy one, and code 3 needs binary64 precision on top of the other
// two.
TEST(PatchCompile, OscillatorVariantCodes) {
  struct Case {
    EnvelopeLaw phase;
    TuningLaw tuning;
    NumericsMode precision;
    std::uint8_t code;
  };
  const Case cases[] = {
      {EnvelopeLaw::LegacyF32, TuningLaw::LegacyF32, NumericsMode::Original, 0},
      {EnvelopeLaw::Accurate, TuningLaw::LegacyF32, NumericsMode::Original, 1},
      {EnvelopeLaw::Accurate, TuningLaw::Binary64, NumericsMode::Original, 2},
      {EnvelopeLaw::Accurate, TuningLaw::Binary64, NumericsMode::Binary64, 3},
      {EnvelopeLaw::LegacyF32, TuningLaw::Binary64, NumericsMode::Original, 4},
  };
  for (const Case& c : cases) {
    PatchNode node;
    node.oscillator_phase_law = c.phase;
    node.oscillator_tuning_law = c.tuning;
    node.oscillator_precision = c.precision;
    EXPECT_EQ(patch_compile::oscillator_variant(node), c.code) << int(c.code);
  }
}

// At each of the three qualities the simple patch uses the legacy return and no transport, and its
// latency is the table entry for that quality.
TEST(PatchCompile, ReturnLawAndLatency) {
  for (const PatchQuality quality : {PatchQuality::X1, PatchQuality::X2, PatchQuality::X4}) {
    PatchBuilder b = simple();
    b.patch().quality = quality;
    const auto program = compiled(b.build());
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->legacy_return);
    EXPECT_FALSE(program->transport);
    EXPECT_EQ(program->latency_frames, kBaseLatencyFrames[static_cast<std::size_t>(quality)]);
  }
  PatchBuilder b = simple();
  b.node(5, node_kind::plain(NodeType::FmOperator));
  // Node 5 has no cables, yet its phase law alone is enough to turn the legacy return off for the
  // whole patch.
  b.last_node().phase_source_law = PhaseSourceLaw::Reconstructed20;
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  EXPECT_FALSE(program->legacy_return);
}

// Key 81 is twelve keys above 69 and so one octave up. Both frequencies are compared exactly, with
// no tolerance.
TEST(PatchCompile, EqualTemperamentKeys) {
  const auto program = compiled(simple().build());
  ASSERT_TRUE(program);
  EXPECT_EQ(program->key_frequencies[69], 440.0);
  EXPECT_EQ(program->key_frequencies[81], 880.0);
  EXPECT_EQ(program->tuning_reference_hz, 440.0);
  EXPECT_TRUE(program->standard_key_table);
}

// Builds a scale of 100, 200 and so on up to 1200 cents, so the last interval is the octave.
// Degrees may hold nullopt for keys left out; an empty list means no mapping was given.
PatchTuning cents_scale(std::vector<std::optional<std::int32_t>> degrees = {}) {
  PatchTuning::Scale scale;
  for (int step = 1; step <= 12; ++step) scale.scale.intervals.push_back({ScaleInterval::Cents{100.0 * step}});
  scale.mapping.degrees = std::move(degrees);
  return PatchTuning{scale};
}

// The frequencies agree with equal temperament to a relative 1e-12, but the table is not marked
// standard: the mark depends on how the tuning was given and not on the numbers.
TEST(PatchCompile, ScaleOfTwelveEqualStepsMatchesEqualTemperament) {
  const auto table = patch_compile::key_table(cents_scale());
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->standard);
  for (std::size_t key = 0; key < 128; ++key) {
    const double et = 440.0 * std::exp2((static_cast<double>(key) - 69.0) / 12.0);
    EXPECT_NEAR(table->frequencies[key] / et, 1.0, 1e-12) << key;
  }
  // A twelve-degree mapping that leaves degree 1 out: keys 61, 73, ... are unmapped.
  std::vector<std::optional<std::int32_t>> degrees;
  // Degree 1 is left out. Counted from key 60 it falls on 61, and on 73 in the next group of
  // twelve. Unmapped keys are stored as frequency 0.
  for (int d = 0; d < 12; ++d) degrees.push_back(d == 1 ? std::nullopt : std::optional<std::int32_t>(d));
  PatchTuning mapped = cents_scale(degrees);
  std::get<PatchTuning::Scale>(mapped.value).mapping.formal_octave = 12;
  const auto holes = patch_compile::key_table(mapped);
  ASSERT_TRUE(holes);
  EXPECT_EQ(holes->frequencies[61], 0.0);
  EXPECT_EQ(holes->frequencies[73], 0.0);
  // Key 72 is three steps above 69, which gives 440 x 2^(3/12), about 523.25 Hz. The keys around a
  // hole keep their pitch.
  EXPECT_NEAR(holes->frequencies[72] / 523.2511306011972, 1.0, 1e-12);
}

// A bad frequency on an ordinary key only leaves that key unmapped, but the reference key must
// have a usable one or the tuning is refused.
TEST(PatchCompile, KeyFrequenciesAndTuningRefusals) {
  PatchTuning::KeyFrequencies list;
  list.reference_key = 60;
  list.frequencies_hz.assign(128, std::nullopt);
  list.frequencies_hz[60] = 261.0;
  // Negative and infinite entries become 0, as a missing entry does. The table as a whole still
  // compiles.
  list.frequencies_hz[61] = -5.0;
  list.frequencies_hz[62] = std::numeric_limits<double>::infinity();
  const auto table = patch_compile::key_table(PatchTuning{list});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->reference_hz, 261.0);
  EXPECT_EQ(table->frequencies[60], 261.0);
  EXPECT_EQ(table->frequencies[61], 0.0);
  EXPECT_EQ(table->frequencies[62], 0.0);

  // The error is looked at only when there is one, and it has to be the tuning error and no other
  // kind.
  const auto invalid_tuning = [](const PatchTuning& tuning) {
    const auto t = patch_compile::key_table(tuning);
    return !t && std::holds_alternative<ModularPatchError::InvalidTuning>(t.error().kind);
  };
  PatchTuning::KeyFrequencies unmapped = list;
  // Key 64 has no frequency in the list, so there is nothing to take as the reference.
  unmapped.reference_key = 64;
  EXPECT_TRUE(invalid_tuning(PatchTuning{unmapped}));
  PatchTuning::KeyFrequencies tiny = list;
  // Positive and finite, yet too small for a reference frequency.
  tiny.frequencies_hz[60] = 1e-9;
  EXPECT_TRUE(invalid_tuning(PatchTuning{tiny}));
  PatchTuning zero_ratio = cents_scale();
  // Replaces the fourth step by the ratio 0/1, which would be a frequency of zero.
  std::get<PatchTuning::Scale>(zero_ratio.value).scale.intervals[3] = {ScaleInterval::Ratio{0, 1}};
  EXPECT_TRUE(invalid_tuning(zero_ratio));
  PatchTuning no_intervals = cents_scale();
  std::get<PatchTuning::Scale>(no_intervals.value).scale.intervals.clear();
  EXPECT_TRUE(invalid_tuning(no_intervals));
  // The other degrees are all mapped, to 0, so the hole at the reference key is the only reason to
  // refuse.
  std::vector<std::optional<std::int32_t>> holes(12, 0);
  holes[9] = std::nullopt;  // the reference key 69 = middle 60 + 9
  EXPECT_TRUE(invalid_tuning(cents_scale(holes)));

  PatchBuilder b = simple();
  // The controls are refused with their own message behind the prefix for tunings, although the
  // patch has the default key tuning.
  b.patch().tuning_controls.transpose_semitones = 200.0f;
  const auto refused = CompiledPatch::compile(b.build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()),
            "invalid tuning: " + std::string(tuning_controls::kInvalidMessage));
}

// The authored order is turned round twice: macro 9 comes before macro 2, and within it the route
// to node 4 before the one to node 3. Slots follow the sorted macro ids, and routes follow the
// node positions.
TEST(PatchCompile, MacrosTakeSlotsByIdentityAndSortTheirRoutes) {
  PatchBuilder b;
  b.node(4, node_kind::plain(NodeType::Constant)).node(3, node_kind::plain(NodeType::Constant));
  b.node(2, node_kind::plain(NodeType::Output)).output(2);
  b.macro(9, 0.25).route(ParameterKey{4, parameter_id(C::Value)}, 0.5).route(ParameterKey{3, parameter_id(C::Value)}, 0.75);
  b.macro(2, 0.5);
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  ASSERT_EQ(program->macros.size(), 2u);
  EXPECT_EQ(program->macros[0].id, 2u);
  EXPECT_EQ(program->macros[0].slot, 0);
  EXPECT_EQ(program->macros[1].id, 9u);
  EXPECT_EQ(program->macros[1].slot, 1);
  EXPECT_EQ(program->macros[1].initial.value, 0.25);
  ASSERT_EQ(program->macros[1].routes.size(), 2u);
  EXPECT_EQ(program->macros[1].routes[0].node_index, index_of(*program, 3));
  EXPECT_EQ(program->macros[1].routes[1].node_index, index_of(*program, 4));
}

// Entries keep the order in which the banks stand in the patch, whatever the order of the nodes
// that read them. What is prepared depends on the reader: the ordinary reader of bank 3 gets a
// bank, and the moment20 reader of bank 7 gets an entry.
TEST(PatchCompile, WavetableEntriesFollowTheirReaders) {
  PatchBuilder b = simple();
  std::vector<float> frame(16);
  // One full sine cycle over 16 samples.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(std::sin(2.0 * M_PI * i / 16.0));
  b.node(5, node_kind::wavetable(WavetableId{7}));
  b.last_node().phase_source_law = PhaseSourceLaw::Moment20;
  b.node(6, node_kind::wavetable(WavetableId{3}));
  b.patch().wavetables.push_back(PatchWavetable{WavetableId{3}, {frame}});
  b.patch().wavetables.push_back(PatchWavetable{WavetableId{7}, {frame, frame}});
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  ASSERT_EQ(program->wavetables.size(), 2u);
  EXPECT_EQ(program->assets.wavetables, 2u);
  // Patch order: bank 3 is entry 0, bank 7 entry 1.
  EXPECT_EQ(program->nodes[index_of(*program, 6)].wavetable_bank, 0u);
  EXPECT_EQ(program->nodes[index_of(*program, 5)].wavetable_bank, 1u);
  EXPECT_TRUE(program->wavetables[0].bank);
  EXPECT_FALSE(program->wavetables[0].entry);
  // The assert protects the next line, which follows the pointer.
  ASSERT_TRUE(program->wavetables[1].entry);
  EXPECT_FALSE(program->wavetables[1].entry->failed());
  EXPECT_EQ(program->wavetables[1].installed_source, 0u);
  const auto& work = program->work_model.counts;
  // Two wavetable nodes, each stepped once per output frame.
  EXPECT_EQ(work[static_cast<std::size_t>(GraphWorkDimension::WavetableSteps)], 2u);
  EXPECT_EQ(work[static_cast<std::size_t>(GraphWorkDimension::MomentCandidateLimit)], 16384u);
  EXPECT_EQ(work[static_cast<std::size_t>(GraphWorkDimension::MomentComponentLimit)], 81920u);

  PatchBuilder many = simple();
  many.node(5, node_kind::wavetable(WavetableId{7}));
  many.last_node().phase_source_law = PhaseSourceLaw::Moment20;
  // One frame more than a moment20 reader allows.
  many.patch().wavetables.push_back(PatchWavetable{WavetableId{7}, std::vector<std::vector<float>>(257, frame)});
  EXPECT_EQ(refusal(many.build()),
            "invalid modular patch: wavetable 7 has 257 frames; a moment20 reader allows at most 256");
}

TEST(PatchCompile, SpectraArePreparedAndCheckedAgainstTheirReaders) {
  // The third number of each partial is a phase in turns. The first partial goes from 0.25 to 0.75
  // between the two frames.
  PatchSpectrum spectrum{SpectrumId{2}, {{{1.0f, 0.5f, 0.25f}, {2.0f, 0.25f, 0.0f}, {3.0f, 0.125f, 0.5f}},
                                         {{1.0f, 0.5f, 0.75f}, {2.0f, 0.25f, 0.5f}, {3.0f, 0.125f, 0.5f}}}};
  // The second argument is the number of partials the reader needs, here the 3 that each frame
  // holds.
  const auto prepared = patch_compile::prepare_spectrum(spectrum, 3);
  ASSERT_TRUE(prepared);
  const SpectrumEntry& e = prepared->frames[0][0];
  EXPECT_NEAR(e.sine, 0.0, 1e-15);  // 0.5 x cos(pi / 2)
  // A quarter turn puts the whole level of 0.5 into the cosine term, since 0.5 x sin(pi / 2) is
  // 0.5.
  EXPECT_EQ(e.cosine, 0.5);
  EXPECT_EQ(e.phase_step, 0.5);     // 0.75 - 0.25, unwrapped
  // The last frame has no next frame to move towards, so its phase step is 0.
  EXPECT_EQ(prepared->frames[1][0].phase_step, 0.0);

  PatchBuilder b = simple();
  // The node asks for 4 partials while the spectrum has 3, so the shape is refused only because of
  // this reader; for 3 partials it was accepted above.
  b.node(5, node_kind::spectral_morph(4, SpectrumId{2}, MorphInterpolation::Polar));
  b.patch().spectra.push_back(spectrum);
  const auto refused = CompiledPatch::compile(b.build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()),
            "invalid spectral frame shape: spectrum 2 frame 0 holds 3 partials; its reader needs 4");

  PatchSpectrum broken = spectrum;
  // Frame and partial are named from 0, so this spoils the last partial of the second frame.
  broken.frames[1][2].level = NAN;
  const auto value = patch_compile::prepare_spectrum(broken, 3);
  ASSERT_FALSE(value);
  EXPECT_EQ(display_text(value.error()), "invalid spectral level at frame 1, partial 2");
}

// Sample players and granular nodes bind their patch sample by identity,
// and each sample comes with its reading levels prepared once.
TEST(PatchCompile, SampleNodesBindSamplesPreparedOnce) {
  // The samples are listed as 7 and then 3, the opposite of the nodes that read them. A binding by
  // position would give each node the wrong recording.
  PatchBuilder b = simple();
  b.node(5, node_kind::sample_player(SampleId{3})).node(6, node_kind::granular(SampleId{7}, 8));
  b.cable({5, 0}, {2, 1}).cable({6, 0}, {2, 1});
  b.patch().samples.push_back(PatchSample{SampleId{7}, 44100, 220.0f, 1, std::vector<float>(300, 0.25f)});
  b.patch().samples.push_back(PatchSample{SampleId{3}, 48000, 440.0f, 2, std::vector<float>(2000, -0.5f)});
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  ASSERT_EQ(program->samples.size(), 2u);
  // Both samples must come with their prepared levels, whichever kind of node reads them.
  for (const CompiledSample& s : program->samples) EXPECT_NE(s.prepared, nullptr) << s.id.value;
  const CompiledNode& player = program->nodes[index_of(*program, 5)];
  const CompiledNode& cloud = program->nodes[index_of(*program, 6)];
  EXPECT_EQ(program->samples[player.sample].id, SampleId{3});
  // Asserted first because the checks below look inside the granular data, which a sample player
  // does not need.
  ASSERT_TRUE(cloud.granular);
  EXPECT_EQ(program->samples[cloud.granular->sample].id, SampleId{7});
  EXPECT_EQ(cloud.granular->grains, 8u);
}

// The pieces a mapping install compares: everything but modulation plans,
// macros and values.
void expect_same_shape(const CompiledPatch& a, const CompiledPatch& b) {
  // Equal node counts are needed before the loop indexes both programs. An ASSERT leaves only this
  // helper, so after a failure the calling test goes on with its own checks.
  ASSERT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(a.evaluation_order, b.evaluation_order);
  EXPECT_EQ(a.unit_delays, b.unit_delays);
  EXPECT_EQ(a.signal_count, b.signal_count);
  for (std::size_t i = 0; i < a.node_count(); ++i) {
    const CompiledNode& x = a.nodes[i];
    const CompiledNode& y = b.nodes[i];
    EXPECT_EQ(x.identity, y.identity);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.output_offset, y.output_offset);
    // Ports and cables are compared by count first, for the same reason: the inner loops index
    // both sides by the length of the first.
    ASSERT_EQ(x.ports.size(), y.ports.size());
    for (std::size_t p = 0; p < x.ports.size(); ++p) {
      EXPECT_EQ(x.ports[p].first_cable, y.ports[p].first_cable);
      EXPECT_EQ(x.ports[p].cable_count, y.ports[p].cable_count);
      EXPECT_EQ(x.ports[p].default_value, y.ports[p].default_value);
    }
    ASSERT_EQ(x.cables.size(), y.cables.size());
    for (std::size_t c = 0; c < x.cables.size(); ++c) EXPECT_EQ(x.cables[c].source_slot, y.cables[c].source_slot);
  }
}

// An oscillator played to the output with its level modulated by an LFO. Only the scale of that
// modulation varies between calls.
ModularPatch modulated(double scale) {
  PatchBuilder b;
  b.node(1, node_kind::plain(NodeType::Lfo)).node(2, node_kind::oscillator(Waveform::Saw));
  b.node(3, node_kind::plain(NodeType::Output)).output(3);
  b.cable({2, 0}, {3, 0}).modulation({1, 0}, ParameterKey{2, parameter_id(C::Level)}, scale);
  return b.build();
}

// Two patches that differ in a modulation scale must have the same shape, so that a running voice
// could take over the new plan. Compiling the same patch twice must also give the same values,
// work counts and key table.
TEST(PatchCompile, ShapeDependsOnlyOnTheGraph) {
  const auto a = compiled(modulated(0.5));
  const auto b = compiled(modulated(0.25));
  ASSERT_TRUE(a && b);
  expect_same_shape(*a, *b);
  EXPECT_NE(a->nodes[1].modulation.terms[0].scale.value, b->nodes[1].modulation.terms[0].scale.value);
  // The modulator runs before its target.
  EXPECT_EQ(a->evaluation_order, (std::vector<std::uint32_t>{0, 1, 2}));

  const auto again = compiled(modulated(0.5));
  ASSERT_TRUE(again);
  expect_same_shape(*a, *again);
  EXPECT_EQ(a->nodes[1].modulation.terms[0].scale.value, again->nodes[1].modulation.terms[0].scale.value);
  for (std::size_t i = 0; i < a->nodes[1].parameters.size(); ++i) {
    EXPECT_EQ(a->nodes[1].parameters.get(i), again->nodes[1].parameters.get(i));
  }
  EXPECT_EQ(a->work_model, again->work_model);
  EXPECT_EQ(a->key_frequencies, again->key_frequencies);
}

TEST(PatchCompile, ModulationPlansGroupLongRunsOfControls) {
  const NodeKind target = node_kind::oscillator(Waveform::Saw);
  const auto rows = parameter_descriptors(target);
  ASSERT_GE(rows.size(), 6u);
  // Takes positions in the oscillator's parameter table and gives each one modulation of scale
  // 0.5. The first control gets a second one of 0.25 afterwards, so there is one modulation more
  // than there are targets.
  const auto plan_for = [&](std::vector<std::size_t> controls) {
    PatchBuilder b;
    b.node(1, node_kind::plain(NodeType::Lfo)).node(2, target).node(3, node_kind::plain(NodeType::Output)).output(3);
    for (std::size_t c : controls) b.modulation({1, 0}, ParameterKey{2, rows[c].id}, 0.5);
    b.modulation({1, 0}, ParameterKey{2, rows[controls.front()].id}, 0.25);
    const auto program = compiled(b.build());
    // If the patch does not compile an empty plan is returned, and the size checks of the caller
    // then fail.
    return program ? program->nodes[1].modulation : ModulationPlan{};
  };
  // Controls 0, 1 and 2 are neighbours, but this run of three is not grouped, so each of the four
  // targets stays a direct entry. The five modulations make four entries because two of them share
  // control 0.
  const ModulationPlan sparse = plan_for({0, 1, 2, 4});
  EXPECT_FALSE(sparse.uses_dense());
  ASSERT_EQ(sparse.direct.size(), 4u);
  // Two modulations of control 0: one expression of two terms, in patch order.
  ASSERT_EQ(sparse.expressions[0].term_count, 2u);
  EXPECT_EQ(sparse.terms[sparse.expressions[0].first_term + 1].scale.value, 0.25);

  // Now four neighbours stand in a row and the plan becomes dense. Control 5 stands alone and
  // forms a second group.
  const ModulationPlan dense = plan_for({0, 1, 2, 3, 5});
  ASSERT_TRUE(dense.uses_dense());
  ASSERT_EQ(dense.dense.size(), 2u);
  EXPECT_EQ(dense.dense[0].first_control, 0u);
  EXPECT_EQ(dense.dense[0].length, 4u);
  EXPECT_EQ(dense.dense[1].first_control, 5u);
  // Members are numbered through the groups: the first holds members 0 to 3, so the second starts
  // at 4 although its control is 5.
  EXPECT_EQ(dense.dense[1].first_member, 4u);
  EXPECT_EQ(dense.target_count(), 5u);
}

// At quality X4 the graph runs four times per output frame, and the counts that depend on it scale
// with that. The nodes are ids 1, 2, 5 and 6, connected or not.
TEST(PatchCompile, WorkModelCountsPerOutputFrame) {
  PatchBuilder b = simple();
  b.patch().quality = PatchQuality::X4;
  b.node(5, node_kind::unison(Waveform::Saw, 3)).node(6, node_kind::plain(NodeType::Lfo));
  b.modulation({6, 0}, ParameterKey{1, parameter_id(C::Level)});
  const auto program = compiled(b.build());
  ASSERT_TRUE(program);
  const auto count = [&](GraphWorkDimension d) { return program->work_model.counts[static_cast<std::size_t>(d)]; };
  EXPECT_EQ(count(GraphWorkDimension::GraphSamples), 4u);
  // 4 nodes x 4 graph samples.
  EXPECT_EQ(count(GraphWorkDimension::NodeEvaluations), 16u);
  // 2 x 4: the one cable and the one modulation count alike.
  EXPECT_EQ(count(GraphWorkDimension::CableEvaluations), 8u);
  // 3 unison oscillators x 4.
  EXPECT_EQ(count(GraphWorkDimension::UnisonSteps), 12u);
  // Parameter slots are the plain sum over the nodes and are not multiplied by the quality.
  std::uint64_t slots = 0;
  for (const CompiledNode& n : program->nodes) slots += parameter_descriptors(n.kind).size();
  EXPECT_EQ(count(GraphWorkDimension::ParameterSlots), slots);
}

// Binary64 controls over authored values stored in binary32 (the target
// law may stay binary32 under binary64 parameters): compiled, planned and
// built, the widened controls play as binary64 targets of the same values.
TEST(PatchCompile, Binary64ControlsOverBinary32TargetsBuildAndPlay) {
  // Only the target law, the control precision and the level vary; the rest of the patch is fixed,
  // so two renders can be compared sample by sample.
  const auto render = [](PrecisionLaw targets, ControlPrecision control, double level) {
    PatchBuilder b(45);
    b.precision(P::Binary64, P::Binary64, targets, P::LegacyF32, control);
    b.node(1, node_kind::oscillator(Waveform::Sine)).parameter(parameter_id(C::Level), level);
    b.node(2, node_kind::plain(NodeType::Output)).cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
    std::vector<float> left(64), right(64);
    const auto program = compiled(b.build());
    // The buffer still holds zeros here, so a patch that fails to compile is also seen by the
    // caller as making no sound.
    if (!program) return left;
    EXPECT_TRUE(StorageRecipe::plan(program, 48000.0f, 2, false));
    ModularInstrument instrument = ModularInstrument::build(program, 48000.0f, 2);
    instrument.note_on(69, 0.0f, 0.8f);
    instrument.render(left, right);
    return left;
  };
  // Requires at least one sample other than zero and no NaN or infinity among them.
  const auto sounds = [](const std::vector<float>& out) {
    return std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }) &&
           std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); });
  };
  // Precise controls: the level 0.3 widened from binary32 plays as the
  // binary64 target of that binary32 value would.
  const std::vector<float> precise = render(P::LegacyF32, ControlPrecision::Precise, 0.3);
  EXPECT_TRUE(sounds(precise));
  // 0.3 has no exact binary form, and its binary32 and binary64 values differ. The cast gives the
  // second render the value the first one really stores, so the blocks can be equal to the last
  // bit.
  EXPECT_EQ(precise, render(P::Binary64, ControlPrecision::Precise, static_cast<double>(0.3f)));
  // Binary32 controls (binary64 targets need precise ones).
  EXPECT_TRUE(sounds(render(P::LegacyF32, ControlPrecision::LegacyF32, 0.3)));
}

// A compiled form whose authored values do not fit the layout planned for
// them is refused by the compiler's last check with a text naming the node
// and the parameter, by the planner as a shape no voice builds, and by the
// factory with that admission error: never by ending the thread.
TEST(PatchCompile, AuthoredValuesOutsideTheirPlannedLayoutAreRefused) {
  // Builds a sound program and swaps the values of the constant node afterwards. The planned
  // layout stays as it was, so values and layout no longer agree.
  const auto with_values = [](const std::function<ParameterValues(const ParameterValues&)>& values) {
    ProgramBuilder b;
    b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
    b.cable({1, 0}, {2, 0});
    CompiledPatch program = b.build();
    // The values are given to the callback as planned, so that a case can start from them.
    program.nodes[index_of(program, 1)].parameters = values(program.nodes[index_of(program, 1)].parameters);
    return std::make_shared<const CompiledPatch>(std::move(program));
  };
  const std::string value = "parameter " + std::to_string(parameter_id(C::Value).kind) + "/0";
  const struct {
    const char* what;
    std::function<ParameterValues(const ParameterValues&)> values;
    std::string text;
  } cases[] = {
      {"binary64 values under binary32 targets",
       [](const ParameterValues& planned) {
         std::vector<double> wide;
         // The numbers are the same and only their width changes, so nothing but the precision can
         // be the reason for the refusal.
         for (std::size_t i = 0; i < planned.size(); ++i) wide.push_back(planned.get_f64(i));
         return ParameterValues::binary64(wide);
       },
       "node 1 (constant) stores " + value + " in binary64, but its planned layout holds binary32 values"},
      {"one value short", [](const ParameterValues&) { return ParameterValues::binary32({}); },
       "node 1 (constant) stores no value for " + value + " of its planned layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto program = with_values(c.values);
    // Calls the compiler's last check directly, because the program was changed after it had been
    // built.
    const auto checked = patch_compile::check_buildable(*program);
    ASSERT_FALSE(checked);
    EXPECT_EQ(display_text(checked.error()), "invalid modular patch: " + c.text);
    const auto planned = StorageRecipe::plan(program, 48000.0f, 1, false);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), dsp::StorageLayoutError::InvalidShape);
    // The patch in the request is valid and does not belong to the program beside it. The factory
    // has to judge the program it is about to build from.
    ModularBuild request{std::make_shared<const ModularPatch>(simple().build()), program};
    const auto built = factory::build_instrument(48000.0f, InstrumentBuildRequest{request}, nullptr, false);
    ASSERT_FALSE(built);
    EXPECT_EQ(display_text(built.error()), "synthesis storage does not match a valid construction shape");
  }
}

}  // namespace

namespace compile_fixtures {

// These functions stand outside the unnamed namespace, so other test files can link to them. Here
// the envelope feeds both channels, so left and right carry the same signal. Null is returned if
// the patch does not compile.
std::shared_ptr<const CompiledPatch> envelope_to_output() {
  PatchBuilder b;
  b.node(1, node_kind::plain(NodeType::Envelope)).node(2, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  return compiled(b.build());
}

// The right input is left unpatched and so follows the left one by its port default, without a
// second cable.
std::shared_ptr<const CompiledPatch> left_only_output() {
  PatchBuilder b;
  b.node(1, node_kind::plain(NodeType::Constant)).parameter(parameter_id(C::Value), 0.5);
  b.node(2, node_kind::plain(NodeType::Output)).cable({1, 0}, {2, 0}).output(2);
  return compiled(b.build());
}

// The constant reaches the left channel through a unit delay and the right one directly, so the
// two channels can be compared to see the delay.
std::shared_ptr<const CompiledPatch> unit_delay_chain() {
  PatchBuilder b;
  b.node(1, node_kind::plain(NodeType::Constant)).parameter(parameter_id(C::Value), 0.5);
  b.node(2, node_kind::plain(NodeType::UnitDelay)).node(3, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).cable({2, 0}, {3, 0}).cable({1, 0}, {3, 1}).output(3);
  return compiled(b.build());
}

}  // namespace compile_fixtures

}  // namespace synth
