#pragma once
// Small documents and a harness frame for the view tests.
#include <string>

#include "engine/domain/model/document.hpp"
#include "harness.hpp"

namespace viewtest {

inline fret::Frets open_c() {
  using fret::StringFret;
  return {StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(),
          StringFret::at(1), StringFret::open()};
}

inline engine::domain::Step step(std::string chord, bool frets, std::uint8_t beats = 4) {
  engine::domain::Step s;
  s.shape.chord = std::move(chord);
  if (frets) s.shape.frets = open_c();
  s.beats = beats;
  return s;
}

} // namespace viewtest
