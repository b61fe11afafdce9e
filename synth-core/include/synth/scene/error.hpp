#pragma once
// The errors of the engine's binary scene encoding, with their texts.
#include <cstdint>
#include <string>

#include "synth/scene/codec.hpp"

namespace synth {

struct SceneError {
  enum class Kind : std::uint8_t {
    // "scene exceeds its bounded document/assets/notes limit"
    Limit,
    // "invalid or noncanonical scene file"
    Noncanonical,
    // The operating system's text for a failed file operation.
    Io,
  };

  Kind kind = Kind::Limit;
  std::string io_text;  // Io only

  static SceneError limit() { return {Kind::Limit, {}}; }
  static SceneError noncanonical() { return {Kind::Noncanonical, {}}; }
  static SceneError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // Every appender failure is the limit.
  static SceneError from(SceneAppendError) { return limit(); }

  friend bool operator==(const SceneError&, const SceneError&) = default;
};

std::string display_text(const SceneError& error);

}  // namespace synth
