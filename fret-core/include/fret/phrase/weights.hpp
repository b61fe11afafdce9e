#pragma once
// Cost weights of phrase arrangement: eight transition terms and three terms
// of the static cost of one voicing.
#include <cstdint>

namespace fret {

struct Weights {
  std::uint16_t voice_semitone = 4;
  std::uint16_t voice_entry_exit = 48;
  std::uint16_t bass_semitone = 2;
  std::uint16_t top_semitone = 3;
  std::uint16_t hand_fret = 6;
  std::uint16_t pressed_fret = 2;
  std::uint16_t press_coordinate = 2;
  std::uint16_t changed_string = 2;
  std::uint16_t static_span = 1;
  std::uint16_t static_fingers = 1;
  std::uint16_t static_barre = 1;

  // The weights every arrangement request of the system uses.
  static constexpr Weights defaults() noexcept { return Weights{}; }

  friend constexpr bool operator==(const Weights&, const Weights&) = default;
};

} // namespace fret
