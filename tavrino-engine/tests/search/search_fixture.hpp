#pragma once
// Builders for the search tests: shapes written as six symbols from the
// lowest string ("x02210"; "x 10 12 12 11 10" when a fret has two digits).
#include <string>
#include <string_view>

#include "domain/fixture.hpp"
#include "engine/service/search/candidate.hpp"
#include "fret/pitch/class/string_fret.hpp"

namespace engine::search::testing {

// A cancel check that never cancels.
inline auto never = [] { return false; };

inline fret::Frets frets(std::string_view text) {
  if (text.find(' ') != std::string_view::npos) return domain::testing::frets(text);
  std::string spaced;
  for (const char c : text) {
    spaced.push_back(c);
    spaced.push_back(' ');
  }
  return domain::testing::frets(spaced);
}

inline std::string text(const fret::Frets& f) {
  std::string out;
  bool wide = false;
  for (const fret::StringFret s : f) wide = wide || (s.is_fret() && s.fret() > 9);
  for (const fret::StringFret s : f) {
    if (wide && !out.empty()) out.push_back(' ');
    if (s.is_mute()) out += 'x';
    else if (s.is_open()) out += '0';
    else out += std::to_string(s.fret());
  }
  return out;
}

inline Candidate candidate(std::string_view shape, float score) {
  Candidate c;
  c.label = "C";
  c.frets = frets(shape);
  c.score = score;
  return c;
}

} // namespace engine::search::testing
