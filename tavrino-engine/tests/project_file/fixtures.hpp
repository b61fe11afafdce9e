#pragma once
// Documents shared by the project file tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"

namespace project_file_test {

using engine::domain::Document;
using engine::domain::SavedShape;
using engine::domain::Shape;
using engine::domain::Step;
using engine::domain::StringAction;
using fret::StringFret;

// The fixture text with the first `from` replaced by `to`; a test failure when
// the text has no `from`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "fixture text lacks " << from;
  else text.replace(at, from.size(), to);
  return text;
}

inline fret::Frets c_major() {
  return {StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(), StringFret::at(1),
          StringFret::open()};
}

inline fret::Frets g_major() {
  return {StringFret::at(3), StringFret::at(2), StringFret::open(), StringFret::open(), StringFret::open(),
          StringFret::at(3)};
}

// Every kind of value the format has: fretted, open and muted strings, an
// authored hand, a library entry with non-ASCII text and a quotation mark,
// ties and chokes, a pinned string, melody and bass targets and a cursor.
inline Document rich_document() {
  Document doc;
  doc.key = {harmony::PitchClass::A, harmony::KeyMode::NaturalMinor};
  doc.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 64};
  doc.bpm = 120;

  Step first;
  first.shape = Shape{std::string("C"), c_major(), std::nullopt};
  first.shape.authored_fingering = fret::AuthoredFingering{
      {fret::Finger::Unknown, fret::Finger::Ring, fret::Finger::Middle, fret::Finger::Unknown, fret::Finger::Index,
       fret::Finger::Unknown},
      {}};
  first.beats = 4;

  Step second;
  second.shape = Shape{std::string("G"), g_major(), std::nullopt};
  second.beats = 2;
  second.intent.fixed[0] = StringFret::at(3);
  second.intent.top = harmony::PitchClass::G;
  second.intent.top_midi = 67;
  second.intent.bass = harmony::PitchClass::G;
  second.intent.min_strings = 4;
  second.intent.keep_shape = true;
  second.performance = {StringAction::Repluck, StringAction::Repluck, StringAction::Repluck,
                        StringAction::Tie,     StringAction::Repluck, StringAction::Choke};
  doc.steps = {first, second};

  SavedShape saved;
  saved.id = 1;
  saved.name = "Caf\xC3\xA9 \"open\" C";
  saved.shape = first.shape;
  saved.tuning = "E Standard";
  doc.library = {saved};

  doc.select_step(1);
  return doc;
}

} // namespace project_file_test
