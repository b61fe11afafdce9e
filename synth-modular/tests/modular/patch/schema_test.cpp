/*
 * Pins which saved patches the schema check accepts, which version it hands back and which message
 * it gives on refusal. The tests build small patches with PatchBuilder at a chosen schema number,
 * add features through an edit function and pass the result to validate_patch_schema or to one of
 * the narrower checks. The helper outcome folds a result into one string, so a table row can
 * expect a version or a message in the same field. Later tests walk the version boundaries one
 * step at a time, then check that the caller's patch stays untouched and that checking allocates
 * nothing but the message.
 */
#include "synth/modular/patch/schema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "synth/modular/kinds/parameter_ids.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using P = PrecisionLaw;

// 23 characters with the trailing space. The expected texts in the tables leave this part out, and
// the gate test counts it in its 38.
constexpr std::string_view kPrefix = "invalid modular patch: ";

// "-> N" for an accepted patch (N the returned version), else the message
// after the common prefix.
std::string outcome(const ModularPatch& patch) {
  // Takes the patch by const reference, so the version in the result is the one in the returned
  // copy, which can differ from the patch's own.
  const auto checked = validate_patch_schema(patch);
  if (checked) return "-> " + std::to_string(checked->schema_version);
  const std::string text = display_text(checked.error());
  // A wrong prefix is recorded as a failure but does not stop the test. The text after the first
  // 23 characters is still returned, so the row's own comparison runs too.
  EXPECT_EQ(text.substr(0, kPrefix.size()), kPrefix);
  return text.substr(kPrefix.size());
}

// A patch with nothing added. Such a patch is accepted at each of the schemas 1, 4, 26, 27 and 46,
// so a refusal in a row built on one of these comes from what the row adds.
PatchBuilder at(std::uint32_t schema) { return PatchBuilder(schema); }

// Every node binary64 and the patch allowed every binary64 law.
PatchBuilder all_wide(std::uint32_t schema) {
  // The fourth law is the one for mappings: the targets row further down has to leave it at
  // LegacyF32 to be accepted at 41, as binary64 mappings start at 44. With all four wide, a patch
  // therefore needs schema 44 or later, and the rows use 46.
  PatchBuilder b(schema);
  b.precision(P::Binary64, P::Binary64, P::Binary64, P::Binary64, ControlPrecision::Precise);
  return b;
}

// One table row. The patch is held as a function, so it is built when its row runs, and expected
// is compared with what outcome returns.
struct Case {
  std::string_view name;
  std::function<ModularPatch()> patch;
  std::string_view expected;
};

// The builder is taken by value, so a temporary from at() can be passed and the edit still gets an
// lvalue to change. Edits may go through the builder's own methods or reach into b.patch() for
// fields set directly.
ModularPatch with(PatchBuilder b, const std::function<void(PatchBuilder&)>& edit) {
  edit(b);
  return b.build();
}

