#pragma once
// The views' own state between frames, owned by the application and copied
// into each frame's snapshot.
#include <cstddef>
#include <cstdint>

namespace app {

// What the progression strip highlights.
enum class StripFocus : std::uint8_t { Plain = 1, Step = 2, HarmonyTarget = 3, PhraseCurrent = 4, PhraseProposed = 5 };

struct ViewState {
  StripFocus strip_focus = StripFocus::Plain;
  std::size_t strip_focus_step = 0; // with StripFocus::Step
  std::uint8_t transport_style = 0; // PlayStyle: Strum 0, Arpeggio 1, Together 2
};

} // namespace app
