#pragma once
// The error of every harmony operation: a kind and the text it carries.
#include <cstdint>
#include <string>
#include <string_view>

namespace harmony {

enum class HarmonyErrorKind : std::uint8_t {
  InvalidRoot,
  InvalidChordName,
  UnsupportedChordQuality,
  InvalidDegree,
  InvalidScale,
  InvalidPitch,
  InvalidMelodyTargets,
};

struct HarmonyError {
  HarmonyErrorKind kind;
  // The offending text as the failing operation saw it.
  std::string text;

  static HarmonyError invalid_root(std::string_view text) { return {HarmonyErrorKind::InvalidRoot, std::string(text)}; }
  static HarmonyError invalid_chord_name(std::string_view text) { return {HarmonyErrorKind::InvalidChordName, std::string(text)}; }
  static HarmonyError unsupported_chord_quality(std::string_view text) {
    return {HarmonyErrorKind::UnsupportedChordQuality, std::string(text)};
  }

  // The user-facing message, e.g. "invalid root: H".
  std::string display_text() const;

  friend bool operator==(const HarmonyError&, const HarmonyError&) = default;
};

std::string display_text(const HarmonyError& error);

} // namespace harmony