// Accepted patches below schema 27 come back as 27, while 27 to 46 keep their number; 0 and 47 lie
// just outside the supported range. Schemas 1 to 3 have refusal texts of their own, and from 4 on
// a gate speaks of "schema before N". A ladder filter, for example, is refused at 2 and returned
// as 27 when saved at 3.
TEST(PatchSchema, StepsGatesAndReturnedVersions) {
  // Most rows come in pairs around a limit. Macro values 0 and 1 are both allowed, while -0.25 and
  // 1.5 are not; a modulation scale of 1e6 passes and a route depth of -1000001 fails. Fine tuning
  // of -0.0f is refused at schema 4 although it compares equal to the accepted 0.0f, so a plain
  // comparison with zero would not be enough for that gate.
  const Case cases[] = {
      {"binary64 signals before 39",
       [] { return with(at(38), [](PatchBuilder& b) { b.patch().signal_precision = P::Binary64; }); },
       "schema before 39 cannot contain binary64 graph signal semantics"},
      {"binary64 signals at 39",
       [] { return with(at(39), [](PatchBuilder& b) { b.patch().signal_precision = P::Binary64; }); }, "-> 39"},
      {"comb before sync oscillator",
       [] {
         // Two features are too new for 19: the sync oscillator needs 20 and the comb resonator
         // 27. The message names 27, so the highest gate wins whatever the order of the nodes.
         return with(at(19), [](PatchBuilder& b) {
           b.node(1, node_kind::sync_oscillator(Waveform::Saw)).node(2, node_kind::comb_resonator(20, CombMode::Feedback));
         });
       },
       "schema before 27 cannot contain comb-resonator semantics"},
      {"control memory at 33 with a moment source",
       [] {
         // The node carries a phase source law as well, but the refusal has to name the control
         // memory. The next row shows that memory accepted one schema later.
         return with(at(33), [](PatchBuilder& b) {
           b.patch().control_memory = ControlMemory{};
           b.node(1, node_kind::wavetable(WavetableId{0})).last_node().phase_source_law = PhaseSourceLaw::Moment20;
         });
       },
       "schema before 34 cannot contain global control memory"},
      {"control memory at 34",
       [] { return with(at(34), [](PatchBuilder& b) { b.patch().control_memory = ControlMemory{}; }); }, "-> 34"},
      {"schema 26 raised", [] { return at(26).build(); }, "-> 27"},
      {"schema 27 kept", [] { return at(27).build(); }, "-> 27"},
      {"schema 46 kept", [] { return at(46).build(); }, "-> 46"},
      {"schema 47", [] { return at(47).build(); }, "unsupported schema 47"},
      {"schema 0", [] { return at(0).build(); }, "unsupported schema 0"},
      {"schema 1 quality",
       [] { return with(at(1), [](PatchBuilder& b) { b.patch().quality = PatchQuality::X2; }); },
       "schema 1 cannot contain newer nodes, assets or render quality"},
      {"schema 1 wavetable asset",
       [] { return with(at(1), [](PatchBuilder& b) { b.patch().wavetables.push_back({}); }); },
       "schema 1 cannot contain newer nodes, assets or render quality"},
      {"schema 1 FM operator",
       [] { return with(at(1), [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::FmOperator)); }); },
       "schema 1 cannot contain newer nodes, assets or render quality"},
      {"schema 1 plain", [] { return at(1).build(); }, "-> 27"},
      {"schema 2 ladder",
       [] { return with(at(2), [](PatchBuilder& b) { b.node(1, node_kind::ladder_filter(LadderMode::Lowpass)); }); },
       "schema 2 cannot contain newer ladder filters or filter banks"},
      {"schema 3 ladder",
       [] { return with(at(3), [](PatchBuilder& b) { b.node(1, node_kind::ladder_filter(LadderMode::Lowpass)); }); },
       "-> 27"},
      {"schema 3 filter bank",
       [] { return with(at(3), [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::FilterBank)); }); },
       "schema 3 cannot contain schema 4 filter banks"},
      {"macro value above 1", [] { return with(at(46), [](PatchBuilder& b) { b.macro(0, 1.5); }); },
       "mapping scalar precision must match its saved mapping law"},
      {"macro value below 0", [] { return with(at(46), [](PatchBuilder& b) { b.macro(0, -0.25); }); },
       "mapping scalar precision must match its saved mapping law"},
      {"macro value at both ends",
       [] { return with(at(46), [](PatchBuilder& b) { b.macro(0, 0.0).macro(1, 1.0); }); }, "-> 46"},
      {"NaN cable offset",
       [] {
         // Nodes 1 and 2 are not in the patch. The modulation row below passes with absent nodes
         // too, so this check does not ask whether endpoints exist, and the NaN alone causes the
         // refusal.
         return with(at(46), [](PatchBuilder& b) {
           b.cable({1, 0}, {2, 0}, 1.0, std::numeric_limits<double>::quiet_NaN());
         });
       },
       "mapping scalar precision must match its saved mapping law"},
      {"binary64 macro value under legacy mappings",
       [] {
         // The macro is added in its legacy form first, then its value is replaced. 0.5 is in
         // range and exact in both precisions, so the refusal rests on the stored precision and
         // not on the number.
         return with(at(46), [](PatchBuilder& b) {
           b.macro(0, 0.5);
           b.patch().macros[0].value = MappingValue::binary64(0.5);
         });
       },
       "mapping scalar precision must match its saved mapping law"},
      {"route depth beyond a million",
       [] { return with(at(46), [](PatchBuilder& b) { b.macro(0, 0.5).route({1, parameter_id(C::Level)}, -1000001.0); }); },
       "mapping scalar precision must match its saved mapping law"},
      {"modulation scale of a million",
       [] { return with(at(46), [](PatchBuilder& b) { b.modulation({1, 0}, {2, parameter_id(C::Level)}, 1e6); }); },
       "-> 46"},
      {"negative zero fine tune at 4",
       [] { return with(at(4), [](PatchBuilder& b) { b.patch().tuning_controls.fine_cents = -0.0f; }); },
       "schema before 5 cannot contain tuning semantics"},
      {"zero fine tune at 4", [] { return at(4).build(); }, "-> 27"},
      {"reference frequency at 4",
       [] { return with(at(4), [](PatchBuilder& b) { b.patch().tuning_controls.reference_hz = 432.0; }); },
       "schema before 5 cannot contain tuning semantics"},
      {"additive at 6 with a cable into port 4",
       [] {
         // The port number decides here. The additive node itself is allowed from 6, but a cable
         // into its port 4 needs 7, while the same cable into port 3 passes in the next row.
         return with(at(6), [](PatchBuilder& b) {
           b.node(1, node_kind::plain(NodeType::Lfo)).node(2, node_kind::additive(4)).cable({1, 0}, {2, 4});
         });
       },
       "schema before 7 cannot contain DAHDSR contour semantics"},
      {"additive at 6 with a cable into port 3",
       [] {
         // Doubles as proof that the additive node and the Lfo are both allowed at 6, which leaves
         // the port as the cause in the row above.
         return with(at(6), [](PatchBuilder& b) {
           b.node(1, node_kind::plain(NodeType::Lfo)).node(2, node_kind::additive(4)).cable({1, 0}, {2, 3});
         });
       },
       "-> 27"},
      {"partial envelope parameter at 6",
       [] {
         // A stored parameter can raise the needed schema just as a cable can: the node alone
         // would pass at 6, but its PartialRelease entry needs 7.
         return with(at(6), [](PatchBuilder& b) {
           b.node(2, node_kind::additive(4)).parameter(parameter_id(C::PartialRelease, 3), 100.0);
         });
       },
       "schema before 7 cannot contain DAHDSR contour semantics"},
      {"additive at 5", [] { return with(at(5), [](PatchBuilder& b) { b.node(2, node_kind::additive(4)); }); },
       "schema before 6 cannot contain additive source semantics"},
      {"macro id 8 at 28", [] { return with(at(28), [](PatchBuilder& b) { b.macro(8, 0.5); }); },
       "schema before 29 cannot contain wide macro identities"},
      {"macro id 7 at 28", [] { return with(at(28), [](PatchBuilder& b) { b.macro(7, 0.5); }); }, "-> 28"},
      {"monophonic play at 13",
       [] { return with(at(13), [](PatchBuilder& b) { b.patch().play_mode = PlayMode::mono(MonoConfig{}); }); },
       "schema before 14 cannot contain monophonic performance semantics"},
      {"binary64 targets over binary32 storage",
       [] {
         // The node's parameter storage is swapped after the node was added, so the patch says
         // binary64 targets while this one node holds binary32 values. last_node() refers to the
         // node added last, so it has to follow node().
         return with(all_wide(46), [](PatchBuilder& b) {
           b.node(1, node_kind::plain(NodeType::Constant));
           b.last_node().parameters = NodeParameters::of(ValuePrecision::Binary32);
         });
       },
       "parameter map precision does not match saved target precision"},
      {"binary64 targets without precise controls",
       [] { return with(all_wide(46), [](PatchBuilder& b) { b.patch().control_precision = ControlPrecision::LegacyF32; }); },
       "binary64 targets require schema 41, precise controls, binary64 parameters and signals"},
      {"binary64 mappings without binary64 parameters",
       [] {
         // The schema is past 44 and the signals are binary64, so the parameter law left at its
         // default is the one condition not met.
         return with(at(46), [](PatchBuilder& b) {
           b.patch().mapping_precision = P::Binary64;
           b.patch().signal_precision = P::Binary64;
         });
       },
       "binary64 mappings require schema 44, binary64 signals and parameters"},
      {"binary64 sync oscillator at 45",
       [] {
         // Schema, patch laws, phase law and tuning law all meet the conditions for binary64
         // precision. What remains is the node kind: a sync oscillator does not count as an
         // ordinary one.
         return with(at(45), [](PatchBuilder& b) {
           b.patch().signal_precision = P::Binary64;
           b.patch().parameter_precision = P::Binary64;
           PatchNode& n = b.node(1, node_kind::sync_oscillator(Waveform::Sine)).last_node();
           n.oscillator_precision = NumericsMode::Binary64;
           n.oscillator_phase_law = EnvelopeLaw::Accurate;
           n.oscillator_tuning_law = TuningLaw::Binary64;
         });
       },
       "binary64 oscillator precision requires an ordinary Oscillator"},
      {"binary64 oscillator with legacy phase",
       [] {
         // The phase law is left at its default on purpose; the other conditions hold, so the
         // message about phase and tuning is the one expected.
         return with(at(45), [](PatchBuilder& b) {
           b.patch().signal_precision = P::Binary64;
           b.patch().parameter_precision = P::Binary64;
           PatchNode& n = b.node(1, node_kind::oscillator(Waveform::Sine)).last_node();
           n.oscillator_precision = NumericsMode::Binary64;
           n.oscillator_tuning_law = TuningLaw::Binary64;
         });
       },
       "binary64 oscillator precision requires Accurate phase and binary64 tuning"},
      {"accurate binary64 oscillator over binary32 laws",
       [] {
         // The reverse of the row above: the node's own laws are right, and the patch's signal and
         // parameter laws stay at their defaults.
         return with(at(45), [](PatchBuilder& b) {
           PatchNode& n = b.node(1, node_kind::oscillator(Waveform::Sine)).last_node();
           n.oscillator_precision = NumericsMode::Binary64;
           n.oscillator_phase_law = EnvelopeLaw::Accurate;
           n.oscillator_tuning_law = TuningLaw::Binary64;
         });
       },
       "binary64 oscillator precision requires binary64 graph and parameter laws"},
      {"binary64 oscillator at 44",
       [] {
         // The patch laws and the node's phase and tuning laws are not set either, yet the message
         // speaks of the schema. The version is therefore tested before the other conditions.
         return with(at(44), [](PatchBuilder& b) {
           b.node(1, node_kind::oscillator(Waveform::Sine)).last_node().oscillator_precision = NumericsMode::Binary64;
         });
       },
       "patch schema predates binary64 oscillator precision"},
      {"binary64 filter numerics on a plain filter",
       [] {
         // all_wide supplies the patch laws, so the plain filter's kind is the only thing left to
         // refuse.
         return with(all_wide(46), [](PatchBuilder& b) {
           b.node(1, node_kind::filter(FilterMode::Lowpass)).last_node().filter_numerics = NumericsMode::Binary64;
         });
       },
       "binary64 filter numerics require LadderFilter or StateVariableFilter"},
      {"binary64 ladder numerics over binary32 laws",
       [] {
         // Both nodes are wrong, in different ways: node 1 is of a fitting kind but lacks the
         // patch laws, and node 2 is of the wrong kind. The message belongs to node 1. A check
         // that went over the kinds of all nodes first would report node 2 instead.
         return with(at(46), [](PatchBuilder& b) {
           b.node(1, node_kind::ladder_filter(LadderMode::Lowpass)).last_node().filter_numerics = NumericsMode::Binary64;
           b.node(2, node_kind::filter(FilterMode::Lowpass)).last_node().filter_numerics = NumericsMode::Binary64;
         });
       },
       "binary64 filter numerics require binary64 graph and parameter laws"},
      {"binary64 function numerics on an envelope",
       [] {
         // The patch keeps its default laws here, but the message is about the node kind.
         return with(at(46), [](PatchBuilder& b) {
           b.node(1, node_kind::plain(NodeType::Envelope)).last_node().function_numerics = NumericsMode::Binary64;
         });
       },
       "binary64 function numerics require FunctionGenerator"},
      {"binary64 FM numerics on a wide FM operator",
       [] {
         // The accepted counterpart to the refusals above: the right node kind, binary64 laws in
         // the patch and the newest schema.
         return with(all_wide(46), [](PatchBuilder& b) {
           b.node(1, node_kind::plain(NodeType::FmOperator)).last_node().fm_numerics = NumericsMode::Binary64;
         });
       },
       "-> 46"},
      {"binary64 parameters at 39",
       [] {
         // Binary64 signals are legal from 39 and are set, so the parameter law, legal from 40, is
         // the only thing too new.
         return with(at(39), [](PatchBuilder& b) {
           b.patch().parameter_precision = P::Binary64;
           b.patch().signal_precision = P::Binary64;
         });
       },
       "schema before 40 cannot contain binary64 parameter semantics"},
      {"binary64 parameters over binary32 signals",
       [] { return with(at(40), [](PatchBuilder& b) { b.patch().parameter_precision = P::Binary64; }); },
       "binary64 parameter precision requires binary64 graph signals"},
  };
  // Rows fail independently: EXPECT_EQ goes on with the next one, and the printed name tells which
  // row it was.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.patch()), c.expected) << c.name;
}

