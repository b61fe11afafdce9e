#pragma once
// What the modal dialog and the sheet share: the scrim, the elevation shadow,
// the surface border and the dialog colours of a theme.
#include <optional>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/colour.hpp"
#include "kit/theme.hpp"

namespace kit::dialogs {

// The content rectangle of the main viewport (its work area), rounded to 1/32 point.
ImRect content_rect(ImGuiContext* ctx = nullptr);

struct DialogColours {
  Colour surface, header, footer, separator, border, title, subtitle;
};
DialogColours modal_colours(const Theme& theme);
DialogColours sheet_colours(const Theme& theme);

// The scrim's colour at full strength for the dark or light theme.
Colour scrim_colour(bool dark, float progress);
void paint_scrim_rect(ImDrawList* dl, const ImRect& rect, float corner_radius, bool dark, float progress);

struct ShadowShape {
  ImRect rect;
  CornerRadius radius;
  Shadow shadow;
};
std::optional<ShadowShape> elevation_shadow(const ImRect& rect, float corner_radius, bool dark, float progress);
void paint_shadow_shape(ImDrawList* dl, const ShadowShape& shape);

Colour surface_border_colour(const Theme& theme);
void paint_surface(ImDrawList* dl, const ImRect& rect, float corner_radius, const Theme& theme, float progress);

}  // namespace kit::dialogs
