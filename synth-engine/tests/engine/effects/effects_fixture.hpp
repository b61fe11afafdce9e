#pragma once
// Engines of silent scripted tracks and small effect scenes for the insert
// effect tests, with a block loop that renders tracks through the effects
// the way the engine's render loop does.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "../fake_instrument.hpp"
#include "fx/graph/document.hpp"
#include "synth/engine/effects/handoff.hpp"
#include "synth/engine/engine.hpp"

namespace synth::test {

inline constexpr std::uint32_t kEffectSchema = 18;
using K = fx::EffectParameterKey;

struct SilentBuilder final : InstrumentBuilder {
  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(float, const InstrumentBuildRequest&,
                                                                          const dsp::ResourcePool*) override {
    auto instrument = std::make_unique<FakeInstrument>();
    instrument->model = GraphWork{};
    return instrument;
  }
};

inline SynthEngine engine_of(std::size_t tracks, std::optional<dsp::ResourcePool> pool = std::nullopt) {
  SilentBuilder builder;
  EngineSettings settings;
  settings.tracks.resize(tracks);
  return std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::move(pool), builder));
}

inline fx::EffectNode effect_node(std::uint32_t id, fx::EffectNodeKind kind, std::uint32_t source,
                                  std::map<fx::EffectParameterKey, double> parameters = {}) {
  std::vector<fx::EffectConnection> inputs;
  if (source != 0) inputs.push_back({source, 1.0});
  return {id, kind, std::move(parameters), std::move(inputs)};
}

inline fx::EffectNodeKind kind_of(fx::EffectKind kind) { return fx::EffectNodeKind::of(kind); }

// input → each kind in turn.
inline fx::EffectGraphDocument chain_of(const std::vector<fx::EffectNodeKind>& kinds,
                                        std::map<fx::EffectParameterKey, double> last_parameters = {}) {
  fx::EffectGraphDocument d{kEffectSchema, {effect_node(1, kind_of(fx::EffectKind::input), 0)}, 1};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i + 2);
    d.nodes.push_back(effect_node(id, kinds[i], id - 1, i + 1 == kinds.size() ? last_parameters : decltype(last_parameters){}));
  }
  d.output = static_cast<std::uint32_t>(d.nodes.size());
  return d;
}

// Latency 0, 42 and 384 frames.
inline fx::EffectGraphDocument plain_chain() { return chain_of({kind_of(fx::EffectKind::gain)}); }
inline fx::EffectGraphDocument saturating_chain() { return chain_of({kind_of(fx::EffectKind::saturation)}); }
inline fx::EffectGraphDocument limited_chain() { return chain_of({kind_of(fx::EffectKind::true_peak_limiter)}); }
// An echo into a plate reverb: long tails.
inline fx::EffectGraphDocument tail_chain(double reverb_mix = 0.3) {
  fx::EffectGraphDocument d = chain_of({fx::EffectNodeKind::echo(400.0f), kind_of(fx::EffectKind::reverb)},
                                       {{K::mix, reverb_mix}});
  d.nodes[1].parameters[K::delay_ms] = 30.0;
  return d;
}

inline fx::EffectBusGraph track_graph(std::uint8_t track, fx::EffectGraphDocument d) {
  return {fx::EffectBus::track_bus(track), std::move(d)};
}
inline fx::EffectBusGraph bus_graph(fx::EffectGraphDocument d) { return {fx::EffectBus::master(), std::move(d)}; }

inline SynthEngine installed(SynthEngine engine, const EffectScene& scene) {
  auto done = install_insert_effects(std::move(engine), scene);
  if (!done) throw std::runtime_error(done.error().display_text());
  return std::move(*done);
}

// A source that adds one deterministic signal per track: a noise burst over
// the first frames, silence after.
struct BurstSource {
  std::uint64_t frame = 0;
  std::uint64_t burst = 3000;
  unsigned seed = 1;

  void operator()(std::span<float> left, std::span<float> right) noexcept {
    for (std::size_t i = 0; i < left.size(); ++i) {
      const std::uint64_t t = frame + i;
      float x = 0.0f;
      if (t < burst) {
        // A small integer hash keeps this free of allocation and state.
        std::uint32_t h = static_cast<std::uint32_t>(t * 2654435761u) ^ (seed * 40503u);
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        x = static_cast<float>(h % 2001u) / 2000.0f - 0.5f;
      }
      left[i] += x;
      right[i] += -0.5f * x;
    }
  }
};

// Renders one block of n frames (at most 256) the way the render loop steps:
// each track through its chain and stage, then the bus graph.
inline void render_block(SynthEngine& engine, std::uint64_t frame, std::span<float> left, std::span<float> right,
                         double tempo = 120.0) {
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = 0.0f;
  for (std::size_t t = 0; t < engine.tracks().size(); ++t) {
    BurstSource source{frame, 3000, static_cast<unsigned>(t + 1)};
    engine.effects().render_track(t, tempo, left, right, TrackSourceRender(source));
  }
  engine.effects().process_bus(left, right, tempo);
}

inline SynthEngine enabled(SynthEngine engine, std::size_t capacity = 0) {
  auto done = enable_effect_handoff(std::move(engine), capacity);
  if (!done) throw std::runtime_error(done.error().display_text());
  return std::move(*done);
}

inline EffectPublisher publisher_of(const SynthEngine& engine) { return *engine.effects().publisher(); }

inline std::unique_ptr<PreparedEffects> reclaim(const EffectPublisher& publisher) {
  auto returned = publisher.mailbox->reclaim();
  return returned ? std::move(returned->payload) : nullptr;
}


}  // namespace synth::test
