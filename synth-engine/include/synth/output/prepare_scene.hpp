#pragma once
// Scene preparation: an engine description validated, written in the binary
// scene encoding and digested with SHA-256, and the engine built from the
// prepared scene. Runs cold, on the thread that starts an output.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "dsp/memory/resources.hpp"
#include "synth/engine/budget.hpp"
#include "synth/scene_records/codec.hpp"
#include "synth/scene/error.hpp"

namespace synth::scene {

inline constexpr std::uint32_t kMinimumSceneRate = 8000;
inline constexpr std::uint32_t kMaximumSceneRate = 384000;

// What preparation made: the settings it was given, the encoding (shared,
// never changed) and its digest, and the rate. Immutable once made.
class PreparedScene {
 public:
  const EngineSettings& config() const noexcept { return config_; }
  const EngineBudgetSettings& settings() const noexcept { return settings_; }
  const std::shared_ptr<const SceneBuffer>& encoding() const noexcept { return encoding_; }
  const std::array<std::uint8_t, 32>& digest() const noexcept { return digest_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  friend std::expected<PreparedScene, SceneError> prepare_scene(std::uint32_t, EngineSettings, EngineBudgetSettings);

  PreparedScene(EngineSettings config, EngineBudgetSettings settings, std::shared_ptr<const SceneBuffer> encoding,
                const std::array<std::uint8_t, 32>& digest, std::uint32_t sample_rate)
      : config_(std::move(config)),
        settings_(std::move(settings)),
        encoding_(std::move(encoding)),
        digest_(digest),
        sample_rate_(sample_rate) {}

  EngineSettings config_;
  EngineBudgetSettings settings_;
  std::shared_ptr<const SceneBuffer> encoding_;
  std::array<std::uint8_t, 32> digest_{};
  std::uint32_t sample_rate_ = 0;
};

// The rate (8000..=384000, checked first), the engine set-up check, the
// effect storage for the rate, the version choice, the encoding and its
// digest. Both inputs are taken over and released on failure.
std::expected<PreparedScene, SceneError> prepare_scene(std::uint32_t sample_rate, EngineSettings config,
                                                       EngineBudgetSettings settings);

// The budgeted construction from the scene's settings, rate and a copy of
// its configuration, without a resolver.
std::expected<SynthEngine, SceneError> build_engine_from_scene(const PreparedScene& scene);

// The resolver admission check over the scene's tracks (its refusal carried
// as the engine set-up error's admission variant), then the same
// construction against the resolver.
std::expected<SynthEngine, SceneError> build_engine_from_scene_resolved(const PreparedScene& scene,
                                                                        const dsp::ResourcePool& resolver);

}  // namespace synth::scene
