/*
 * Checks the patch data model without writing any JSON: when two node kinds are equal, what a new
 * patch starts with, how the builder stores numbers, and how errors read as text. The builder
 * tests look at the finished patch field by field, where the precision chosen on the builder
 * decides which of two value lists a parameter goes to. The error tests compare display and debug
 * texts as whole strings, so a change of wording fails here.
 */
#include "synth/modular/patch/patch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synth/modular/kinds/parameter_ids.hpp"

namespace synth {
namespace {

using C = ParameterCode;

TEST(NodeKindEq, ComparesTheConfigurationOfTheKindOnly) {
  EXPECT_FALSE(NodeKind::eq(node_kind::unison(Waveform::Saw, 4), node_kind::unison(Waveform::Pulse, 4)));
  EXPECT_TRUE(NodeKind::eq(node_kind::unison(Waveform::Saw, 4), node_kind::unison(Waveform::Saw, 4)));
  EXPECT_FALSE(NodeKind::eq(node_kind::unison(Waveform::Saw, 4), node_kind::unison(Waveform::Saw, 5)));
  EXPECT_TRUE(NodeKind::eq(node_kind::plain(NodeType::Noise), node_kind::plain(NodeType::Noise)));
  EXPECT_FALSE(NodeKind::eq(node_kind::plain(NodeType::Noise), node_kind::plain(NodeType::Constant)));
  // A field the kind does not carry plays no part.
  NodeKind stray = node_kind::plain(NodeType::Noise);
  // The count is set on a kind that has none. Equality must ignore it, or a leftover value would
  // make two identical nodes differ.
  stray.count = 9;
  EXPECT_TRUE(NodeKind::eq(stray, node_kind::plain(NodeType::Noise)));
  NodeKind oscillator = node_kind::oscillator(Waveform::Sine);
  // An oscillator is told apart by its waveform, so a changed mode plays no part here.
  oscillator.mode = 2;
  EXPECT_TRUE(NodeKind::eq(oscillator, node_kind::oscillator(Waveform::Sine)));

  // A spectral morph compares its spectrum and its interpolation as well, so each line below
  // changes just one of them.
  const auto morph = node_kind::spectral_morph(8, SpectrumId{1}, MorphInterpolation::Polar);
  EXPECT_FALSE(NodeKind::eq(morph, node_kind::spectral_morph(8, SpectrumId{2}, MorphInterpolation::Polar)));
  EXPECT_FALSE(NodeKind::eq(morph, node_kind::spectral_morph(8, SpectrumId{1}, MorphInterpolation::Cartesian)));
  EXPECT_FALSE(NodeKind::eq(node_kind::comb_resonator(20, CombMode::Feedback),
                            node_kind::comb_resonator(30, CombMode::Feedback)));
  EXPECT_FALSE(NodeKind::eq(node_kind::granular(SampleId{1}, 8), node_kind::granular(SampleId{1}, 16)));
}

// These are the values a patch has when nothing has been set. Changing one changes new patches,
// and a missing control_memory is a state of its own, not a set of zeros.
TEST(ModularPatch, DefaultsOfANewPatch) {
  const ModularPatch patch;
  EXPECT_EQ(patch.schema_version, 46u);
  EXPECT_EQ(patch.voice.envelope.attack_ms, 5.0f);
  EXPECT_EQ(patch.voice.envelope.release_ms, 250.0f);
  EXPECT_EQ(patch.voice.gain, 0.5f);
  EXPECT_FALSE(patch.play_mode.is_monophonic());
  EXPECT_TRUE(patch.tuning.is_equal_temperament());
  EXPECT_FALSE(patch.control_memory.has_value());
}

TEST(PatchBuilder, StoresValuesInThePatchPrecisions) {
  PatchBuilder builder;
  builder.precision(PrecisionLaw::Binary64, PrecisionLaw::Binary64, PrecisionLaw::Binary64, PrecisionLaw::Binary64,
                    ControlPrecision::Precise);
  builder.node(1, node_kind::filter(FilterMode::Lowpass)).parameter(parameter_id(C::Cutoff), 0.1);
  // The cable leads to node 2, which is never added. The builder stores it as given and does not
  // check that its ends exist.
  builder.cable({1, 0}, {2, 3}, 0.5).macro(3, 0.25).route({1, parameter_id(C::Cutoff)}, 0.1).output(1);
  const ModularPatch patch = builder.build();
  ASSERT_EQ(patch.nodes.size(), 1u);
  EXPECT_EQ(patch.nodes[0].parameters.precision, ValuePrecision::Binary64);
  // This is an exact comparison with the double 0.1. A value that had passed through a float on
  // the way would come back as about 0.10000000149 and fail.
  EXPECT_EQ(patch.nodes[0].parameters.binary64[0].value, 0.1);
  EXPECT_EQ(patch.cables[0].scale, MappingValue::binary64(0.5));
  EXPECT_EQ(patch.macros[0].routes[0].depth, MappingValue::binary64(0.1));
  EXPECT_EQ(patch.output, 1u);

  // Without a precision call the builder stores binary32, so the same 0.1 is narrowed to 0.1f and
  // lands in the other list.
  PatchBuilder narrow;
  narrow.node(1, node_kind::filter(FilterMode::Lowpass)).parameter(parameter_id(C::Cutoff), 0.1);
  narrow.cable({1, 0}, {2, 0}, 0.1);
  // The builder can be built more than once: the second call on the next line still finds the
  // cable.
  EXPECT_EQ(narrow.build().nodes[0].parameters.binary32[0].value, 0.1f);
  EXPECT_EQ(narrow.build().cables[0].scale, MappingValue::binary32(0.1f));
}

TEST(ModularPatchError, DisplayTexts) {
  using E = ModularPatchError;
  const ParameterKey key{3, parameter_id(C::Cutoff)};
  struct Case {
    ModularPatchError error;
    std::string_view text;
  };
  // Numbers in messages follow other rules than in JSON: 1e-7 is spelt out as 0.0000001, and NaN
  // and minus infinity appear by name where JSON has null. Errors with a category of their own put
  // a prefix before the detail, while source transport errors show their text without one.
  const Case cases[] = {
      {E::invalid_patch("unsupported schema 47"), "invalid modular patch: unsupported schema 47"},
      {E{E::InvalidParameter{key, 1e-7f}},
       "invalid parameter ParameterKey { node: NodeId(3), parameter: Cutoff }: 0.0000001"},
      {E{E::InvalidParameter{key, std::numeric_limits<float>::quiet_NaN()}},
       "invalid parameter ParameterKey { node: NodeId(3), parameter: Cutoff }: NaN"},
      {E{E::InvalidParameterBinary64{{2, parameter_id(C::PartialRatio, 0)}, -std::numeric_limits<double>::infinity()}},
       "invalid parameter ParameterKey { node: NodeId(2), parameter: PartialRatio(0) }: -inf"},
      {E{E::InvalidParameterBinary64{key, 0.1}},
       "invalid parameter ParameterKey { node: NodeId(3), parameter: Cutoff }: 0.1"},
      {E{PatchJsonError::IndexedParameterOutOfBound}, "modular patch JSON: indexed parameter exceeds its bound"},
      {E{E::InvalidTuning{"empty scale"}}, "invalid tuning: empty scale"},
      {E{SpectralFrameError{SpectralFrameError::FrameValue{"X", 2, 5}}}, "invalid spectral X at frame 2, partial 5"},
      {E{SpectralFrameError{SpectralFrameError::FrameShape{"X"}}}, "invalid spectral frame shape: X"},
      {E{E::InvalidSampledSource{"no frames"}}, "invalid sampled source: no frames"},
      {E{SourceTransportError{SourceTransportError::Kind::TickOverflow}}, "source transport tick arithmetic overflow"},
      {E{SourceTransportError{SourceTransportError::Kind::EpochPrecedesAlignedInput}},
       "source transport epoch precedes an aligned input"},
      {E{SourceTransportError::fractional(InternalPhaseTicks{5})},
       "fractional source transport InternalPhaseTicks(5) is unsupported by the whole-frame runtime"},
      {E{SourceTransportError{SourceTransportError::Kind::CapacityExceeded}},
       "source transport exceeds the whole-frame runtime capacity"},
      {E{AdmissionError{AdmissionError::UnsupportedInstrument{}}},
       display_text(AdmissionError{AdmissionError::UnsupportedInstrument{}})},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.error), c.text);
}

}  // namespace
}  // namespace synth

namespace synth {
namespace {

TEST(SourceTransportError, DebugForms) {
  using K = SourceTransportError::Kind;
  // Only the fractional error carries a value, the tick count, so it is made through its own
  // function and shows the 5 in its text. The others are fully described by their kind.
  const std::pair<SourceTransportError, const char*> cases[] = {
      {{K::TickOverflow}, "TickOverflow"},
      {{K::EpochPrecedesAlignedInput}, "EpochPrecedesAlignedInput"},
      {SourceTransportError::fractional(InternalPhaseTicks{5}), "FractionalTransport(InternalPhaseTicks(5))"},
      {{K::CapacityExceeded}, "CapacityExceeded"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

}  // namespace
}  // namespace synth
