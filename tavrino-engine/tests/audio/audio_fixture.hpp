#pragma once
// Small documents for the performance tests: shapes written as six characters
// from the lowest string ('x' muted, digits and a..o for frets 10..24).
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "engine/domain/model/document.hpp"

namespace engine::audio::testing {

inline fret::Frets frets(std::string_view text) {
  fret::Frets out{};
  for (std::size_t s = 0; s < 6; ++s) {
    const char c = text[s];
    if (c == 'x') out[s] = fret::StringFret::mute();
    else if (c == '0') out[s] = fret::StringFret::open();
    else if (c >= '1' && c <= '9') out[s] = fret::StringFret::at(static_cast<std::uint8_t>(c - '0'));
    else out[s] = fret::StringFret::at(static_cast<std::uint8_t>(10 + c - 'a'));
  }
  return out;
}

inline domain::Step step(std::string_view shape, std::uint8_t beats = 4) {
  domain::Step s;
  s.shape.chord = std::nullopt;
  s.shape.frets = frets(shape);
  s.beats = beats;
  return s;
}

// E standard, no chord symbols, the draft an open E major shape; no cursor.
inline domain::Document document(std::initializer_list<domain::Step> steps, std::uint16_t bpm = 120) {
  domain::Document d;
  d.bpm = bpm;
  d.steps.assign(steps.begin(), steps.end());
  d.draft.chord = std::nullopt;
  d.draft.frets = frets("022100");
  d.cursor = std::nullopt;
  return d;
}

// The looped four-chord progression (96 BPM, four beats a chord) that the
// live output tests and the dropout benchmark play.
inline domain::Document four_chords() {
  return document({step("022100"), step("x02210"), step("320003"), step("xx0232")}, 96);
}

}  // namespace engine::audio::testing
