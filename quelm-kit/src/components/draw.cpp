/*
 * Wraps ImGui's draw list with the shapes, text and colour arithmetic that the components share.
 * Fills and strokes skip invisible input and limit the corner radius, and the inside and outside
 * strokes both reduce to a centred one on a shifted rectangle. Colours are premultiplied, which is
 * why scaling touches all four channels and changing alpha goes through the unmultiplied form.
 * Apart from the wrapped label, which also advances the layout, the painting helpers leave the
 * cursor alone.
 */
#include "components/draw.hpp"

#include <cctype>
#include <cmath>
#include <string>

#include "base/num.hpp"

namespace kit::draw {

ImFont* font(Family family) {
  ImFont* current = ImGui::GetFont();
  if (family == Family::Monospace) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // The first match in atlas order wins, and the comparison ignores case. Fonts without config
    // data have no name to test and are passed over.
    for (ImFont* f : atlas->Fonts) {
      if (f->ConfigData == nullptr) continue;
      std::string name(f->ConfigData->Name);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name.find("mono") != std::string::npos) return f;
    }
  }
  return current;
}

namespace {
// Corners may take at most half the shorter side: a 40 by 10 rectangle limits the radius to 5, and
// an inverted one to 0.
float limit_radius(const ImRect& r, float radius) {
  return base::fclamp(radius, 0.0f, base::fmax(0.0f, base::fmin(r.GetWidth(), r.GetHeight()) * 0.5f));
}
}  // namespace

void fill(ImDrawList* dl, const ImRect& r, float radius, Colour c) {
  if (c.a == 0 || r.GetWidth() <= 0.0f || r.GetHeight() <= 0.0f) return;
  dl->AddRectFilled(r.Min, r.Max, c.imu32(), limit_radius(r, radius));
}

void stroke_centred(ImDrawList* dl, const ImRect& r, float radius, Colour c, float width) {
  if (c.a == 0 || width <= 0.0f) return;
  // The path is built by hand because AddRect would inset it by half a pixel, and the inside and
  // outside strokes rely on it lying exactly on the rectangle.
  dl->PathRect(r.Min, r.Max, limit_radius(r, radius));
  dl->PathStroke(c.imu32(), ImDrawFlags_Closed, width);
}

void stroke_inside(ImDrawList* dl, const ImRect& r, float radius, Colour c, float width) {
  // A 1 px stroke on a rectangle from 0 to 100 runs along 0.5 to 99.5. The radius shrinks by the
  // same half width, so the outer curve keeps the requested one.
  const float h = width * 0.5f;
  stroke_centred(dl, grow(r, -h), base::fmax(radius - h, 0.0f), c, width);
}

void stroke_outside(ImDrawList* dl, const ImRect& r, float radius, Colour c, float width) {
  const float h = width * 0.5f;
  stroke_centred(dl, grow(r, h), radius + h, c, width);
}

void text(ImDrawList* dl, ImVec2 pos, float size, Colour c, std::string_view s, Family family, const ImVec4* clip) {
  if (s.empty() || c.a == 0) return;
  dl->AddText(font(family), size, pos, c.imu32(), s.data(), s.data() + s.size(), 0.0f, clip);
}

ImVec2 text_size(float size, std::string_view s, Family family) {
  if (s.empty()) return {0.0f, size};
  return font(family)->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

void icon(ImDrawList* dl, IconKind kind, ImVec2 centre, float side, Colour c) {
  const float h = side * 0.5f;
  icons::paint(kind, dl, ImRect(centre.x - h, centre.y - h, centre.x + h, centre.y + h), c);
}

std::string_view visible(std::string_view label) {
  // "Save##2" shows as "Save", and a label starting with "##" shows as empty.
  const std::size_t at = label.find("##");
  return at == std::string_view::npos ? label : label.substr(0, at);
}

Colour scale(Colour c, float t) {
  auto one = [t](std::uint8_t v) {
    // The cast truncates, so the added half rounds to nearest: 255 at t = 0.5 gives 128. Clamping
    // comes before the cast because a float outside the byte range cannot be converted reliably.
    const float x = static_cast<float>(v) * t + 0.5f;
    return static_cast<std::uint8_t>(x >= 255.0f ? 255.0f : (x > 0.0f ? x : 0.0f));
  };
  return {one(c.r), one(c.g), one(c.b), one(c.a)};
}

ImRect grow(const ImRect& r, float by) { return ImRect(r.Min.x - by, r.Min.y - by, r.Max.x + by, r.Max.y + by); }

std::uint8_t radius_byte(float r) {
  const float v = std::round(r);
  return static_cast<std::uint8_t>(v >= 255.0f ? 255.0f : (v > 0.0f ? v : 0.0f));
}

Colour tone_colour(const Theme& theme, Tone tone) {
  switch (tone) {
    case Tone::Neutral: return theme.text_muted;
    case Tone::Accent: return theme.accent_text;
    case Tone::Success: return theme.success;
    case Tone::Warning: return theme.warning;
    case Tone::Danger: return theme.danger;
  }
  return theme.text_muted;
}

Colour dot_colour(const Theme& theme, Tone tone) {
  switch (tone) {
    case Tone::Accent: return theme.accent;
    case Tone::Success: return theme.success;
    case Tone::Warning: return theme.warning;
    case Tone::Danger: return theme.danger;
    default: return theme.text_muted;
  }
}

Colour white(std::uint8_t a) { return {a, a, a, a}; }

Colour with_alpha(Colour c, std::uint8_t a) {
  const Colour u = c.unmultiplied();
  return Colour::from_unmultiplied(u.r, u.g, u.b, a);
}

}  // namespace kit::draw

namespace kit::draw {

void wrapped_label(std::string_view s, float size, Colour c, float wrap_width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImFont* f = font();
  // ImGui treats a wrap width of 0 as no wrapping, so a column without room is held at 1 px.
  const float wrap = base::fmax(wrap_width, 1.0f);
  if (s.empty()) {
    ImGui::Dummy({0.0f, size});
    return;
  }
  const ImVec2 sz = f->CalcTextSizeA(size, FLT_MAX, wrap, s.data(), s.data() + s.size());
  // Text is drawn before the dummy, which moves the cursor it is placed at.
  window->DrawList->AddText(f, size, window->DC.CursorPos, c.imu32(), s.data(), s.data() + s.size(), wrap);
  ImGui::Dummy({base::fmin(sz.x, wrap), sz.y});
}

}  // namespace kit::draw
