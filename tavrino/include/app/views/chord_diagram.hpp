#pragma once
// The small chord diagram several views show, its fret caption and the
// one-line summary of an authored hand.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fret/authored/fingering.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "kit/colour.hpp"
#include "kit/components/widget.hpp"
#include "kit/theme.hpp"

struct ImGuiContext;

namespace app::diagram {

// The diagram's own colours for the appearance.
struct DiagramColours {
  kit::Colour wood, wound, plain, nut, fret_wire, bass, open_ring, fretted;
  static DiagramColours of(bool dark);
};

// The fret window a diagram shows.
struct FretWindow {
  std::uint8_t base = 1; // the lowest fretted fret, 1 when below 2 or none
  std::uint8_t top = 1;  // the first row's fret: 1 for shapes within the first three frets
  std::uint8_t rows = 4;
  friend bool operator==(const FretWindow&, const FretWindow&) = default;
};
FretWindow fret_window(const fret::Frets& frets);

enum class MarkKind : std::uint8_t { Muted, Open, Fretted };
struct Mark {
  MarkKind kind = MarkKind::Muted;
  bool bass = false;
  std::uint8_t row = 0; // Fretted: the 0-based row
  friend bool operator==(const Mark&, const Mark&) = default;
};

// Everything the diagram draws, decided from its inputs.
struct DiagramModel {
  float width = 102, height = 98;
  FretWindow window;
  std::string title;        // shown text, cut to 6 characters and "…" from 8 on
  std::string corner;       // titled: "Open" or "{fret} fr"; untitled: the base number from 4 on, else empty
  std::string caption;      // "x 3 2 0 1 0"
  float string_spacing = 13, grid_top = 24, grid_height = 52;
  bool nut = true;
  std::array<Mark, fret::kStringCount> marks{};
};
DiagramModel decide(ImGuiContext* ctx, const std::optional<std::string>& title, const fret::Frets& frets);

// Per string, lowest first: "x", "0" or the fret, joined by spaces.
std::string fret_caption(const fret::Frets& frets);
// "Authored hand S6–S1: …" or "Automatic finger suggestions", translated.
std::string hand_summary(ImGuiContext* ctx, const std::optional<fret::AuthoredFingering>& hand);
// "?", "T", "1" to "4".
std::string_view finger_label(fret::Finger finger);

// Draws the diagram at the cursor as one clickable widget; its hover text is
// "Select this voicing".
kit::Response chord_diagram(std::string_view id, const std::optional<std::string>& title, const fret::Frets& frets,
                            bool highlight);

// Each channel, alpha included, times p/100, rounded.
kit::Colour at_percent(kit::Colour colour, float percent);
// Each channel a + (b − a)·t, rounded and clamped.
kit::Colour mix(kit::Colour a, kit::Colour b, float t);

} // namespace app::diagram

namespace app::i18n {
// The hand summary, then one line per authored barre.
std::string hand_description(ImGuiContext* ctx, const std::optional<fret::AuthoredFingering>& hand);
} // namespace app::i18n
