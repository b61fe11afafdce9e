#pragma once
// Small painting and text helpers shared by the kit's components.
#include <cmath>
#include <cstdint>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/num.hpp"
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

// The part of a label before "##" (the rest only makes the id unique).
std::string_view visible(std::string_view label);

// Every premultiplied channel times t, plus 0.5, clamped.
Colour scale(Colour c, float t);
ImRect grow(const ImRect& r, float by);
std::uint8_t radius_byte(float r);

// The tone's colour on text and strokes (accent as accent_text).
Colour tone_colour(const Theme& theme, Tone tone);
// The colour of a button's tone dot (accent as accent).
Colour dot_colour(const Theme& theme, Tone tone);
// White at alpha `a`, premultiplied.
Colour white(std::uint8_t a);
// The colour's unmultiplied channels at alpha `a`.
Colour with_alpha(Colour c, std::uint8_t a);
// An alpha byte from a float: rounded and held within 0 to 255.
inline std::uint8_t alpha_of(float v) { return static_cast<std::uint8_t>(base::fclamp(std::round(v), 0.0f, 255.0f)); }

}  // namespace kit::draw

namespace kit::draw {
// Text wrapped at `wrap_width` at the cursor; advances the layout by its size.
void wrapped_label(std::string_view s, float size, Colour c, float wrap_width);
}  // namespace kit::draw
