/*
 * Builds shapes and steps from short fret texts, so that tests can state a document in one line.
 * `step` calls `frets` to parse the text and `make_shape` to wrap the result without an authored
 * fingering.
 */
#pragma once
// Small builders for document tests.
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"

namespace engine::domain::testing {

// Six string states from text, lowest string first, separated by blanks:
// "x 3 2 0 1 0" ("x" mutes, "0" is open).
inline fret::Frets frets(std::string_view text) {
  // Strings the text does not reach keep this initial state, and text after the sixth string is
  // ignored.
  fret::Frets out{};
  std::size_t s = 0;
  std::size_t i = 0;
  while (i < text.size() && s < fret::kStringCount) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == 'x') {
      out[s++] = fret::StringFret::mute();
      ++i;
      continue;
    }
    // Reads a fret of several digits: "13" gives 1, then 1 * 10 + 3 = 13. The value must fit in a
    // `uint8_t`.
    unsigned n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') n = n * 10 + unsigned(text[i++] - '0');
    out[s++] = n == 0 ? fret::StringFret::open() : fret::StringFret::at(static_cast<std::uint8_t>(n));
  }
  return out;
}

inline Shape make_shape(std::optional<std::string> chord, std::optional<fret::Frets> f) {
  return Shape{std::move(chord), f, std::nullopt};
}

// The intent and beats keep the defaults of `Step`.
inline Step step(std::optional<std::string> chord, std::string_view f, Performance performance = {}) {
  Step out;
  out.shape = make_shape(std::move(chord), frets(f));
  out.performance = performance;
  return out;
}

constexpr StringAction R = StringAction::Repluck;
constexpr StringAction T = StringAction::Tie;
constexpr StringAction K = StringAction::Choke;

// `unit` written `times` times over.
inline std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

} // namespace engine::domain::testing
