#pragma once
// The effect chain of a guitar track at its defaults: input, peak equalizer,
// compressor, stereo chorus, 2 s echo, plate reverb, linked bus dynamics,
// each node fed by the one before.
#include <cstdint>
#include <vector>

#include "fx/graph/document.hpp"

namespace bench_support {

// input → each kind in turn, every parameter at its default.
inline fx::EffectGraphDocument effect_chain(const std::vector<fx::EffectNodeKind>& kinds) {
  fx::EffectGraphDocument d{18, {{1, fx::EffectNodeKind::of(fx::EffectKind::input), {}, {}}}, 1};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i + 2);
    d.nodes.push_back({id, kinds[i], {}, {{id - 1, 1.0}}});
  }
  d.output = static_cast<std::uint32_t>(d.nodes.size());
  return d;
}

inline fx::EffectGraphDocument guitar_track_chain() {
  using fx::EffectKind;
  using fx::EffectNodeKind;
  return effect_chain({EffectNodeKind::equalizer(fx::EqualizerMode::peak), EffectNodeKind::of(EffectKind::compressor),
                       EffectNodeKind::of(EffectKind::stereo_chorus), EffectNodeKind::echo(2000.0f),
                       EffectNodeKind::of(EffectKind::reverb), EffectNodeKind::of(EffectKind::linked_bus_dynamics)});
}

} // namespace bench_support