// Each binary64 law is refused one schema before it first becomes legal
// and accepted from that schema on.
TEST(PatchSchema, WhereEachBinary64FeatureBecomesLegal) {
  struct Feature {
    std::string_view name;
    // The first schema that accepts the feature. The loop also builds a patch at first - 1.
    std::uint32_t first;
    // Adds the feature together with the laws it depends on, so that at first - 1 the schema
    // number is what stands in its way.
    std::function<void(PatchBuilder&)> add;
  };
  // Binary64 parameters need binary64 signals, so the two are set together. This serves as the
  // whole edit for the parameters row and as the base for most later rows, which capture it by
  // reference; it must stay declared ahead of the table.
  const auto wide_laws = [](PatchBuilder& b) {
    b.patch().signal_precision = P::Binary64;
    b.patch().parameter_precision = P::Binary64;
  };
  const Feature features[] = {
      {"signals", 39, [](PatchBuilder& b) { b.patch().signal_precision = P::Binary64; }},
      {"parameters", 40, wide_laws},
      {"targets", 41,
       [](PatchBuilder& b) {
         // The mapping law stays at LegacyF32. A binary64 one would be refused until 44 and the
         // row could not pass at 41.
         b.precision(P::Binary64, P::Binary64, P::Binary64, P::LegacyF32, ControlPrecision::Precise);
       }},
      {"filter numerics", 42,
       [&](PatchBuilder& b) {
         wide_laws(b);
         b.node(1, node_kind::plain(NodeType::StateVariableFilter)).last_node().filter_numerics = NumericsMode::Binary64;
       }},
      {"function numerics", 43,
       [&](PatchBuilder& b) {
         wide_laws(b);
         b.node(1, node_kind::function_generator(4, FunctionGeneratorMode::Gated)).last_node().function_numerics =
             NumericsMode::Binary64;
       }},
      {"mappings", 44,
       [&](PatchBuilder& b) {
         // Mappings need both wide laws, legal since 39 and 40, so at 43 the mapping law alone is
         // too new.
         wide_laws(b);
         b.patch().mapping_precision = P::Binary64;
       }},
      {"oscillator precision", 45,
       [&](PatchBuilder& b) {
         // The Accurate phase law is legal from 37 and binary64 tuning from 38, so neither of them
         // is what refuses the patch at 44.
         wide_laws(b);
         PatchNode& n = b.node(1, node_kind::oscillator(Waveform::Saw)).last_node();
         n.oscillator_precision = NumericsMode::Binary64;
         n.oscillator_phase_law = EnvelopeLaw::Accurate;
         n.oscillator_tuning_law = TuningLaw::Binary64;
       }},
      {"FM numerics", 46,
       [&](PatchBuilder& b) {
         wide_laws(b);
         b.node(1, node_kind::plain(NodeType::FmOperator)).last_node().fm_numerics = NumericsMode::Binary64;
       }},
  };
  for (const Feature& f : features) {
    // Only the refusal is checked, as the wording differs between features. Signals, for example,
    // must give some message at 38 and "-> 39" at 39. Each first version is above 27, so the
    // accepted number comes back unraised.
    EXPECT_NE(outcome(with(at(f.first - 1), f.add)).substr(0, 2), "->") << f.name;
    EXPECT_EQ(outcome(with(at(f.first), f.add)), "-> " + std::to_string(f.first)) << f.name;
  }
}

