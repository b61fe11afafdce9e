#pragma once
// Requests for the voicing-search tests and the benchmark.
#include <string_view>

#include "fret/material/search/enumeration.hpp"
#include "harmony/chord/chord.hpp"

namespace fret::testing {

inline constexpr OpenPitches kStandardPitches{40, 45, 50, 55, 59, 64};
inline constexpr OpenPitches kDropDPitches{38, 45, 50, 55, 59, 64};

// A chord's tones, all allowed and all required, in a window.
inline VoicingSearchRequest::Fields chord_fields(std::string_view symbol, std::uint8_t first,
                                                 std::uint8_t last,
                                                 const OpenPitches& open = kStandardPitches) {
  VoicingSearchRequest::Fields f;
  const auto chord = harmony::Chord::parse(symbol);
  if (chord) {
    for (const harmony::PitchClass pc : chord->tones()) {
      f.allowed.push_back(pc);
      f.required.push_back(pc);
    }
  }
  f.open_pitches = open;
  f.first_fret = first;
  f.last_fret = last;
  f.max_span = 3;
  f.min_strings = 3;
  f.max_results = 256;
  return f;
}

// Every pitch class allowed on the whole neck, six sounding strings required
// and the top string pinned muted: no combination can ever be complete, so the
// walk runs until its node budget is spent without examining a leaf.
inline VoicingSearchRequest::Fields node_budget_fields() {
  VoicingSearchRequest::Fields f;
  for (int pc = 0; pc < 12; ++pc) f.allowed.push_back(harmony::PitchClass::from_semitones(pc));
  f.open_pitches = kStandardPitches;
  f.first_fret = 0;
  f.last_fret = 24;
  f.max_span = 8;
  f.min_strings = 6;
  f.allow_inner_mutes = true;
  f.max_results = 16;
  f.fixed[5] = StringFret::mute();
  return f;
}

// Every pitch class allowed on the whole neck: leaves come fast.
inline VoicingSearchRequest::Fields leaf_budget_fields() {
  VoicingSearchRequest::Fields f = node_budget_fields();
  f.fixed[5].reset();
  f.min_strings = 1;
  return f;
}

} // namespace fret::testing
