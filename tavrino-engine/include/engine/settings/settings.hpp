#pragma once
// The preferences records, their defaults, validation and tone presets, and
// the preferences file's JSON form. Preferences are validated, never
// sanitised: one bad value makes the whole record invalid.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

enum class AppLanguage : std::uint8_t { System = 0, English = 1, SimplifiedChinese = 2 };

enum class SettingsError : std::uint8_t {
  UnsupportedVersionOrRange,
  BrightnessOutOfRange,
  DampingOutOfRange,
  DecayOutOfRange,
  BodyOutOfRange,
  PickPositionOutOfRange,
  ReleaseOutOfRange,
  StereoWidthOutOfRange,
  LevelOutOfRange,
  OutputOutOfBounds,
};

// "Unsupported settings version or search range", "Audition brightness is
// outside its supported range", ..., "Audio output preferences exceed their
// supported bounds".
std::string_view display_text(SettingsError error) noexcept;

struct SearchOptions {
  std::uint8_t first = 0;
  std::uint8_t last = 24;
  std::uint8_t span = 4;
  bool barre = true;
  bool open_first = true;

  friend bool operator==(const SearchOptions&, const SearchOptions&) = default;
};

struct SoundSettings {
  float brightness = 0.72f;
  float damping = 0.30f;
  float decay_s = 4.5f;
  float body = 0.65f;
  float pick_position = 0.18f;
  float release_ms = 110.0f;
  float stereo_width = 1.0f;
  float level_db = 0.0f;

  // Every value finite and inside its inclusive range; the first failure in
  // field order names its label.
  std::expected<void, SettingsError> validate() const;
  // The first preset these settings equal exactly (stereo width 1.0, level
  // not NaN), or 4 when none does.
  std::uint8_t preset_index() const;
  // Writes a preset's six values and a stereo width of 1.0; keeps the level.
  void apply_preset(std::uint8_t index);

  friend bool operator==(const SoundSettings&, const SoundSettings&) = default;
};

struct OutputSettings {
  std::optional<std::string> device;       // absent: the system's default device
  std::optional<std::uint32_t> sample_rate; // absent: the device's own rate
  std::uint32_t buffer_frames = 512;

  std::expected<void, SettingsError> validate() const;

  friend bool operator==(const OutputSettings&, const OutputSettings&) = default;
};

struct AuditionSettings {
  SoundSettings sound;
  OutputSettings output;

  std::expected<void, SettingsError> validate() const;

  friend bool operator==(const AuditionSettings&, const AuditionSettings&) = default;
};

struct AppPreferences {
  std::uint32_t schema = 1;
  AppLanguage language = AppLanguage::System;
  bool dark = true;
  bool auto_audition = true;
  bool looping = false;
  SearchOptions search;
  AuditionSettings audition;

  std::expected<void, SettingsError> validate() const;

  friend bool operator==(const AppPreferences&, const AppPreferences&) = default;
};

struct TonePreset {
  std::string_view label;
  float brightness;
  float damping;
  float decay_s;
  float body;
  float pick_position;
  float release_ms;
};

// "Balanced" (the defaults), "Warm", "Bright", "Muted".
extern const std::array<TonePreset, 4> kTonePresets;

namespace preferences {

// The file's bytes: pretty JSON, two spaces, no final line break. Fails only
// on text that is not valid UTF-8 or a float that is not finite (the writer's
// error).
std::expected<std::string, std::string> encode(const AppPreferences& preferences);
// Strict reading; the error is the JSON reader's text. Does not validate.
std::expected<AppPreferences, std::string> decode(std::string_view bytes);

} // namespace preferences
} // namespace engine
