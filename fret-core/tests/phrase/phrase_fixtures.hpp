/*
 * Gives the phrase tests their voicings and profiles: fret text becomes frets, frets with open
 * string pitches become a voicing, and a voicing with weights becomes a profile.
 */
#pragma once
// Shapes written as "x 3 2 0 1 0" (lowest string first) in E standard.
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fret/error/error.hpp"
#include "fret/material/search/hand.hpp"
#include "fret/phrase/weights.hpp"
#include "fret/pitch/class/voicing.hpp"

namespace fret {

// gtest finds this by argument dependent lookup, so it belongs in the namespace of PhraseError;
// failed comparisons then print the message text.
inline void PrintTo(const PhraseError& error, std::ostream* out) { *out << display_text(error); }

} // namespace fret

namespace fret::testing {

inline constexpr OpenPitches kStandard{40, 45, 50, 55, 59, 64};

inline Frets frets_of(std::string_view text) {
  Frets frets{};
  std::istringstream in{std::string(text)};
  std::string word;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    in >> word;
    if (word == "x") frets[s] = StringFret::mute();
    else if (word == "0") frets[s] = StringFret::open();
    else frets[s] = StringFret::at(static_cast<std::uint8_t>(std::stoi(word)));
  }
  return frets;
}

inline Voicing shape(std::string_view text, const OpenPitches& open = kStandard) {
  auto v = pitch::sounding_pitches(open, frets_of(text));
  if (!v) ADD_FAILURE() << "bad fixture shape " << text;
  // ADD_FAILURE does not leave the function, so a bad shape yields a default Voicing and the test
  // carries on, marked as failed.
  return v.value_or(Voicing{});
}

inline VoicingProfile profile(const Voicing& v, const Weights& w = Weights::defaults()) {
  return voicing::static_cost(v, w.static_span, w.static_fingers, w.static_barre);
}

} // namespace fret::testing
