#pragma once
// The user's constraints for one voicing.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/domain/model/error.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "harmony/note/pitch_class.hpp"

namespace engine::domain {

struct VoicingIntent {
  // Per string, a position that every realization must keep exactly.
  std::array<std::optional<fret::StringFret>, fret::kStringCount> fixed{};
  // Melody target: the pitch class of the highest sounding note.
  std::optional<harmony::PitchClass> top;
  // Melody target with its octave: the exact highest sounding MIDI pitch.
  std::optional<std::uint8_t> top_midi;
  // Bass target; when absent the chord symbol's slash bass serves.
  std::optional<harmony::PitchClass> bass;
  // Semitones above the chord root that are neither required nor allowed.
  std::vector<std::uint8_t> omitted_intervals;
  // The harmonic target of a shape without a chord symbol.
  std::vector<harmony::PitchClass> material;
  std::uint8_t min_strings = 3;
  bool allow_inner_mutes = false;
  bool keep_shape = false;
  bool author_fingering = false;

  bool is_default() const noexcept;

  // Checks the intent against the fret limit (24 minus the capo).
  std::expected<void, DocumentError> validate(std::uint8_t fret_limit) const;

  friend bool operator==(const VoicingIntent&, const VoicingIntent&) = default;
};

} // namespace engine::domain
