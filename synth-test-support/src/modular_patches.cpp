/*
 * Builds a small modular patch and monophonic play settings from plain arguments. One flag picks
 * the precision of the builder and of the modulation amounts alike; the patch is then wired node
 * by node and returned behind a shared pointer to const.
 */
#include "synth_test/modular_patches.hpp"

#include "synth/instruments/oscillator/waveform.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"

namespace synth_test {

synth::PatchPrecision patch_precision(bool wide) {
  synth::PatchPrecision precision;
  if (wide) {
    precision.signals = precision.parameters = precision.targets = precision.mappings = synth::ValuePrecision::Binary64;
  }
  return precision;
}

std::shared_ptr<const synth::CompiledPatch> subtractive_modular_patch(bool wide, std::uint8_t quality) {
  using synth::NodeKind;
  using synth::NodeType;
  using synth::ParameterCode;
  const synth::PatchPrecision precision = patch_precision(wide);
  // The amounts are made in the same width as the mapping precision given to the builder, so both
  // must follow the flag.
  const synth::MappingValue depth = wide ? synth::MappingValue::binary64(800.0) : synth::MappingValue::binary32(800.0f);
  const synth::MappingValue none = wide ? synth::MappingValue::binary64(0.0) : synth::MappingValue::binary32(0.0f);
  synth::ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Oscillator, static_cast<std::uint8_t>(synth::Waveform::Saw)});
  b.node(2, NodeKind{NodeType::Oscillator, static_cast<std::uint8_t>(synth::Waveform::Pulse)});
  b.node(3, NodeKind{NodeType::Mixer}).node(4, NodeKind{NodeType::StateVariableFilter});
  b.node(5, NodeKind{NodeType::Vca}).node(6, NodeKind{NodeType::Envelope}).node(7, NodeKind{NodeType::Lfo});
  b.node(8, NodeKind{NodeType::Output}).output(8).quality(quality);
  b.parameter({4, synth::parameter_id(ParameterCode::Cutoff)}, 1500.0);
  b.parameter({7, synth::parameter_id(ParameterCode::Rate)}, 3.0);
  // The oscillators enter mixer inputs 0 and 1, and the signal then runs through nodes 3, 4 and 5.
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).cable({3, 0}, {4, 0}).cable({4, 0}, {5, 0});
  // The envelope takes the second input of the VCA, whose one output feeds both inputs of the
  // output node.
  b.cable({6, 0}, {5, 1}).cable({5, 0}, {8, 0}).cable({5, 0}, {8, 1});
  // The LFO moves the cutoff from its base of 1500 with a depth of 800; the last amount is zero.
  b.modulation({7, 0}, {4, synth::parameter_id(ParameterCode::Cutoff)}, depth, none);
  return std::make_shared<const synth::CompiledPatch>(b.build());
}

synth::MonoConfig mono_config(synth::GlideLaw glide) {
  synth::MonoConfig c = synth::kFallbackMonoConfig;
  c.glide = glide;
  return c;
}

synth::InstrumentParameters monophonic_parameters(synth::GlideLaw glide) {
  synth::InstrumentParameters p;
  p.play = synth::PlayMode::mono(mono_config(glide));
  return p;
}

}  // namespace synth_test
