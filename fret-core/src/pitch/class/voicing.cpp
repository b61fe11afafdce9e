/*
 * Prints string states, checks that a voicing's frets and pitches agree, and builds voicings from
 * open pitches and frets. The builder applies the same limits as the check, so what it returns
 * also passes the check. The check itself is for voicings that were put together elsewhere.
 */
#include "fret/pitch/class/voicing.hpp"

#include <ostream>

namespace fret {

std::string debug_text(StringFret value) {
  switch (value.state()) {
  case StringState::Mute: return "Mute";
  case StringState::Open: return "Open";
  case StringState::Fret: return "Fret(" + std::to_string(value.fret()) + ")";
  }
  return "Mute";
}

std::ostream& operator<<(std::ostream& out, StringFret value) { return out << debug_text(value); }

// A muted string must have no pitch, and a sounding one must have a pitch of at most 127. It
// doesn't verify that the pitch follows from the fret, because the open pitches aren't known here.
std::expected<void, std::string_view> Voicing::check() const {
  for (std::size_t s = 0; s < kStringCount; ++s) {
    const StringFret f = frets[s];
    const auto& p = pitches[s];
    if (f.is_mute()) {
      if (p.has_value()) return std::unexpected(kVoicingCheckText);
      continue;
    }
    if (!p.has_value() || *p > 127) return std::unexpected(kVoicingCheckText);
    if (f.is_fret() && (f.fret() < 1 || f.fret() > kMaxFret)) {
      return std::unexpected(kVoicingCheckText);
    }
  }
  return {};
}

namespace pitch {

std::expected<Voicing, PhraseError> sounding_pitches(const OpenPitches& open, const Frets& frets) {
  Voicing voicing;
  voicing.frets = frets;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    // Tested before the string state, so an out-of-range open pitch is refused even on a muted
    // string.
    if (open[s] > 127) return std::unexpected(PhraseError::InvalidVoicing{kOpenPitchText});
    const StringFret f = frets[s];
    switch (f.state()) {
    case StringState::Mute: break;
    case StringState::Open: voicing.pitches[s] = open[s]; break;
    case StringState::Fret: {
      // A fret value of 0 is distinct from the open state and isn't converted to it.
      if (f.fret() == 0) return std::unexpected(PhraseError::InvalidVoicing{kFretZeroText});
      if (f.fret() > kMaxFret) return std::unexpected(PhraseError::InvalidVoicing{kFretRangeText});
      // The sum is formed as unsigned, so 120 + 8 = 128 is seen and rejected instead of being
      // narrowed first.
      const unsigned p = unsigned{open[s]} + f.fret();
      if (p > 127) return std::unexpected(PhraseError::InvalidVoicing{kFrettedPitchText});
      voicing.pitches[s] = static_cast<std::uint8_t>(p);
      break;
    }
    }
  }
  return voicing;
}

} // namespace pitch
} // namespace fret
