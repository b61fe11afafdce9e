#pragma once
// The engine's binary scene encoding: the engine settings, the budget
// settings, the sample rate and every sample asset the programs use, written
// in one pass into one little-endian byte buffer in a canonical layout. The
// buffer is digested to identify the scene; nothing reads it back. Cold
// code: it allocates and writes JSON.
#include <cstdint>
#include <expected>

#include "synth/engine/budget.hpp"
#include "synth/scene/assets.hpp"
#include "synth/scene_records/codec.hpp"
#include "synth/scene/error.hpp"

namespace synth::scene_codec {

inline constexpr std::uint32_t kMinimumSceneVersion = 10;
inline constexpr std::uint32_t kMaximumSceneVersion = 41;
// The version of a scene without modular tracks.
inline constexpr std::uint32_t kPlainSceneVersion = 23;
// The first version that writes the moment limits of a work budget.
inline constexpr std::uint32_t kMomentLimitVersion = 28;
inline constexpr std::size_t kMaximumTracks = 256;
inline constexpr std::uint64_t kMaximumNotes = 1000000;
inline constexpr std::size_t kEffectBusJsonLimit = 0x800000;
inline constexpr std::size_t kPatchJsonLimit = 0x4000000;

// The program kind bytes of the encoding (not the factory's kind numbers).
enum class SceneProgramKind : std::uint8_t {
  Modular = 0,
  Subtractive = 1,
  Additive = 2,
  Fm = 3,
  Pluck = 4,
  Sampler = 5,
  Piano = 6,
  Guitar = 7,
  GuitarString = 8,
};

SceneProgramKind program_kind(const InstrumentBuildRequest& request) noexcept;

// The newest patch schema a scene version carries: 10..24 → version + 4,
// 25..41 → version + 5; 0 outside 10..41.
std::uint32_t patch_schema(std::uint32_t version) noexcept;

// The version scene preparation writes: chosen by the newest patch schema
// of the modular tracks (23 without any), raised to at least 28 when the
// work budget sets a moment limit.
std::uint32_t choose_version(const EngineSettings& config, const EngineBudgetSettings& settings) noexcept;

// A version outside 10..41, or a modular patch that uses a node kind or
// feature newer than the version's patch schema, is unsupported.
std::expected<void, SceneError> check_capabilities(std::uint32_t version, const EngineSettings& config);

// Registers the sampler's recording, or each zone recording of a piano
// bank.
std::expected<void, SceneError> collect_track_assets(const TrackSettings& track, SceneAssetRegistry& assets);

// The MPE routes, the work budget, the replacement settings and, when
// `write_buses`, the effect-bus JSON with its length.
std::expected<void, SceneError> encode_budget_settings(const EngineBudgetSettings& settings, SceneBuffer& buffer,
                                                       bool write_buses, std::uint32_t version);

// The kind byte, the identity and the body of one track's program.
std::expected<void, SceneError> encode_program(const TrackSettings& track, const SceneAssetRegistry& assets,
                                               SceneBuffer& buffer, std::uint32_t version);

// The whole scene. Any failure drops what was written.
std::expected<SceneBuffer, SceneError> encode_scene(std::uint32_t sample_rate, const EngineSettings& config,
                                                    const EngineBudgetSettings& settings, std::uint32_t version);

}  // namespace synth::scene_codec
