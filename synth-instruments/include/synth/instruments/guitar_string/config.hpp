#pragma once
// The settings of one guitar string and where a key falls on its fretboard.
// Plain records and pure functions; nothing here allocates.
#include <cstdint>

namespace synth {

struct GuitarConfig {
  float decay_s = 4.2f;  // 60 dB ringing time of the open string
  float damping = 0.3f;
  float brightness = 0.72f;
  float pick_position = 0.18f;  // fraction of the string length
  float attack_ms = 0.6f;
  float release_ms = 110.0f;
  float body = 0.65f;
  float body_scale = 1.0f;
  float pan = 0.0f;
  float gain = 0.75f;
  std::uint32_t seed = 1730458497u;
  // Identity: which string this is. An open key outside 24..96 or a capo
  // above 12 silences every note.
  std::uint8_t open_key = 40;
  std::uint8_t capo = 0;
  std::uint8_t string = 0;

  // Each float: non-finite takes its default, then it is clamped to range. A
  // zero seed takes the default seed. The identity fields are kept.
  static GuitarConfig sanitize(const GuitarConfig& config) noexcept;

  friend constexpr bool operator==(const GuitarConfig&, const GuitarConfig&) = default;
};

// The three string-loop multipliers a key's place on the fretboard gives.
struct ZoneMultipliers {
  float decay_factor = 1.0f;
  float damping_offset = 0.0f;
  float attack_factor = 1.0f;

  friend constexpr bool operator==(const ZoneMultipliers&, const ZoneMultipliers&) = default;
};

struct KeyZone {
  static constexpr std::uint8_t kOpen = 0;
  static constexpr std::uint8_t kCapo = 1;
  static constexpr std::uint8_t kFretted = 2;
  static constexpr std::uint8_t kNone = 3;

  std::uint8_t zone = kNone;
  std::uint8_t fret = 0;  // frets above the capo

  // Keys from the open key plus the capo up to the 24th fret sound.
  static KeyZone locate(std::uint8_t open_key, std::uint8_t capo, std::uint8_t key) noexcept;
  // The multipliers of a zone; fretted zones interpolate the fret table at
  // the absolute fret (fret + capo).
  static ZoneMultipliers multipliers(std::uint8_t zone, std::uint8_t fret, std::uint8_t capo) noexcept;

  friend constexpr bool operator==(const KeyZone&, const KeyZone&) = default;
};

}  // namespace synth
