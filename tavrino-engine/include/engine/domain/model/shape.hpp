#pragma once
// A chord shape: an optional chord symbol, optional six string states (lowest
// string first) and the hand the user authored for them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fret/authored/fingering.hpp"
#include "fret/pitch/class/string_fret.hpp"

namespace harmony {
class Chord;
}

namespace engine::domain {

struct Document;
struct Step;

struct Shape {
  std::optional<std::string> chord;
  // Present or absent as a whole: a shape without frets is a chord not yet placed.
  std::optional<fret::Frets> frets;
  std::optional<fret::AuthoredFingering> authored_fingering;

  // Stores new frets; the authored hand is dropped when they differ from the
  // old ones, since it described the old positions.
  void set_frets(const std::optional<fret::Frets>& new_frets);

  // "Rest" for frets with every string muted, else "Notes" without a chord
  // symbol, else the symbol as stored.
  std::string_view label() const noexcept;

  // Library, transforms, placement and descriptions.
  // Plain English lines, one fact each, that let a reader rebuild the shape:
  // `step` supplies the intent and performance, `pitches` the sounding
  // pitches of `frets`, `chord` the parsed symbol (or null); `step_index` is
  // absent for the sketch. The document gives only its number of steps.
  static std::vector<std::string> describe(const Document& document, const Step& step, const fret::Frets& frets,
                                           const std::optional<fret::AuthoredFingering>& hand,
                                           const std::array<std::optional<std::uint8_t>, fret::kStringCount>& pitches,
                                           const harmony::Chord* chord, std::optional<std::size_t> step_index);

  friend bool operator==(const Shape&, const Shape&) = default;
};

} // namespace engine::domain