// A patch holding each gate's feature fails at the gate's version minus
// one with that gate's message (the highest gate it holds), and passes
// every gate from 39 on.
TEST(PatchSchema, EveryGateNamesItsFeature) {
  // version is the first schema that admits what add puts into the patch.
  struct Gate {
    std::uint32_t version;
    std::function<void(PatchBuilder&)> add;
  };
  // Listed from the newest gate down. The messages of gates 6, 14, 27, 29, 34 and 39 are checked
  // in the first test's table, and that of gate 20 in the allocation test.
  const Gate gates[] = {
      {38, [](PatchBuilder& b) { b.node(1, node_kind::oscillator(Waveform::Sine)).last_node().oscillator_tuning_law = TuningLaw::Binary64; }},
      {37, [](PatchBuilder& b) { b.node(1, node_kind::oscillator(Waveform::Sine)).last_node().oscillator_phase_law = EnvelopeLaw::Accurate; }},
      {36, [](PatchBuilder& b) { b.patch().voice_envelope_law = EnvelopeLaw::Accurate; }},
      {35, [](PatchBuilder& b) { b.node(1, node_kind::lfo(LfoShape::Sine)).last_node().lfo_phase_law = EnvelopeLaw::Accurate; }},
      {32, [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::FmOperator)).last_node().phase_source_law = PhaseSourceLaw::Reconstructed20; }},
      {31, [](PatchBuilder& b) { b.node(1, node_kind::sync_oscillator(Waveform::Saw)).last_node().sync_filter = SyncFilter::Cubic; }},
      {30, [](PatchBuilder& b) { b.patch().samples.push_back(PatchSample{.reduction = SumReduction::BalancedF64}); }},
      {28, [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::Noise)).last_node().stochastic_identity = 5u; }},
      {26, [](PatchBuilder& b) { b.patch().control_precision = ControlPrecision::Precise; }},
      {25, [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::Wavefolder)); }},
      {24, [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::MultiWaveOscillator)); }},
      {23, [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::StateVariableFilter)); }},
      {22, [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::MusicalClock)); }},
      {21, [](PatchBuilder& b) { b.modulation({1, 0}, {1, parameter_id(C::Level)}); }},
      {19, [](PatchBuilder& b) { b.node(1, node_kind::sample_hold_bank(2)); }},
      {18, [](PatchBuilder& b) { b.node(1, node_kind::trigger_delay(2)); }},
      {17, [](PatchBuilder& b) { b.node(1, node_kind::control_sequencer(2)); }},
      {16, [](PatchBuilder& b) { b.node(1, node_kind::sequential_switch(2)); }},
      {15, [](PatchBuilder& b) { b.node(1, node_kind::function_generator(2, FunctionGeneratorMode::OneShot)); }},
      {13, [](PatchBuilder& b) { b.node(1, node_kind::physical_noise(4)); }},
      {12, [](PatchBuilder& b) { b.node(1, node_kind::colored_noise(4)); }},
      {11, [](PatchBuilder& b) { b.node(1, node_kind::slew(SlewMode::Linear)); }},
      {10, [](PatchBuilder& b) { b.node(1, node_kind::unison(Waveform::Saw, 3)); }},
      {9, [](PatchBuilder& b) { b.node(1, node_kind::granular(SampleId{0}, 8)); }},
      {8, [](PatchBuilder& b) { b.patch().spectra.push_back({}); }},
      {7, [](PatchBuilder& b) { b.node(1, node_kind::plain(NodeType::ContourEnvelope)); }},
      {5, [](PatchBuilder& b) { b.patch().tuning.value = PatchTuning::KeyFrequencies{}; }},
  };
  for (const Gate& g : gates) {
    // The lowest schema tried is 4, for gate 5, so the differently worded refusals of schemas 1 to
    // 3 do not come up. A new row must hold nothing that needs a schema above its own version, or
    // the message would name that other gate.
    const ModularPatch refused = with(at(g.version - 1), g.add);
    // The gate check is called directly, so the rules on mappings or oscillator precision cannot
    // answer in its place.
    const auto checked = validate_patch_feature_gates(refused);
    // Has to stop the test, since the next line reads the error, which exists only after a
    // refusal.
    ASSERT_FALSE(checked.has_value()) << g.version;
    const std::string text = display_text(checked.error());
    // 38 is 23 for the common prefix, 14 for "schema before " and 1 for the space after the
    // number; the digits are added on top. Gate 5 compares 39 characters and gate 38 compares 40.
    // The closing space keeps a 3 from matching a 38.
    EXPECT_EQ(text.substr(0, 38 + std::to_string(g.version).size()),
              "invalid modular patch: schema before " + std::to_string(g.version) + " ")
        << text;
    // At its own version the feature must pass, which also shows that whatever else the row adds
    // is no newer than that.
    EXPECT_TRUE(validate_patch_feature_gates(with(at(g.version), g.add)).has_value()) << g.version;
    EXPECT_TRUE(validate_patch_feature_gates(with(at(39), g.add)).has_value()) << g.version;
  }
}

