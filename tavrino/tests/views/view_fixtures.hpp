/*
 * Builds the chord shapes, steps and documents that view tests start from. Six string values make
 * a shape, which then goes into a step, a document or a search candidate. The functions are inline
 * and return by value, so several test sources can include them and a test can change its copy
 * freely.
 */
#pragma once
// Small documents and a harness frame for the view tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/search/candidate.hpp"
#include "fret/authored/fingering.hpp"
#include "harness.hpp"

namespace viewtest {

// The same shape as frets_of({-1, 3, 2, 0, 1, 0}).
inline fret::Frets open_c() {
  using fret::StringFret;
  return {StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(),
          StringFret::at(1), StringFret::open()};
}

// With frets false the step has only a chord name, which gives tests a step that exists but cannot
// be played.
inline engine::domain::Step step(std::string chord, bool frets, std::uint8_t beats = 4) {
  engine::domain::Step s;
  s.shape.chord = std::move(chord);
  if (frets) s.shape.frets = open_c();
  s.beats = beats;
  return s;
}

// A shape from six fret numbers, low string first: -1 mutes, 0 is open.
inline fret::Frets frets_of(std::array<int, 6> f) {
  fret::Frets out{};
  for (std::size_t s = 0; s < 6; ++s)
    out[s] = f[s] < 0    ? fret::StringFret::mute()
             : f[s] == 0 ? fret::StringFret::open()
                         : fret::StringFret::at(static_cast<std::uint8_t>(f[s]));
  return out;
}

inline fret::AuthoredFingering some_hand() {
  // Only entry 1 is set; the others stay as default construction leaves them.
  fret::AuthoredFingering hand;
  hand.fingers[1] = fret::Finger::Index;
  return hand;
}

// C - Am - F - G.
inline engine::domain::Document c_am_f_g() {
  engine::domain::Document doc;
  for (auto [chord, f] : {std::pair{"C", std::array{-1, 3, 2, 0, 1, 0}}, std::pair{"Am", std::array{-1, 0, 2, 2, 1, 0}},
                          std::pair{"F", std::array{1, 3, 3, 2, 1, 1}}, std::pair{"G", std::array{3, 2, 0, 0, 0, 3}}}) {
    engine::domain::Step step;
    step.shape = engine::domain::Shape{std::string(chord), frets_of(f), std::nullopt};
    doc.steps.push_back(step);
  }
  return doc;
}

// Three steps of open C and five C shapes found for them.
struct SmallProject {
  engine::domain::Document document;
  std::vector<engine::search::Candidate> candidates;
  SmallProject() {
    document.draft.chord = "C";
    document.draft.frets = frets_of({-1, 3, 2, 0, 1, 0});
    for (int i = 0; i < 3; ++i) {
      engine::domain::Step step;
      // Copies the draft, which therefore has to be filled in before this loop.
      step.shape = document.draft;
      document.steps.push_back(step);
    }
    // The first shape is the one the steps already use, and the last differs from it only on the
    // highest string, 3 instead of open.
    const fret::Frets shapes[] = {frets_of({-1, 3, 2, 0, 1, 0}), frets_of({-1, 3, 5, 5, 5, 3}),
                                  frets_of({8, 10, 10, 9, 8, 8}), frets_of({-1, -1, 10, 9, 8, 8}),
                                  frets_of({-1, 3, 2, 0, 1, 3})};
    for (const auto& f : shapes) {
      engine::search::Candidate c;
      c.label = "C";
      c.frets = f;
      // One set of notes fits all five shapes, since each sounds only C, E and G.
      c.pitch_classes.push_back(harmony::PitchClass::C);
      c.pitch_classes.push_back(harmony::PitchClass::E);
      c.pitch_classes.push_back(harmony::PitchClass::G);
      candidates.push_back(c);
    }
  }
};

} // namespace viewtest
