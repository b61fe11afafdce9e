#pragma once
// Sounding pitches of a shape.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "fret/error/error.hpp"
#include "fret/pitch/class/string_fret.hpp"

namespace fret {

// Six open MIDI pitches, lowest string first (a capo already added).
using OpenPitches = std::array<std::uint8_t, kStringCount>;
using Pitches = std::array<std::optional<std::uint8_t>, kStringCount>;

inline constexpr std::string_view kFretZeroText = "Fret zero must be represented as Open";
inline constexpr std::string_view kFretRangeText = "A fret exceeds the instrument range";
inline constexpr std::string_view kFrettedPitchText = "A fretted pitch exceeds MIDI 127";
inline constexpr std::string_view kOpenPitchText = "An open-string pitch exceeds MIDI 127";
inline constexpr std::string_view kVoicingCheckText =
    "String frets and sounding pitches disagree or exceed their range";

// The sounding form of a shape.
struct Voicing {
  Pitches pitches{};
  Frets frets{};

  // Consistency of the six entries on their own (no open pitches needed).
  std::expected<void, std::string_view> check() const;

  friend bool operator==(const Voicing&, const Voicing&) = default;
};

namespace pitch {

// Pitches of six string states over the open pitches, or `InvalidVoicing`
// with the first failure, string by string from the lowest.
std::expected<Voicing, PhraseError> sounding_pitches(const OpenPitches& open, const Frets& frets);

struct StringPitch {
  bool sounds = false;
  std::uint8_t pitch = 0;
};

// Pitch of one string, in 8 bits and without a range check: for values the
// caller has already bounded (the voicing search).
constexpr StringPitch string_pitch(const OpenPitches& open, const Frets& frets,
                                   std::size_t index) noexcept {
  const StringFret f = frets[index];
  if (f.is_mute()) return {};
  return {true, static_cast<std::uint8_t>(open[index] + f.fret())};
}

} // namespace pitch
} // namespace fret
