#pragma once
// Small painting and text helpers shared by the kit's components.
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/colour.hpp"
#include "kit/icons.hpp"
#include "kit/components/widget.hpp"
#include "kit/theme.hpp"

namespace kit::draw {

enum class Family : std::uint8_t { Proportional, Monospace };

// The font of a family: the atlas font whose name mentions "mono" for the
// monospace family when there is one, else the current font.
ImFont* font(Family family = Family::Proportional);

void fill(ImDrawList* dl, const ImRect& r, float radius, Colour c);
// A stroke of `width` whose outer edge lies on the rectangle.
void stroke_inside(ImDrawList* dl, const ImRect& r, float radius, Colour c, float width);
// A stroke of `width` whose inner edge lies on the rectangle.
void stroke_outside(ImDrawList* dl, const ImRect& r, float radius, Colour c, float width);
void stroke_centred(ImDrawList* dl, const ImRect& r, float radius, Colour c, float width);
void text(ImDrawList* dl, ImVec2 pos, float size, Colour c, std::string_view s, Family family = Family::Proportional,
          const ImVec4* clip = nullptr);
ImVec2 text_size(float size, std::string_view s, Family family = Family::Proportional);
// The icon in the square of `side` centred on `centre`.
void icon(ImDrawList* dl, IconKind kind, ImVec2 centre, float side, Colour c);

// Every premultiplied channel times t, plus 0.5, clamped.
Colour scale(Colour c, float t);
ImRect grow(const ImRect& r, float by);
std::uint8_t radius_byte(float r);

// The tone's colour on text and strokes (accent as accent_text).
Colour tone_colour(const Theme& theme, Tone tone);

}  // namespace kit::draw
