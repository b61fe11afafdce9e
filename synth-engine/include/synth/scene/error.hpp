#pragma once
// The errors of scene preparation and of the engine's binary scene encoding,
// with their texts. A scene error may carry an engine set-up error, shown as
// that error's own text.
#include <cstdint>
#include <memory>
#include <string>

#include "synth/scene_records/codec.hpp"

namespace synth {

struct EngineSetupError;

struct SceneError {
  enum class Kind : std::uint8_t {
    // "scene sample rate must be 8..=384kHz"
    SampleRate,
    // "scene exceeds its bounded document/assets/notes limit"
    Limit,
    // "invalid or noncanonical scene file"
    Noncanonical,
    // "unsupported scene schema or engine/work-model contract"
    Unsupported,
    // "streamed scene asset requires an explicit resolver"
    ResolverRequired,
    // "external scene asset content differs from its saved reference"
    AssetDiffers,
    // "scene source requires piano-streaming support"
    PianoStreaming,
    // "invalid scene description: " and the reason.
    Description,
    // The engine set-up error's text.
    EngineSetup,
    // The operating system's text for a failed file operation.
    Io,
  };

  Kind kind = Kind::Limit;
  std::string io_text;  // Io: the OS text; Description: the reason
  std::shared_ptr<const EngineSetupError> setup;  // EngineSetup only

  static SceneError of(Kind kind) { return {kind, {}, {}}; }
  static SceneError sample_rate() { return of(Kind::SampleRate); }
  static SceneError limit() { return of(Kind::Limit); }
  static SceneError noncanonical() { return of(Kind::Noncanonical); }
  static SceneError unsupported() { return of(Kind::Unsupported); }
  static SceneError description(std::string reason) { return {Kind::Description, std::move(reason), {}}; }
  static SceneError engine_setup(EngineSetupError error);
  static SceneError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  // Every appender failure is the limit.
  static SceneError from(SceneAppendError) { return limit(); }

  friend bool operator==(const SceneError& a, const SceneError& b);
};

std::string display_text(const SceneError& error);

}  // namespace synth
