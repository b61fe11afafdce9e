/*
 * Checks the JSON text that the patch writer and its part writers produce. Most patches come from
 * PatchBuilder, some with fields added by hand afterwards, and are written to a string that is
 * compared whole or searched for fragments. A writer hands back either success or an error, and
 * the tests cover both outcomes. The last test passes its text through the JSON reader as well, to
 * show that a patch using many features at once is still well-formed.
 */
#include "synth/modular/patch/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// Uses EXPECT because a fatal ASSERT returns without a value and so cannot stand in a function
// that returns a string. After a failed write the caller still gets whatever text there is.
std::string patch_text(const ModularPatch& patch) {
  std::string text;
  const auto written = write_modular_patch(patch, text);
  EXPECT_TRUE(written.has_value());
  return text;
}

ModularPatch minimal_patch() {
  PatchBuilder builder;
  builder.patch().name = "p";
  return builder.build();
}

TEST(PatchJson, LegacyPatchWritesTheNineMembersInOrder) {
  // Comparing the whole text fixes the member order, the two-space indent and the missing newline
  // at the end. It also shows that optional members at their defaults, such as play_mode and
  // tuning_controls, are left out, while empty nodes, cables, macros and wavetables stay as empty
  // arrays.
  EXPECT_EQ(patch_text(minimal_patch()),
            "{\n"
            "  \"schema_version\": 46,\n"
            "  \"name\": \"p\",\n"
            "  \"nodes\": [],\n"
            "  \"cables\": [],\n"
            "  \"output\": 0,\n"
            "  \"voice\": {\n"
            "    \"envelope\": {\n"
            "      \"attack_ms\": 5.0,\n"
            "      \"decay_ms\": 150.0,\n"
            "      \"sustain\": 0.7,\n"
            "      \"release_ms\": 250.0\n"
            "    },\n"
            "    \"velocity_amount\": 1.0,\n"
            "    \"gain\": 0.5\n"
            "  },\n"
            "  \"macros\": [],\n"
            "  \"quality\": \"x1\",\n"
            "  \"wavetables\": []\n"
            "}");
}

// Writes the parameter object on its own, in the writer's default style, which is the indented
// one.
std::string parameters_text(const NodeParameters& parameters) {
  std::string text;
  json::Writer writer(text);
  EXPECT_TRUE(write_node_parameters(parameters, writer).has_value());
  return text;
}

