/*
 * Turns an engine config into a prepared scene with its encoded bytes and SHA-256 digest, and
 * builds engines from such scenes. prepare_scene checks rate, setup and effect storage before it
 * encodes and hashes. Both public build functions end in one helper that reads the scene's
 * settings, rate and config; the resolved one checks asset admission first.
 */
#include "synth/output/prepare_scene.hpp"

#include "base/sha256.hpp"
#include "fx/graph/setup.hpp"
#include "synth/output/output_engine.hpp"
#include "synth/scene/encoding.hpp"

namespace synth::scene {

std::expected<PreparedScene, SceneError> prepare_scene(std::uint32_t sample_rate, EngineSettings config,
                                                       EngineBudgetSettings settings) {
  if (sample_rate < kMinimumSceneRate || sample_rate > kMaximumSceneRate) {
    return std::unexpected(SceneError::sample_rate());
  }
  if (auto valid = engine_setup::validate(settings, config); !valid) {
    return std::unexpected(SceneError::engine_setup(std::move(valid.error())));
  }
  const auto tracks = static_cast<std::uint32_t>(config.tracks.size());
  // Only a failure matters here: the storage result is tested and dropped, so effects that cannot
  // be laid out for this track count and rate are refused before encoding.
  if (auto storage = fx::fx_graph::storage_for_scene(settings.effect_buses, tracks, static_cast<float>(sample_rate));
      !storage) {
    return std::unexpected(SceneError::engine_setup(EngineSetupError::EffectGraph{std::move(storage.error())}));
  }
  const std::uint32_t version = scene_codec::choose_version(config, settings);
  auto encoded = scene_codec::encode_scene(sample_rate, config, settings, version);
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  // The hash has to read the bytes before they are moved into the shared buffer below.
  base::Sha256 hash;
  hash.update(std::span<const std::uint8_t>(*encoded));
  const std::array<std::uint8_t, 32> digest = hash.finish();
  auto encoding = std::make_shared<const SceneBuffer>(std::move(*encoded));
  // The config and settings are moved only now, since validation, the version choice and the
  // encoder all read them above.
  return PreparedScene(std::move(config), std::move(settings), std::move(encoding), digest, sample_rate);
}

namespace {

// Takes the scene by const reference, so one prepared scene can serve several builds.
std::expected<SynthEngine, SceneError> build(const PreparedScene& scene, std::optional<dsp::ResourcePool> resolver) {
  auto engine = SynthEngine::construct_with_budget(scene.settings(), static_cast<float>(scene.sample_rate()),
                                                   scene.config(), std::move(resolver));
  if (!engine) return std::unexpected(SceneError::engine_setup(std::move(engine.error())));
  return std::move(*engine);
}

}  // namespace

std::expected<SynthEngine, SceneError> build_engine_from_scene(const PreparedScene& scene) {
  return build(scene, std::nullopt);
}

std::expected<SynthEngine, SceneError> build_engine_from_scene_resolved(const PreparedScene& scene,
                                                                        const dsp::ResourcePool& resolver) {
  // Checked before construction, so assets from another pool are reported as an Admission error
  // and no engine is started.
  if (auto admitted = output::output_engine::check_admission(scene.config(), resolver); !admitted) {
    return std::unexpected(SceneError::engine_setup(EngineSetupError::Admission{admitted.error()}));
  }
  return build(scene, resolver);
}

}  // namespace synth::scene
