#pragma once
// The kit's theme: fourteen colours and three flags, installed into the Dear
// ImGui style once per frame and read back by every component.
//
// Dear ImGui's style lacks some settings the kit relies on (dark mode, link,
// error and warning colours, the selection stroke, animation time, interactive
// height and the rest of StyleExtras). The kit keeps them per context beside
// ImGuiStyle; together they are the kit's Style.
#include <array>
#include <memory>

#include <imgui.h>

#include "kit/colour.hpp"

namespace kit {

struct StyleExtras {
  bool dark = true;
  Colour hyperlink;         // links, the text cursor
  Colour error;             // error text
  Colour warning;           // warning text
  Colour selection_stroke;  // text and icons on the selection fill
  float selection_stroke_width = 1.0f;
  float text_cursor_width = 2.0f;
  Shadow window_shadow;
  Shadow popup_shadow;
  float animation_time = 1.0f / 12.0f;  // seconds; 0 means no animation
  float scroll_speed = 1000.0f;         // points per second (infinity: instant)
  float scroll_duration_min = 0.1f, scroll_duration_max = 0.3f;
  float interact_height = 18.0f;  // height of one interactive row
  float icon_width = 14.0f, icon_width_inner = 8.0f, icon_spacing = 4.0f;
  float menu_margin = 6.0f;
  float slider_rail_height = 8.0f;
  bool slider_trailing_fill = false, handle_circle = false;
  float tooltip_delay = 0.5f;  // seconds
  friend bool operator==(const StyleExtras&, const StyleExtras&) = default;

  // Dear ImGui's dark and light presets have no such settings: these are the
  // kit's values for them.
  static StyleExtras dark_preset();
  static StyleExtras light_preset();
};

struct Style {
  ImGuiStyle imgui;
  StyleExtras extras;
};

struct InstalledTheme;

struct Theme {
  Colour background, surface, surface_raised, text, text_muted, border, accent, accent_text, on_accent, accent_soft,
      surface_hover, danger, success, warning;
  bool reduced_motion = false;
  bool dark = true;
  bool comfortable = true;
  friend bool operator==(const Theme&, const Theme&) = default;

  // The presets (named so because `dark` is the flag).
  static Theme dark_preset();
  static Theme light_preset();

  static void install(const Theme& theme, ImGuiContext* ctx = nullptr);
  static const InstalledTheme* load(ImGuiContext* ctx = nullptr);
  static Theme current(ImGuiContext* ctx = nullptr);
  // The theme in force where a component draws. Dear ImGui has no nested UI
  // scopes carrying tags, so this is the context's theme against the style in
  // force now (including pushed style colours).
  static Theme scoped(ImGuiContext* ctx = nullptr);
  static Theme from_style(const Style& style);
  static Theme follow_style(const Theme& installed, const Style& installed_style, const Style& now);
  static void apply_to_style(const Theme& theme, Style& style);
};

// What Theme::install keeps in the context's temporary memory: the style it
// built (shared, compared by content with the style in force) and the theme.
struct InstalledTheme {
  std::shared_ptr<const Style> style;
  Theme theme;
};

namespace theme {

enum class Preference : std::uint8_t { Dark, Light, System };

// b * t + a * (1 - t) per channel in float, rounded half away from zero; opaque.
Colour mix(Colour a, Colour b, float t);

void set_preference(ImGuiContext* ctx, bool dark);
Preference preference(ImGuiContext* ctx = nullptr);
// Whether the desktop asks for a dark appearance (what System follows).
void set_system_dark(ImGuiContext* ctx, bool dark);
// The toolkit's current theme after resolving System.
bool is_dark(ImGuiContext* ctx = nullptr);

// The context's style now: Dear ImGui's and the kit's extras.
Style current_style(ImGuiContext* ctx = nullptr);
StyleExtras& extras(ImGuiContext* ctx = nullptr);
// Replaces the context's whole style.
void set_style(const Style& style, ImGuiContext* ctx = nullptr);

// Panel fill, text, weak text, selection fill and the non-interactive stroke.
std::array<Colour, 5> style_colours(ImGuiContext* ctx = nullptr);

}  // namespace theme
}  // namespace kit
