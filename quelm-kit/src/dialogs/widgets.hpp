#pragma once
// Small drawing pieces of the dialogs over the kit's components.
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

}  // namespace kit::dialogs::widgets
