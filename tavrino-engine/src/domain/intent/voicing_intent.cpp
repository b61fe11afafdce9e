/*
 * Tells whether a voicing intent is still untouched and whether its values can be used under a
 * given fret limit. Validation stops at the first failure: sizes and ranges, then duplicates, then
 * the melody note.
 */
#include "engine/domain/intent/voicing_intent.hpp"

#include <algorithm>

namespace engine::domain {

bool VoicingIntent::is_default() const noexcept { return *this == VoicingIntent{}; }

std::expected<void, DocumentError> VoicingIntent::validate(std::uint8_t fret_limit) const {
  const auto invalid = [] { return std::unexpected(DocumentError("Invalid voicing intent")); };
  if (min_strings < 1 || min_strings > 6) return invalid();
  if (omitted_intervals.size() > 12 || material.size() > 12) return invalid();
  if (std::any_of(omitted_intervals.begin(), omitted_intervals.end(), [](std::uint8_t i) { return i > 11; })) {
    return invalid();
  }
  if (top_midi && *top_midi >= 128) return invalid();
  for (const auto& pinned : fixed) {
    // Open and muted pins pass under any limit, even 0.
    if (pinned && pinned->is_fret() && (pinned->fret() < 1 || pinned->fret() > fret_limit)) return invalid();
  }
  for (std::size_t i = 0; i < omitted_intervals.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (omitted_intervals[i] == omitted_intervals[j]) {
        return std::unexpected(DocumentError("Duplicate omitted interval"));
      }
    }
  }
  // Either value may stand alone. Together they must name one pitch class: top 0 agrees with MIDI
  // 60, since 60 % 12 is 0.
  if (top && top_midi && top->value() != *top_midi % 12) {
    return std::unexpected(DocumentError("Melody note and octave disagree"));
  }
  return {};
}

} // namespace engine::domain
