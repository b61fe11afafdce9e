#pragma once
// The kit's framed group box: a rounded, themed panel with an optional header
// (icon tile, title, subtitle, trailing action) above the caller's content,
// optionally one clickable, focusable control; and the icon badge that heads
// the kit's dialogs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kit/colour.hpp"
#include "kit/components/widget.hpp"
#include "kit/icons.hpp"
#include "kit/theme.hpp"

namespace kit {

enum class CardMargin : std::uint8_t { Small = 0, Medium = 1, Large = 2 };

struct Card {
  std::optional<float> width{};
  std::optional<float> min_height{};
  std::optional<Colour> outline{};
  std::optional<Id> id{};
  std::optional<std::string_view> title{};
  std::optional<std::string_view> subtitle{};
  bool raised = false;
  bool bordered = false;
  bool interactive = false;
  bool selected = false;
  CardMargin margin = CardMargin::Medium;
  IconKind icon = kNoIcon;
  std::uint8_t corner_radius = 10;

  struct Colours {
    Colour fill, border;
  };
  // Left, right, top, bottom.
  struct Margins {
    float left, right, top, bottom;
  };

  using Action = std::function<void()>;
  using Body = std::function<void()>;

  static Response show(const Card& card, const Action& header_action, bool gap_under_header, const Body& body);
  static Colours colours(const Theme& theme, bool raised, bool bordered, bool selected, float hover);
  static Margins margins(CardMargin margin, bool comfortable);
  static void paint_frame(ImDrawList* dl, const ImRect& rect, std::uint8_t radius, const Theme& theme, bool raised,
                          bool selected, std::optional<Colour> outline);
  static void header(const Theme& theme, bool dark, IconKind icon, std::optional<std::string_view> title,
                     std::optional<std::string_view> subtitle, const Action& action, bool gap, Id card_id);
  static bool load_hover(Id card_id);
  static void store_hover(Id card_id, bool hovered);
  // The id the card draws under in the current window; advances the automatic id.
  static Id make_id(const Card& card);
};

struct ToneBadge {
  // A 34-point tinted square holding the icon.
  static ImRect show(const Theme& theme, IconKind icon, Tone tone);
};

}  // namespace kit
