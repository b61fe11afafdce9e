/*
 * Builds small effect graph documents and turns them into runtimes. make_node and of shorten the
 * writing of nodes, chain_of links a list of kinds behind an input node, and runtime_of prepares a
 * document and constructs the runtime from the result.
 */
#pragma once
// Small effect graph documents for the runtime tests.
#include <vector>

#include "fx/graph/document.hpp"
#include "fx/graph/runtime.hpp"
#include "fx/graph/setup.hpp"

namespace fx::testing {

inline constexpr std::uint32_t kSchema = 18;

inline EffectNode make_node(std::uint32_t id, EffectNodeKind kind, std::vector<EffectConnection> inputs = {},
                            std::map<EffectParameterKey, double> parameters = {}) {
  // EffectNode holds its parameters before its inputs, the reverse of the arguments here, where
  // inputs come first because tests give them more often than parameters.
  return {id, kind, std::move(parameters), std::move(inputs)};
}
inline EffectNodeKind of(EffectKind k) { return EffectNodeKind::of(k); }

// The kinds this build can run, one each, with the payloads chosen here.
inline std::vector<EffectNodeKind> runnable_kinds() {
  // The expander is listed twice, with its long lookahead and with none, so that both a delayed
  // and an undelayed one run.
  return {of(EffectKind::gain),
          of(EffectKind::mixer),
          EffectNodeKind::equalizer(EqualizerMode::peak),
          EffectNodeKind::echo(500.0f),
          of(EffectKind::reverb),
          of(EffectKind::stereo_width),
          of(EffectKind::linked_bus_dynamics),
          of(EffectKind::compressor),
          EffectNodeKind::soft_clipper(ClipperCurve::tanh),
          of(EffectKind::chorus),
          EffectNodeKind::phaser(6),
          of(EffectKind::stereo_tremolo),
          of(EffectKind::auto_pan),
          of(EffectKind::saturation),
          of(EffectKind::true_peak_limiter),
          of(EffectKind::multiband_compressor),
          of(EffectKind::stereo_phaser),
          of(EffectKind::harmonic_drive),
          of(EffectKind::resonance_suppressor),
          of(EffectKind::harmonic_tremolo),
          of(EffectKind::octave_synth),
          of(EffectKind::stereo_detune),
          of(EffectKind::room_reverb),
          of(EffectKind::acoustic_room),
          of(EffectKind::rotary_speaker),
          of(EffectKind::de_esser),
          of(EffectKind::transient_shaper),
          of(EffectKind::envelope_filter),
          of(EffectKind::dynamic_equalizer),
          EffectNodeKind::expander(ExpanderLookahead::long_),
          EffectNodeKind::expander(ExpanderLookahead::off),
          of(EffectKind::stereo_delay),
          of(EffectKind::pattern_delay),
          of(EffectKind::stereo_chorus),
          of(EffectKind::flanger)};
}

// input → every kind in a chain → output.
inline EffectGraphDocument chain_of(const std::vector<EffectNodeKind>& kinds) {
  EffectGraphDocument d{kSchema, {make_node(1, of(EffectKind::input))}, 1};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Id 1 is the input, so kind i gets id i + 2 and is fed by the node just before it: kinds 0
    // and 1 become nodes 2 and 3, fed by 1 and 2.
    const auto id = static_cast<std::uint32_t>(i + 2);
    d.nodes.push_back(make_node(id, kinds[i], {{id - 1, 1.0}}));
  }
  // Ids run from 1 without gaps, so the node count is also the last id. An empty list leaves the
  // input node as the output.
  d.output = static_cast<std::uint32_t>(d.nodes.size());
  return d;
}

inline EffectGraphRuntime runtime_of(const EffectGraphDocument& d, float rate = 48000.0f) {
  auto prepared = fx_graph::prepare_runtime(d, rate);
  // Thrown rather than asserted, because a gtest fatal assertion cannot be used in a function that
  // returns a value; the test fails with the preparation error as its message.
  if (!prepared) throw std::runtime_error(prepared.error().display_text());
  return EffectGraphRuntime::construct(*prepared);
}

} // namespace fx::testing
