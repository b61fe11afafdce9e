#pragma once
// A chord shape: an optional chord symbol, optional six string states (lowest
// string first) and the hand the user authored for them.
#include <optional>
#include <string>
#include <string_view>

#include "fret/authored/fingering.hpp"
#include "fret/pitch/class/string_fret.hpp"

namespace engine::domain {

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

  friend bool operator==(const Shape&, const Shape&) = default;
};

} // namespace engine::domain
