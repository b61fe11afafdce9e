#pragma once
// Small drawing pieces of the dialogs. The controls marked "stand-in" take
// the place of the kit's buttons, icon buttons, toggles, pills, badges and
// progress bars until those components are available; each is one function
// so that it can be swapped for the component without touching its callers.
#include <cstdint>
#include <optional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/colour.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace kit::dialogs::widgets {

enum class Glyph : std::uint8_t { Close, Check, Clock, ArrowRight, Refresh, Download, Copy, Mark };

// The stand-in glyph of an icon kind (ArrowRight 10, Download 61, Close 76,
// Refresh 93, CheckCircle 139, Clock 197, Copy 48); others show the product mark.
Glyph glyph_for(std::uint8_t icon_kind);

// The item holds keyboard focus and keyboard navigation is in use.
bool has_keyboard_focus(Id id);

// Tones: 0 neutral, 1 accent, 2 success, 3 warning, 4 danger.
Colour tone_colour(const Theme& theme, std::uint8_t tone);

// A text at the cursor in the font at `size`, wrapped at `wrap` when > 0; advances the layout.
ImVec2 label(std::string_view text, float size, Colour colour, float wrap = 0.0f);
ImVec2 measure(std::string_view text, float size, float wrap = 0.0f);

void paint_glyph(ImDrawList* dl, Glyph glyph, const ImRect& square, ImU32 colour);

// Stand-in for IconButton (icon Close, ghost style, 28 x 28).
bool close_button(const char* str_id, std::string_view hover_text, const Theme& theme);

enum class ButtonKind : std::uint8_t { Primary, Secondary };
float button_width(std::string_view text, bool with_icon);
constexpr float kButtonHeight = 30.0f;
// Stand-in for Button::ui (size Medium); clicked by pointer or keyboard activation.
bool button(const char* str_id, std::string_view text, ButtonKind kind, std::optional<Glyph> icon,
            const Theme& theme);

// Stand-in for Toggle::show (no label); returns whether the value changed.
bool toggle(const char* str_id, bool* value, const Theme& theme);

float pill_width(std::string_view text);
// Stand-in for TonePill::show.
void tone_pill(std::string_view text, std::uint8_t tone, const Theme& theme);

// Stand-in for ToneBadge::show: a 30-point rounded square holding a glyph.
void tone_badge(Glyph glyph, std::uint8_t tone, const Theme& theme);
// Stand-in for ToneMedallion::show: a round medallion of `side` holding the product mark.
void tone_medallion(float side, std::uint8_t tone, const Theme& theme);

// Stand-in for ProgressBar::show with busy set and no value: a sweeping segment.
void busy_bar(std::string_view label_text, Id id, float height, std::uint8_t tone, const Theme& theme);

}  // namespace kit::dialogs::widgets