TEST(PatchJson, NodeParameterNumbersAndLayout) {
  struct Case {
    ValuePrecision precision;
    double value;
    std::string_view text;
  };
  // Binary32 values print the shortest digits that identify the float: 1e12 is stored as
  // 999999995904 but written as 1000000000000.0. Large values switch to an exponent at 1e13 and
  // small ones at 1e-6, while 1e-5 is still spelt out. Negative zero keeps its sign, and NaN and
  // the infinities become null, since JSON has no number for them.
  const Case cases[] = {
      {ValuePrecision::Binary32, 0.1, "0.1"},
      {ValuePrecision::Binary32, 1e13, "1e+13"},
      {ValuePrecision::Binary32, 1e12, "1000000000000.0"},
      {ValuePrecision::Binary32, 3.0, "3.0"},
      {ValuePrecision::Binary32, -0.0, "-0.0"},
      {ValuePrecision::Binary32, std::numeric_limits<double>::quiet_NaN(), "null"},
      {ValuePrecision::Binary64, 1e-6, "1e-6"},
      {ValuePrecision::Binary64, 1e-5, "0.00001"},
      {ValuePrecision::Binary64, 0.1, "0.1"},
      {ValuePrecision::Binary64, -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    NodeParameters parameters = NodeParameters::of(c.precision);
    parameters.add(parameter_id(C::Cutoff), c.value);
    // Binary32 parameters sit directly in the object, while binary64 ones are wrapped in a
    // binary64 member, so the text records which precision the values had.
    const std::string expected = c.precision == ValuePrecision::Binary32
                                     ? "{\n  \"cutoff\": " + std::string(c.text) + "\n}"
                                     : "{\n  \"binary64\": {\n    \"cutoff\": " + std::string(c.text) + "\n  }\n}";
    EXPECT_EQ(parameters_text(parameters), expected) << c.text;
  }
  EXPECT_EQ(parameters_text(NodeParameters::of(ValuePrecision::Binary32)), "{}");
  // The wrapper stays even with no parameters in it, otherwise an empty binary64 set would read
  // the same as an empty binary32 one.
  EXPECT_EQ(parameters_text(NodeParameters::of(ValuePrecision::Binary64)), "{\n  \"binary64\": {}\n}");
}

TEST(PatchJson, IndexedParametersAreBoundedEverywhere) {
  // Indexes count from 0 and the names in the text from 1, so index 63 is written as
  // partial_ratio_64 and is the last one allowed.
  const ParameterId in_bound = parameter_id(C::PartialRatio, 63);
  const ParameterId past = parameter_id(C::PartialRatio, 64);
  // Puts one id in each of the three places a patch can hold it: a node's own parameter, a
  // modulation target and a macro route. The builder takes an index past the bound without
  // complaint, so the writer has to find it.
  const auto with = [](ParameterId node_parameter, ParameterId target, ParameterId route) {
    PatchBuilder builder;
    builder.node(1, node_kind::additive(64)).parameter(node_parameter, 1.0);
    builder.node(2, node_kind::plain(NodeType::Lfo));
    builder.modulation(NodePort{2, 0}, ParameterKey{1, target});
    builder.macro(0, 0.5).route(ParameterKey{1, route}, 1.0);
    return builder.build();
  };
  std::string text;
  ASSERT_TRUE(write_modular_patch(with(in_bound, in_bound, in_bound), text).has_value());
  EXPECT_NE(text.find("\"partial_ratio_64\": 1.0"), std::string::npos);

  // Each patch has exactly one bad id, in a different place, so a check missing from one of the
  // three would show up as a write that succeeds.
  const ModularPatch failing[] = {with(past, in_bound, in_bound), with(in_bound, past, in_bound),
                                  with(in_bound, in_bound, past)};
  for (const ModularPatch& patch : failing) {
    std::string out;
    const auto written = write_modular_patch(patch, out);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(display_text(written.error()), "indexed parameter exceeds its bound");
  }
}

TEST(PatchJson, ValuesOmissionsAndArrays) {
  PatchBuilder builder;
  builder.patch().name = "v";
  builder.node(1, node_kind::plain(NodeType::Vca));
  // The NaN scale has to come out as null and must not make the write fail.
  builder.cable(NodePort{1, 0}, NodePort{1, 1}, std::numeric_limits<double>::quiet_NaN(), 0.0);
  ModularPatch patch = builder.build();
  // This cable is added directly because it mixes precisions. The binary64 wrapper belongs to each
  // value, so the scale gets one and the offset beside it does not.
  patch.cables.push_back(Cable{NodePort{1, 0}, NodePort{1, 2}, MappingValue::binary64(0.1), MappingValue::binary32(0.1f)});
  // Negative zero compares equal to zero, so a plain comparison with the default would drop the
  // tuning_controls object. It has to be written, and once it is, its other members appear too,
  // with the unset reference as null.
  patch.tuning_controls.fine_cents = -0.0f;
  patch.samples.push_back(PatchSample{SampleId{4}, 44100, 440.0f, 1, {0.25f, -0.5f, 1.0f}, SampleEdge::Periodic,
                                      SumReduction::OrderedF64});
  patch.wavetables.push_back(PatchWavetable{WavetableId{2}, {}});
  const std::string text = patch_text(patch);

  EXPECT_NE(text.find("\"scale\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"scale\": {\n        \"binary64\": 0.1\n      },\n      \"offset\": 0.1\n"), std::string::npos);
  EXPECT_NE(text.find("\"tuning_controls\": {\n"
                      "    \"transpose_semitones\": 0.0,\n"
                      "    \"fine_cents\": -0.0,\n"
                      "    \"reference_hz\": null\n"
                      "  }"),
            std::string::npos);
  // The brace straight after the edge shows that it is the sample's last member: the OrderedF64
  // reduction is left out, whereas the BalancedF64 one in a later test is written.
  EXPECT_NE(text.find("\"pcm\": [\n        0.25,\n        -0.5,\n        1.0\n      ],\n      \"edge\": \"periodic\"\n    }"),
            std::string::npos);
  EXPECT_EQ(text.find("reduction"), std::string::npos);
  EXPECT_NE(text.find("\"id\": 2,\n      \"frames\": []"), std::string::npos);
  EXPECT_EQ(text.find("modulations"), std::string::npos);
  EXPECT_EQ(text.find("play_mode"), std::string::npos);
  // The closing quote in the search text matters: it matches a tuning member but not
  // tuning_controls, which this patch does contain.
  EXPECT_EQ(text.find("tuning\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(PatchJson, PlayModeAndGlideWriters) {
  // Gives a callback a writer in compact style and returns what it wrote, so a part writer can be
  // tested on its own without a patch around it.
  const auto compact = [](auto write) {
    std::string text;
    json::Writer writer(text, json::Style::Compact);
    write(writer);
    return text;
  };
  EXPECT_EQ(compact([](json::Writer& w) { serialize_play_mode(PlayMode::polyphonic(), w); }),
            "{\"type\":\"polyphonic\"}");
  // The order of these fields is not the order in the text, where priority comes first and glide
  // last.
  const MonoConfig config{glide_law::exponential({20.0f, 40.0f}), true, VelocityMode::FollowNote,
                          GlideApplication::OverlapOnly, NotePriority::HighestKey};
  EXPECT_EQ(compact([&](json::Writer& w) { serialize_play_mode(PlayMode::mono(config), w); }),
            "{\"type\":\"monophonic\",\"config\":{\"priority\":\"highest_key\",\"legato\":true,"
            "\"velocity\":\"follow_note\",\"glide_application\":\"overlap_only\","
            "\"glide\":{\"type\":\"exponential\",\"rise_ms\":20.0,\"fall_ms\":40.0}}}");
  // The member names carry the unit of the law: semitones per second for linear, milliseconds for
  // exponential. The 1e9 rate is below the point where exponents begin, so it is spelt out in
  // full.
  EXPECT_EQ(compact([](json::Writer& w) { serialize_glide_law(glide_law::linear({0.0f, 1e9f}), w); }),
            "{\"type\":\"linear\",\"rise_semitones_per_second\":0.0,\"fall_semitones_per_second\":1000000000.0}");
  EXPECT_EQ(compact([](json::Writer& w) { serialize_glide_law(GlideLaw{}, w); }), "{\"type\":\"off\"}");
  EXPECT_EQ(compact([](json::Writer& w) { serialize(NotePriority::LowestKey, w); }), "\"lowest_key\"");
}

TEST(PatchJson, InvalidUtf8NameIsTheWritersError) {
  ModularPatch patch = minimal_patch();
  // The byte 0xff cannot occur in UTF-8. It sits in a macro's name, not the patch's own, and the
  // writer must return an error for it.
  patch.macros.push_back(Macro{1, std::string("\xff"), MappingValue::binary32(0.0f), {}});
  std::string text;
  const auto written = write_modular_patch(patch, text);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), PatchJsonError::InvalidUtf8);
}

// A patch that carries every node kind, every optional member and every
// tuning form is written as text the strict reader accepts.
TEST(PatchJson, EveryKindAndFieldParses) {
  PatchBuilder builder(46);
  builder.precision(PrecisionLaw::Binary64, PrecisionLaw::Binary64, PrecisionLaw::Binary64, PrecisionLaw::Binary64,
                    ControlPrecision::Precise);
  const NodeKind kinds[] = {
      node_kind::oscillator(Waveform::Saw),
      node_kind::sync_oscillator(Waveform::Triangle),
      node_kind::comb_resonator(20, CombMode::DecayNegative),
      node_kind::unison(Waveform::Pulse, 7),
      node_kind::additive(16),
      node_kind::wavetable(WavetableId{1}),
      node_kind::lfo(LfoShape::Triangle),
      node_kind::filter(FilterMode::Highpass),
      node_kind::ladder_filter(LadderMode::Highpass),
      node_kind::math(MathOperation::Clamp),
      node_kind::colored_noise(3),
      node_kind::physical_noise(2),
      node_kind::sample_hold_bank(4),
      node_kind::trigger_delay(2),
      node_kind::slew(SlewMode::Exponential),
      node_kind::sequential_switch(3),
      node_kind::control_sequencer(8),
      node_kind::function_generator(4, FunctionGeneratorMode::Gated),
      node_kind::spectral_morph(8, SpectrumId{1}, MorphInterpolation::Cartesian),
      node_kind::sample_player(SampleId{1}),
      node_kind::granular(SampleId{1}, 12),
  };
  NodeId id = 1;
  for (const NodeKind& kind : kinds) builder.node(id++, kind).parameter(parameter_id(C::Gain), 0.5);
  // Goes through the node types by number, so types missing from the list above are written too,
  // in their plain form. The ids carry on after the 21 configured nodes.
  for (std::uint8_t t = 0; t < kNodeTypeCount; ++t) builder.node(id++, node_kind::plain(static_cast<NodeType>(t)));
  // Sets the optional per-node members on a single node, which is enough to have each of them
  // written once.
  PatchNode& last = builder.last_node();
  last.stochastic_identity = 9;
  last.sync_filter = SyncFilter::Cubic;
  last.phase_source_law = PhaseSourceLaw::Moment20;
  last.lfo_phase_law = EnvelopeLaw::Accurate;
  last.fm_numerics = NumericsMode::Binary64;
  builder.modulation(NodePort{1, 0}, ParameterKey{2, parameter_id(C::Cutoff)});
  builder.macro(3, 0.25).route(ParameterKey{2, parameter_id(C::Cutoff)}, 0.5);
  ModularPatch patch = builder.build();
  patch.name = "every \"kind\"\n";
  patch.voice_envelope_law = EnvelopeLaw::Accurate;
  patch.play_mode = PlayMode::mono(kFallbackMonoConfig);
  patch.quality = PatchQuality::X4;
  // The second frame is empty on purpose, as is the second frame of the spectrum below, so nested
  // empty arrays are parsed too.
  patch.wavetables.push_back(PatchWavetable{WavetableId{1}, {{0.0f, 1.0f}, {}}});
  // The scale mixes a ratio interval with a cents interval, and the mapping has one degree without
  // a value, so both interval forms and the missing entry are written.
  patch.tuning.value = PatchTuning::Scale{
      ScaleDefinition{"s", {ScaleInterval{ScaleInterval::Ratio{3, 2}}, ScaleInterval{ScaleInterval::Cents{1200.0}}}},
      KeyboardMapping{0, 127, 60, 69, 440.0, 2, {0, std::nullopt, 1}}};
  patch.tuning_controls = TuningControls{1.0f, 2.0f, 432.0};
  patch.control_memory = ControlMemory{kFallbackMonoConfig, LinearGlideRates{1.0f, 2.0f},
                                       ExponentialGlideTimes{3.0f, 4.0f}, 440.0};
  patch.spectra.push_back(PatchSpectrum{SpectrumId{1}, {{SpectrumPartial{1.0f, 0.5f, 0.0f}}, {}}});
  patch.samples.push_back(PatchSample{SampleId{1}, 48000, 261.6f, 2, {0.0f, 0.1f}, SampleEdge::Clamp,
                                      SumReduction::BalancedF64});
  const std::string text = patch_text(patch);
  // The reader only shows that the text is well-formed. The fragment search that follows shows
  // that the members are really there.
  json::Reader reader(text);
  EXPECT_TRUE(reader.ok()) << reader.error_text();
  for (const std::string_view member :
       {"\"control_precision\": \"precise\"", "\"mapping_precision\": \"binary64\"", "\"modulations\"",
        "\"voice_envelope_law\": \"accurate\"", "\"play_mode\"", "\"tuning\"", "\"tuning_controls\"",
        "\"control_memory\"", "\"spectra\"", "\"reduction\": \"balanced_f64\"", "\"type\": \"granular\"",
        "\"grains\": 12", "\"interpolation\": \"cartesian\"", "\"minimum_frequency_hz\": 20",
        "\"sync_filter\": \"cubic\"", "\"phase_source_law\": \"moment20\"", "\"degrees\""}) {
    EXPECT_NE(text.find(member), std::string::npos) << member;
  }

  // A patch holds one tuning form at a time, so key frequencies need a second write after
  // replacing the scale.
  PatchTuning frequencies;
  frequencies.value = PatchTuning::KeyFrequencies{"k", 60, {440.0, std::nullopt, std::numeric_limits<double>::infinity()}};
  patch.tuning = frequencies;
  const std::string second = patch_text(patch);
  EXPECT_TRUE(json::Reader(second).ok());
  // A key without a frequency and an infinite frequency both come out as null, so the text does
  // not tell them apart.
  EXPECT_NE(second.find("\"frequencies_hz\": [\n      440.0,\n      null,\n      null\n    ]"), std::string::npos);
}

}  // namespace
}  // namespace synth
