/*
 * Replaces a shape's frets, dropping an authored fingering that belonged to different ones, and
 * picks the text that stands for the shape.
 */
#include "engine/domain/model/shape.hpp"

#include <algorithm>

namespace engine::domain {

void Shape::set_frets(const std::optional<fret::Frets>& new_frets) {
  // The comparison needs the old frets, so it comes before the assignment. Setting equal frets
  // keeps the fingering.
  if (new_frets != frets) authored_fingering.reset();
  frets = new_frets;
}

std::string_view Shape::label() const noexcept {
  // Silence outranks the chord: a fully muted shape reads as a rest even if it has a symbol.
  if (frets && std::all_of(frets->begin(), frets->end(), [](fret::StringFret f) { return f.is_mute(); })) {
    return "Rest";
  }
  if (!chord) return "Notes";
  return *chord;
}

} // namespace engine::domain
