#pragma once
// Pitch queries on six string states: open-string pitches, sounding pitches
// and the chord that names what sounds. Pure functions of their arguments.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/domain/intent/voicing_intent.hpp"
#include "engine/domain/model/error.hpp"
#include "fret/pitch/class/voicing.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

namespace tuning {

// Every open pitch within 24..=96 (C1 to C7), else
// "Open-string pitches must be between C1 and C7".
std::expected<void, DocumentError> check_open_pitches(const fret::OpenPitches& pitches);

// The open MIDI pitches of a named tuning, or "unsupported tuning: " and the
// name trimmed of white space.
std::expected<fret::OpenPitches, DocumentError> named_tuning_pitches(std::string_view name);

// The named tunings, in the order the tuning list offers them.
inline constexpr std::array<std::string_view, 6> kNamedTunings = {
    "E Standard", "Drop D", "DADGAD", "Open G", "Open D", "Half Step Down",
};

// The name a tuning is shown by, in the window and in every export: the
// named tuning, or for custom open pitches the named tuning they equal;
// none for custom pitches that equal no named tuning. A returned name of a
// named tuning without custom pitches is `tuning` itself.
std::optional<std::string_view> shown_name(std::string_view tuning, const std::optional<fret::OpenPitches>& custom);

} // namespace tuning

namespace shape {

// The sounding pitch of one string over the capo pitches (8-bit sum), or none
// for a muted string.
std::optional<std::uint8_t> string_pitch(const fret::Frets& frets, const fret::OpenPitches& capo_pitches,
                                         std::size_t index) noexcept;

} // namespace shape

namespace pitch {

// Pitch classes as a bit set: bit n for pitch class n.
using PitchClassMask = std::uint16_t;

// The distinct sounding pitch classes in string order, and the lowest pitch.
struct SoundingSet {
  std::vector<harmony::PitchClass> classes;
  // The lowest sounding pitch mod 12, or 12 when nothing sounds.
  std::uint8_t bass = harmony::kNoPitchClass;
};

SoundingSet sounding_set(const fret::OpenPitches& capo_pitches, const fret::Frets& frets);

// The chord symbol that names what sounds: an exact match of the hint, of the
// catalogue (bass first as the root, then the other notes in string order),
// a loose match of the hint, of the catalogue; none when nothing fits.
std::optional<std::string> name_chord(const fret::OpenPitches& capo_pitches,
                                      std::optional<std::string_view> hint, const fret::Frets& frets);

// At least two pitch classes sound, every essential tone but the perfect fifth
// sounds, every sounding class is a chord tone and a slash bass, if any, is `bass`.
bool fits_loosely(std::span<const harmony::PitchClass> sounding, std::uint8_t bass,
                  const harmony::Chord& chord);

// {7} when the symbol parses, its chord holds a perfect fifth and the fifth
// does not sound; empty otherwise.
std::vector<std::uint8_t> implied_omissions(const fret::OpenPitches& capo_pitches,
                                            std::optional<std::string_view> symbol,
                                            const fret::Frets& frets);

struct RequiredPitchClasses {
  std::vector<harmony::PitchClass> allowed;  // chord tones, less the omitted ones
  std::vector<harmony::PitchClass> required; // essential tones, less the omitted ones
  friend bool operator==(const RequiredPitchClasses&, const RequiredPitchClasses&) = default;
};

RequiredPitchClasses required_pitch_classes(const VoicingIntent& intent, const harmony::Chord& chord);

} // namespace pitch
} // namespace engine::domain
