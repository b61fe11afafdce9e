/*
 * Draws a clickable button that holds a single icon, with an optional status dot and a hover
 * tooltip. A size code picks the box, widget::allocate reserves it and returns the input state,
 * and that Response then drives the hover fade, fill, outline, icon, dot and focus ring. The
 * access report goes out before the visibility test, so a button outside the clip area is still
 * reported though nothing is painted for it.
 */
#include "kit/components/icon_button.hpp"

#include <string>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "kit/components/button.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"
#include "kit/theme.hpp"

namespace kit {
// Size 2 and unknown codes take the 28 by 28 default, which is also what size 0 becomes in a
// comfortable theme. The last number is half the side of the icon, so 7.25 gives a 14.5 pixel
// icon.
IconButton::Box IconButton::box(std::uint8_t size, bool comfortable) {
  switch (size) {
    case 0: return comfortable ? Box{28, 28, 8.0f} : Box{24, 24, 7.25f};
    case 1: return {24, 24, 7.0f};
    case 3: return {30, 26, 7.75f};
    case 4: return {34, 34, 8.75f};
    default: return {28, 28, 8.0f};
  }
}

Response IconButton::show(const IconButton& b) {
  const Theme theme = Theme::scoped();
  const Box bx = box(b.size, theme.comfortable);
  const float radius = bx.radius();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const std::string_view key = b.hover_text.empty() ? std::string_view("##kit-icon-button") : b.hover_text;
  const int icon = static_cast<int>(b.icon);
  // The icon value is hashed on top of the text's id, so two buttons with the same hover text but
  // different icons stay distinct. Buttons that share both need their own ID scope.
  const Id id = ImHashData(&icon, sizeof icon, window->GetID(key.data(), key.data() + key.size()));
  Response r = widget::allocate({bx.width, bx.height}, id, Sense::click_and_focus());
  if (access_recording()) report_access({r.id, Role::Button, std::string(b.hover_text), r.enabled,
                 b.selected, std::nullopt, r.rect.Min, r.rect.Max});
  if (r.visible) {
    const bool hot = r.enabled && (r.hovered || r.has_focus);
    const float t = motion::transition(0.1f, Easing::EaseOutCubic, nullptr, derive(r.id, "hover"), hot ? 1.0f : 0.0f,
                                       theme.reduced_motion, true)
                        .value;
    const bool pressed = r.held && r.enabled;
    const ButtonColours colours = ButtonColours::for_style(theme, b.style, b.selected);
    // An unselected ghost button fades its icon from muted to full text colour with the hover
    // value t; the others keep a fixed content colour.
    const Colour icon_colour = b.style == ButtonStyle::Ghost && !b.selected
                                   ? paint::lerp_colour(theme.text_muted, theme.text, t)
                                   : colours.content;
    ImDrawList* dl = window->DrawList;
    dl->PushClipRect(r.rect.Min, r.rect.Max, true);
    const Colour fill = pressed ? paint::shade(colours.hover, theme.dark, 0.08f)
                                : paint::lerp_colour(colours.base, colours.hover, t);
    const CornerRadius corners = CornerRadius::same(static_cast<std::uint8_t>(radius));
    if (fill.a != 0) {
      draw::fill(dl, r.rect, radius, fill);
      if (r.enabled && (b.style == ButtonStyle::Primary || b.style == ButtonStyle::Danger)) {
        paint::vertical_gradient(dl, r.rect, corners, fill, fill);
        paint::inset_border(dl, r.rect, corners, draw::white(theme.dark ? 24 : 36));
      } else if (r.enabled && b.style == ButtonStyle::Secondary) {
        paint::inset_border(dl, r.rect, corners, draw::white(theme.dark ? 14 : 88));
      }
    }
    std::optional<Colour> outline = colours.outline;
    if (!outline && b.style == ButtonStyle::Secondary)
      outline = b.selected ? paint::lerp_colour(theme.border, theme.accent, theme.dark ? 0.45f : 0.35f)
                           : paint::lerp_colour(theme.border, theme.text_muted, theme.dark ? 0.2f : 0.14f);
    if (outline) draw::stroke_inside(dl, r.rect, radius, *outline, 1.0f);
    const ImVec2 c = r.rect.GetCenter();
    draw::icon(dl, b.icon, c, bx.icon_half * 2.0f, icon_colour);
    if (static_cast<int>(b.dot) < 5) {
      // The dot sits at the icon's top right corner, held 4 pixels inside the box so that its 4
      // pixel backing disc is not cut by the clip rectangle. In a 24 pixel box with icon_half 7, x
      // is min(19.5, 20) = 19.5 and y is max(5.5, 4) = 5.5 from the top left.
      const ImVec2 d(base::fmin(c.x + bx.icon_half + 0.5f, r.rect.Max.x - 4.0f),
                     base::fmax(c.y - bx.icon_half + 0.5f, r.rect.Min.y + 4.0f));
      dl->AddCircleFilled(d, 4.0f, theme.surface.imu32());
      dl->AddCircleFilled(d, 2.75f, draw::dot_colour(theme, b.dot).imu32());
    }
    if (r.has_focus) {
      const bool own = b.style == ButtonStyle::Primary || b.style == ButtonStyle::Danger;
      draw::stroke_inside(dl, draw::grow(r.rect, -0.75f), radius, own ? theme.text : theme.accent, 1.5f);
    }
    dl->PopClipRect();
  }
  if (!b.hover_text.empty()) tooltip::attach(r, b.hover_text);
  return r;
}

}  // namespace kit
