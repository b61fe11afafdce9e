#pragma once
// The progression panel's body: the command row, one card per step and, below
// a separator, the transport area.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/audio.hpp"
#include "app/state/intent.hpp"
#include "engine/domain/model/document.hpp"
#include "kit/colour.hpp"

struct ImGuiContext;

namespace app::progression {

inline constexpr std::size_t kMaxSteps = 64;

struct StripInput {
  const engine::domain::Document* document = nullptr;
  bool search_running = false;
  bool arrangement_running = false;
  AudioStatus audio;
  bool compact = false; // the workspace is narrower than 1050 points
};

struct StripColours {
  kit::Colour heading, hint, card_fill, card_text, card_border, selected_fill, selected_text, playing_border;
};

struct Card {
  std::string text;
  bool selected = false;
  kit::Colour fill, text_colour, border_colour;
  float border = 1.0f;
};

struct StripModel {
  bool add_enabled = false;
  bool arrange_enabled = false;
  bool arranging = false;     // spinner and "Cancel arranging"
  bool hint = false;          // the hint line after the buttons
  bool step_selected = false; // Duplicate, the arrows, Delete and the length
  std::uint8_t beats = 4;     // the selected step's length
  std::vector<Card> cards;
};

// "{index}   {shape}\n{beats} beats…" with the tie and choke summary.
std::string card_text(ImGuiContext* ctx, const engine::domain::Document& document, std::size_t index);
StripModel decide(ImGuiContext* ctx, const StripInput& input, const StripColours& colours);
// The length control's copy clamped to 1..16; an intent only when it differs.
std::optional<intent::SetStepBeats> beats_change(std::uint8_t stored, int copy);

// Draws the body; `transport_area` draws the transport below the separator.
void show(ImGuiContext* ctx, const StripInput& input, const StripColours& colours, std::vector<Intent>& intents,
          const std::function<void()>& transport_area);

} // namespace app::progression
