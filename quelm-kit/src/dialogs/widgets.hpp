#pragma once
// Small drawing pieces of the dialogs over the kit's components. The ones
// marked "stand-in" take the place of the tone badge, tone pill and progress
// bar until those components are available; each is one function so that it
// can be swapped for the component without touching its callers.
#include <cstdint>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/colour.hpp"
#include "kit/components/button.hpp"
#include "kit/components/icon_button.hpp"
#include "kit/icons.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace kit::dialogs::widgets {

Colour tone_colour(const Theme& theme, Tone tone);

// A text at the cursor in the font at `size`, wrapped at `wrap` when > 0; advances the layout.
ImVec2 label(std::string_view text, float size, Colour colour, float wrap = 0.0f);
ImVec2 measure(std::string_view text, float size, float wrap = 0.0f);

// The product mark drawn into a square: a fretboard of three strings and two frets.
void paint_mark(ImDrawList* dl, const ImRect& square, ImU32 colour);

// The dialogs' close button: an icon button with the Close icon, ghost style, size 2.
bool close_button(const char* str_id, std::string_view hover_text);

// A Medium push button; clicked by pointer or keyboard activation.
float button_width(std::string_view text, IconKind leading);
float button_height();
bool button(const char* str_id, std::string_view text, ButtonStyle style, IconKind leading = kNoIcon);

// A switch without label; returns whether the value changed.
bool toggle(const char* str_id, bool* value);

float pill_width(std::string_view text);
// Stand-in for TonePill::show.
void tone_pill(std::string_view text, Tone tone, const Theme& theme);
// Stand-in for ToneBadge::show: a 30-point rounded square holding an icon.
void tone_badge(IconKind icon, Tone tone, const Theme& theme);
// Stand-in for ProgressBar::show with busy set and no value: a sweeping segment.
void busy_bar(std::string_view label_text, Id id, float height, Tone tone, const Theme& theme);

}  // namespace kit::dialogs::widgets
