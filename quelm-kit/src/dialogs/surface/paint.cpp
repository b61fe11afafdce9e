/*
 * Computes the area dialogs may use and their colours, and paints the scrim, shadow and outline
 * around them. Scrim, shadow and outline follow a progress clamped to 0..1 that scales their
 * alpha, so an entrance can fade them in; near zero they are left out. The shadow is made in two
 * steps, elevation_shadow for the shape and paint_shadow_shape for the drawing, so that a caller
 * can put it into another draw list than the surface.
 */
#include <cmath>

#include "base/num.hpp"
#include "kit/dialogs/surface.hpp"
#include "kit/paint.hpp"

namespace kit::dialogs {
namespace {

std::uint8_t alpha_of(float v) {
  return static_cast<std::uint8_t>(base::fclamp(std::round(v), 0.0f, 255.0f));
}

std::uint8_t radius_of(float r) { return static_cast<std::uint8_t>(base::fclamp(std::round(r), 0.0f, 255.0f)); }

// Rounds to 1/32 px, so 10.02 becomes 321 / 32 = 10.03125.
float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

const Colour kWhite = Colour::rgb(255, 255, 255);

}  // namespace

ImRect content_rect(ImGuiContext* ctx) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const ImGuiViewport* vp = ctx->Viewports.empty() ? nullptr : ctx->Viewports[0];
  ImVec2 pos = vp != nullptr ? vp->WorkPos : ImVec2(0, 0);
  ImVec2 size = vp != nullptr ? vp->WorkSize : ctx->IO.DisplaySize;
  if (size.x <= 0.0f && size.y <= 0.0f) size = ctx->IO.DisplaySize;
  return ImRect(snap(pos.x), snap(pos.y), snap(pos.x + size.x), snap(pos.y + size.y));
}

DialogColours modal_colours(const Theme& t) {
  DialogColours c;
  c.surface = t.surface_raised;
  c.header = t.dark ? paint::lerp_colour(t.surface_raised, t.surface, 0.24f) : t.surface_raised;
  c.footer = t.dark ? paint::lerp_colour(t.background, t.surface, 0.48f) : t.surface;
  c.separator = t.dark ? paint::lerp_colour(t.border, t.surface_raised, 0.3f) : t.border;
  c.border = surface_border_colour(t);
  c.title = t.text;
  c.subtitle = t.text_muted;
  return c;
}

DialogColours sheet_colours(const Theme& t) {
  DialogColours c = modal_colours(t);
  // In dark themes the sheet's separator keeps the full border colour instead of the blend from
  // modal_colours; in light themes the two agree.
  c.separator = t.border;
  return c;
}

Colour surface_border_colour(const Theme& t) {
  return t.dark ? paint::lerp_colour(t.border, kWhite, 0.07f) : Colour::from_unmultiplied(0x0F, 0x17, 0x2A, 24);
}

Colour scrim_colour(bool dark, float progress) {
  const float p = base::fclamp(progress, 0.0f, 1.0f);
  return dark ? Colour::from_unmultiplied(0x08, 0x0A, 0x0E, alpha_of(128.0f * p))
              : Colour::from_unmultiplied(0x0F, 0x14, 0x1E, alpha_of(52.0f * p));
}

void paint_scrim_rect(ImDrawList* dl, const ImRect& rect, float corner_radius, bool dark, float progress) {
  const float p = base::fclamp(progress, 0.0f, 1.0f);
  // Written as negated comparisons so that a NaN width or height returns here as well.
  if (!(p > 0.002f) || !(rect.GetWidth() > 2.0f) || !(rect.GetHeight() > 2.0f)) return;
  paint::fill_rect(dl, rect, CornerRadius::same(radius_of(corner_radius)), scrim_colour(dark, p));
}

std::optional<ShadowShape> elevation_shadow(const ImRect& rect, float corner_radius, bool dark, float progress) {
  const float p = base::fclamp(progress, 0.0f, 1.0f);
  if (!(p > 0.01f)) return std::nullopt;
  ShadowShape s;
  s.rect = rect;
  s.radius = CornerRadius::same(radius_of(corner_radius));
  // The shadow drops further as the dialog arrives: in dark themes from about 5 px to 10 px, with
  // round(10 * 0.75) = 8 at half progress.
  const float dy = std::round((dark ? 10.0f : 8.0f) * (0.5f + 0.5f * p));
  s.shadow.offset_x = 0;
  s.shadow.offset_y = static_cast<std::int8_t>(base::fclamp(dy, -128.0f, 127.0f));
  s.shadow.blur = dark ? 28 : 24;
  s.shadow.spread = 0;
  s.shadow.colour = Colour::black_alpha(alpha_of((dark ? 96.0f : 24.0f) * p));
  return s;
}

void paint_shadow_shape(ImDrawList* dl, const ShadowShape& shape) { paint::shadow(dl, shape.rect, shape.radius, shape.shadow); }

void paint_surface(ImDrawList* dl, const ImRect& rect, float corner_radius, const Theme& theme, float progress) {
  const float p = base::fclamp(progress, 0.0f, 1.0f);
  if (!(p > 0.01f)) return;
  // The colour is unmultiplied first, so progress scales only the alpha: the light border's alpha
  // of 24 becomes 12 at half progress and its hue stays.
  const Colour border = surface_border_colour(theme).unmultiplied();
  const Colour stroke = Colour::from_unmultiplied(border.r, border.g, border.b, alpha_of(border.a * p));
  if (stroke.a > 0) {
    dl->AddRect(rect.Min + ImVec2(0.5f, 0.5f), rect.Max - ImVec2(0.5f, 0.5f), stroke.imu32(),
                base::fmax(corner_radius - 0.5f, 0.0f), 0, 1.0f);
  }
  if (theme.dark) {
    const float w = base::fmax(corner_radius, 10.0f);
    // The highlight stops short of the rounded corners; with radius 12 it is drawn only on
    // surfaces wider than 2 * 12 + 8 = 32 px.
    if (rect.GetWidth() > 2.0f * w + 8.0f) {
      const Colour line = Colour::from_unmultiplied(255, 255, 255, alpha_of(16.0f * p));
      dl->AddLine(ImVec2(rect.Min.x + w, rect.Min.y + 1.0f), ImVec2(rect.Max.x - w, rect.Min.y + 1.0f), line.imu32(),
                  1.0f);
    }
  }
}

}  // namespace kit::dialogs