// The result is a separate patch: the raised version shows up there, while the input keeps 26
// after both an accepted and a refused check.
TEST(PatchSchema, ReturnsAFullCopyAndLeavesThePatchAsItWas) {
  ModularPatch patch = with(at(26), [](PatchBuilder& b) {
    b.patch().name = "Keys";
    b.node(1, node_kind::oscillator(Waveform::Saw)).parameter(parameter_id(C::Level), 0.5).output(1);
    // The macro has id 2 but becomes entry 0 of the list, which is why macros[0] is used below:
    // entries are stored as added, not indexed by id.
    b.macro(2, 0.5);
  });
  const auto checked = validate_patch_schema(patch);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->schema_version, 27u);
  EXPECT_EQ(checked->name, "Keys");
  // Fatal on failure, because the next line indexes the first node.
  ASSERT_EQ(checked->nodes.size(), 1u);
  EXPECT_EQ(checked->nodes[0].parameters.binary32[0].value, 0.5f);
  EXPECT_EQ(checked->macros.size(), 1u);
  EXPECT_EQ(patch.schema_version, 26u);

  // The value has the binary32 form that the default mapping law asks for, so it is refused for
  // its range alone.
  patch.macros[0].value = MappingValue::binary32(2.0f);
  EXPECT_FALSE(validate_patch_schema(patch).has_value());
  // The out-of-range value must still be there: a refused patch is reported, not clamped into
  // range.
  EXPECT_EQ(patch.macros[0].value, MappingValue::binary32(2.0f));
  EXPECT_EQ(patch.schema_version, 26u);
}

