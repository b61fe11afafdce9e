#pragma once
// Documents and models for the workflow-edit tests.
#include <gtest/gtest.h>

#include <string>

#include "../domain/fixture.hpp"
#include "engine/domain/model/history.hpp"

namespace engine::domain::testing {

inline const fret::Frets kC = frets("x 3 2 0 1 0");
inline const fret::Frets kCBarre = frets("x 3 5 5 5 3");
inline const fret::Frets kG = frets("3 2 0 0 0 3");
inline const fret::Frets kAm = frets("x 0 2 2 1 0");

// Ring on string 5, middle on string 4, index on string 2.
inline fret::AuthoredFingering c_hand() {
  fret::AuthoredFingering hand;
  hand.fingers = {fret::Finger::Unknown, fret::Finger::Ring,  fret::Finger::Middle,
                  fret::Finger::Unknown, fret::Finger::Index, fret::Finger::Unknown};
  return hand;
}

inline Document sketch(std::optional<std::string> chord, std::optional<fret::Frets> f) {
  Document d;
  d.draft = make_shape(std::move(chord), f);
  return d;
}

// C, G, Am, C, G ... with `count` steps.
inline Document progression(std::size_t count) {
  static const char* const kChords[] = {"C", "G", "Am"};
  static const fret::Frets* const kFrets[] = {&kC, &kG, &kAm};
  Document d;
  for (std::size_t i = 0; i < count; ++i) {
    Step s;
    s.shape = make_shape(std::string(kChords[i % 3]), *kFrets[i % 3]);
    d.steps.push_back(s);
  }
  return d;
}

inline Document selected(Document d, std::size_t index) {
  d.select_step(index);
  return d;
}

// A model opened on `d`, which must be valid.
inline Model model_of(const Document& d) {
  Model m;
  auto opened = m.open_document(d);
  EXPECT_TRUE(opened.has_value()) << (opened ? std::string() : opened.error().text);
  return m;
}

template <typename T>
std::string error_text(const std::expected<T, DocumentError>& result) {
  return result ? std::string("<success>") : result.error().text;
}

} // namespace engine::domain::testing
