#pragma once
// The push button, the on/off switch and the tone medallion, with the colour
// sets every button-like control of the kit shares.
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "kit/colour.hpp"
#include "kit/components/widget.hpp"
#include "kit/icons.hpp"
#include "kit/shortcut.hpp"
#include "kit/theme.hpp"

namespace kit {

// Horizontal padding, font size, height, icon size and corner radius of a size class.
struct ControlMetrics {
  float padding, font_size, height, icon_size, radius;
  static ControlMetrics of(ControlSize size, bool comfortable);
};

struct ButtonColours {
  std::optional<Colour> outline;
  Colour base, hover, content;
  static ButtonColours for_style(const Theme& theme, ButtonStyle style, bool selected);
};

// right_padding is the inset `width` was measured with; painting lays the
// label, the trailing icon and the shortcut out against that same inset, so a
// measured label is never clipped.
struct ButtonMetrics {
  float dot_slot = 0, leading_slot = 0, trailing_slot = 0, shortcut_slot = 0, left_padding = 0, content_width = 0,
        width = 0, right_padding = 0;
  static ButtonMetrics measure(float available_width, bool has_label, bool has_dot, bool has_leading, bool has_trailing,
                               float label_width, bool has_shortcut, float shortcut_width, float icon_size,
                               float padding, float min_width, bool fill_width, float height);
};

struct Button {
  std::string_view label{};
  float min_width = 0.0f;
  std::optional<Shortcut> shortcut{};
  Sense sense = Sense::click_and_focus();
  IconKind leading_icon = kNoIcon;
  IconKind trailing_icon = kNoIcon;
  Tone dot = kNoTone;
  ButtonStyle style = ButtonStyle::Secondary;
  ControlSize size = ControlSize::Default;
  bool selected = false;
  bool fill_width = false;

  static Response ui(const Button& button);
};

namespace button {

void paint_background(ImDrawList* dl, const ImRect& rect, std::uint8_t radius, Colour fill,
                      std::optional<Colour> outline, const Theme& theme, ButtonStyle style, bool enabled);
void paint_content(ImDrawList* dl, const ImRect& rect, const Theme& theme, Colour content, const Button& button,
                   const ButtonMetrics& metrics, float padding, float icon_size, float font_size,
                   std::string_view shortcut_text);

}  // namespace button

struct Toggle {
  std::string_view label{};
  bool* value = nullptr;
  ControlSize size = ControlSize::Default;
  bool show_label = true;

  static Response show(const Toggle& toggle);
};

struct ToneMedallion {
  // An icon, or a painter that gets the medallion's square shrunk by 6.
  using Content = std::variant<IconKind, std::function<void(ImDrawList*, const ImRect&)>>;
  static ImRect show(float side, Tone tone, const Theme& theme, bool busy, float phase, const Content& content);
  // 0.24 of the side in whole points, at most 16; at least 8 for success, warning and danger.
  static float corner_radius(float side, Tone tone);
};

}  // namespace kit
