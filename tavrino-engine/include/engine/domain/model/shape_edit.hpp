#pragma once
// What a fretboard click did to an authored hand, and carrying a hand along
// when a shape's frets move.
#include <cstdint>
#include <expected>
#include <vector>

#include "engine/domain/model/error.hpp"
#include "engine/domain/model/shape.hpp"
#include "fret/authored/fingering.hpp"

namespace engine::domain {

// The notice of a fretboard click: strings whose finger annotation was
// released (string numbers, 6 the lowest) and barres that no longer fit.
struct StringStateEdit {
  std::vector<std::uint8_t> released_strings;
  std::vector<fret::AuthoredBarre> removed_barres;
  friend bool operator==(const StringStateEdit&, const StringStateEdit&) = default;
};

namespace shape {

// The caller has stored the new frets in `shape`; `old_frets` are the ones it
// had. The authored hand, if any, is moved by `shift` frets under the fret
// limit. A shape without frets or without a hand is left alone.
std::expected<void, DocumentError> follow_string_movement(Shape& shape, const fret::Frets& old_frets,
                                                          std::int8_t shift, std::uint8_t fret_limit);

} // namespace shape
} // namespace engine::domain