// The patches are built before the counter exists, so their own allocations are not counted.
TEST(PatchSchema, CheckingAllocatesOnlyTheMessage) {
  // Holds nodes, a cable, a macro and a route, so the checks have entries of each kind to go
  // through. Schema 20 is the first to allow the sync oscillator.
  const ModularPatch passing = with(at(20), [](PatchBuilder& b) {
    b.node(1, node_kind::sync_oscillator(Waveform::Saw)).node(2, node_kind::additive(8)).cable({1, 0}, {2, 5});
    b.macro(3, 0.5).route({2, parameter_id(C::PartialLevel, 2)}, 0.25);
  });
  const ModularPatch refused = with(at(19), [](PatchBuilder& b) { b.node(1, node_kind::sync_oscillator(Waveform::Saw)); });

  test_support::AllocationCounter counter;
  EXPECT_TRUE(validate_patch_feature_gates(passing).has_value());
  EXPECT_TRUE(validate_patch_mappings(passing).has_value());
  EXPECT_TRUE(validate_oscillator_precision(passing).has_value());
  // Covers the three checks above together, so an allocation in any one of them fails here.
  EXPECT_EQ(counter.count(), 0u);

  counter.reset();
  const auto gates = validate_patch_feature_gates(refused);
  // Read right after the call, before reading the message or comparing strings could add
  // allocations of their own.
  EXPECT_EQ(counter.count(), 1u);
  ASSERT_FALSE(gates.has_value());
  // The stored message lacks the common prefix; display_text is what puts it in front.
  EXPECT_EQ(*gates.error().invalid_patch_message(), "schema before 20 cannot contain synchronized-oscillator semantics");

  counter.reset();
  EXPECT_FALSE(validate_patch_schema(refused).has_value());
  // Copying the patch would allocate for its node list, so a count of one also shows that a
  // refusal comes before the copy is made.
  EXPECT_EQ(counter.count(), 1u);
}

}  // namespace
}  // namespace synth
