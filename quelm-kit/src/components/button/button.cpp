/*
 * Measures, senses and paints a button in one pass. The style and theme give the colours and the
 * size gives the metrics; the width is worked out from the content before space is allocated,
 * because the response needs the final rectangle. The background, the content and the focus ring
 * are then drawn over each other, clipped to that rectangle. The content painter reuses the slots
 * and paddings of the measurement, so the two must agree on which parts are present.
 */
#include "kit/components/button.hpp"

#include <cmath>
#include <string>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"

namespace kit {
namespace {

// Values from `kIconCount` up stand for no icon; in the same way a tone of 5 or more below means
// no dot.
bool has(IconKind k) { return static_cast<int>(k) < kIconCount; }
bool has(Tone t) { return static_cast<int>(t) < 5; }

}  // namespace

ControlMetrics ControlMetrics::of(ControlSize size, bool comfortable) {
  switch (size) {
    case ControlSize::Default: return comfortable ? of(ControlSize::Medium, true) : ControlMetrics{9, 12, 24, 14.5f, 5};
    case ControlSize::Small: return {9, 12, 24, 14, 5};
    case ControlSize::Medium: return {12, 13, 28, 16, 5};
    case ControlSize::Large: return {15, 13.5f, 34, 17, 6};
  }
  return {9, 12, 24, 14.5f, 5};
}

// `selected` matters only for Secondary and Ghost. Their selected colours use the same fill at
// rest and on hover, so the hover animation has nothing to show there.
ButtonColours ButtonColours::for_style(const Theme& t, ButtonStyle style, bool selected) {
  using theme::mix;
  switch (style) {
    case ButtonStyle::Primary:
      return {std::nullopt, t.accent, paint::shade(t.accent, true, t.dark ? 0.10f : 0.08f), t.on_accent};
    case ButtonStyle::Secondary:
      if (selected) return {std::nullopt, t.accent_soft, t.accent_soft, t.accent_text};
      if (t.dark)
        return {std::nullopt, mix(t.surface_raised, t.surface_hover, 0.72f), mix(t.surface_hover, t.text, 0.06f), t.text};
      return {std::nullopt, mix(t.surface, t.surface_hover, 0.35f), t.surface_hover, t.text};
    case ButtonStyle::Ghost:
      if (selected) return {std::nullopt, t.accent_soft, t.accent_soft, t.accent_text};
      return {std::nullopt, Colour::transparent(), t.surface_hover, t.text};
    case ButtonStyle::DangerSoft:
      return {std::nullopt, mix(t.surface_raised, t.danger, t.dark ? 0.14f : 0.08f),
              mix(t.surface_raised, t.danger, t.dark ? 0.22f : 0.14f), t.danger};
    case ButtonStyle::Danger: {
      const Colour base = t.dark ? Colour::hex(0xC42622) : t.danger;
      return {std::nullopt, base, paint::shade(base, true, 0.08f), Colour::rgb(255, 255, 255)};
    }
  }
  // Reached only by a value outside the enum. The recursion ends at once, since Secondary returns
  // on every path.
  return for_style(t, ButtonStyle::Secondary, selected);
}

// Adds up a slot for each part present, gaps included, then the paddings. With padding 9, icon
// size 14, height 24, no minimum width, a leading icon and a label 40 wide, the leading slot is
// 20.5, the content 60.5, the paddings 7 and 9, and the width 76.5. The width never falls below
// the height.
ButtonMetrics ButtonMetrics::measure(float available_width, bool has_label, bool has_dot, bool has_leading,
                                     bool has_trailing, float label_width, bool has_shortcut, float shortcut_width,
                                     float icon_size, float padding, float min_width, bool fill_width, float height) {
  ButtonMetrics m;
  m.dot_slot = has_dot ? 13.0f : 0.0f;
  m.leading_slot = has_leading ? icon_size + (has_label ? 6.5f : 0.0f) : 0.0f;
  m.trailing_slot = has_trailing ? icon_size + (has_label ? 6.5f : 0.0f) : 0.0f;
  m.shortcut_slot = has_shortcut ? shortcut_width + 12.0f : 0.0f;
  m.content_width = m.dot_slot + m.leading_slot + (has_label ? label_width : 0.0f) + m.shortcut_slot + m.trailing_slot;
  // A side that has an icon next to the label gets 2 points less padding, but not less than 6.
  const float tight = base::fmax(padding - 2.0f, 6.0f);
  float left = padding, right = padding;
  if (has_leading && has_label) {
    left = tight;
    right = has_trailing ? tight : padding;
  } else if (has_label && has_trailing) {
    right = tight;
  } else if (!has_label && !has_shortcut) {
    // Icons and dots alone sit in a square: no paddings.
    left = right = 0.0f;
  }
  m.left_padding = left;
  m.right_padding = right;
  // A filling button takes the available width whatever its content needs, so its label may be cut
  // when painted.
  if (fill_width) m.width = base::fmax(height, available_width);
  else m.width = base::fmax(height, base::fmax(min_width, m.content_width + left + right));
  return m;
}

namespace button {

// A fully transparent fill, such as a Ghost button at rest, skips everything but the outline. A
// disabled button gets the flat fill without shadow or inner border.
void paint_background(ImDrawList* dl, const ImRect& rect, std::uint8_t radius, Colour fill,
                      std::optional<Colour> outline, const Theme& theme, ButtonStyle style, bool enabled) {
  const CornerRadius corners = CornerRadius::same(radius);
  if (fill.a != 0) {
    if (!enabled) {
      paint::fill_rect(dl, rect, corners, fill);
    } else {
      // The shadow has to be drawn before the fill, which would otherwise lie beneath it.
      if (style != ButtonStyle::Ghost && style != ButtonStyle::DangerSoft) {
        const Shadow s = theme.dark ? Shadow{0, 1, 4, 0, Colour::black_alpha(64)} : Shadow{0, 1, 3, 0, Colour::black_alpha(13)};
        paint::shadow(dl, rect, corners, s);
      }
      paint::fill_rect(dl, rect, corners, fill);
      if (style == ButtonStyle::Primary || style == ButtonStyle::Danger)
        paint::inset_border(dl, rect, corners, draw::white(theme.dark ? 24 : 36));
      else if (style == ButtonStyle::Secondary)
        paint::inset_border(dl, rect, corners, draw::white(theme.dark ? 14 : 90));
    }
  }
  if (outline) draw::stroke_inside(dl, rect, radius, *outline, 1.0f);
}

// Lays the parts out from the left by moving `x`, and places the trailing icon and the shortcut
// from the right edge inwards.
void paint_content(ImDrawList* dl, const ImRect& rect, const Theme& theme, Colour content, const Button& b,
                   const ButtonMetrics& m, float padding, float icon_size, float font_size,
                   std::string_view shortcut_text) {
  const bool lead = has(b.leading_icon), trail = has(b.trailing_icon), label = !b.label.empty();
  const bool shortcut = !shortcut_text.empty();
  const float y = rect.GetCenter().y;
  const float s = lead && label && !trail ? 1.0f : 0.0f;
  // Centres the content, but never starts it left of the padding. In a button 120 wide with
  // content 60.5, a leading icon and a label, it starts at 60 - 30.25 - 1 = 28.75.
  float x = base::fmax(rect.Min.x + m.left_padding, rect.GetCenter().x - m.content_width / 2.0f - s);
  // A filling button with a shortcut or a trailing icon reads like a row: the label at the left,
  // the rest at the right.
  if (b.fill_width && (shortcut || trail)) x = rect.Min.x + m.left_padding;
  if (has(b.dot)) {
    const bool own = b.style == ButtonStyle::Primary || b.style == ButtonStyle::Danger;
    dl->AddCircleFilled({x + 3.5f, y}, 3.2f, (own ? content : draw::dot_colour(theme, b.dot)).imu32());
    x += m.dot_slot;
  }
  if (lead) {
    draw::icon(dl, b.leading_icon, {x + icon_size / 2.0f, y}, icon_size, content);
    x += m.leading_slot;
  }
  // The right inset the width was measured with. Icons and dots alone are
  // measured without paddings and sit centred, which the full padding gives.
  const float right = rect.Max.x - (label || shortcut ? m.right_padding : padding);
  // The label may run up to the room kept for the shortcut and the trailing icon. The lower bound
  // `x` keeps the clip band from turning inside out in a narrow button.
  const float limit = base::fmax(x, right - m.trailing_slot - m.shortcut_slot);
  if (label) {
    const ImVec2 size = draw::text_size(font_size, b.label);
    // The toolkit draws text from the whole point at or left of x: the band
    // starts there too, so the first glyph keeps its left edge.
    const ImVec4 clip(base::fmax(std::floor(x), dl->GetClipRectMin().x), rect.Min.y, base::fmin(limit, rect.Max.x),
                      rect.Max.y);
    draw::text(dl, {x, y - size.y / 2.0f}, font_size, content, b.label, draw::Family::Proportional, &clip);
    x = base::fmin(limit, x + base::fmin(limit - x, m.content_width));
  }
  float shortcut_right = right;
  if (trail) {
    float cx = right - icon_size / 2.0f;
    // Matters for icons without a label, where `right` is inset by a padding the width was
    // measured without. Two 14-point icons give a width of 28; with padding 9 the second would be
    // centred at 12, over the first, and is moved to 14 + 7 = 21.
    if (!b.fill_width) cx = base::fmax(cx, x + icon_size / 2.0f);
    draw::icon(dl, b.trailing_icon, {cx, y}, icon_size, content);
    shortcut_right = cx - icon_size / 2.0f - 6.0f;
  }
  if (shortcut) {
    const ImVec2 size = draw::text_size(11.0f, shortcut_text);
    // Right-aligned before the trailing icon or the inset, but at least 6 points after the label.
    const float sx = base::fmax(x + 6.0f, shortcut_right - size.x);
    // Alpha shrinks by the same factor as the colour channels: 255 becomes 184.
    auto ch = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::round(v * 0.72f)); };
    const Colour faded{ch(content.r), ch(content.g), ch(content.b), ch(content.a)};
    draw::text(dl, {sx, y - size.y / 2.0f}, 11.0f, faded, shortcut_text);
  }
}

}  // namespace button

// Returns the response for the caller to act on; a click changes nothing here. The activation keys
// are consumed on both ways out, so a new early return needs that call too.
Response Button::ui(const Button& b) {
  const Theme theme = Theme::scoped();
  const ControlMetrics cm = ControlMetrics::of(b.size, theme.comfortable);
  const std::uint8_t radius = b.size == ControlSize::Large ? 6 : 5;
  const ButtonColours colours = ButtonColours::for_style(theme, b.style, b.selected);
  const bool enabled = widget::ui_enabled();
  const bool keeps_content = b.style == ButtonStyle::Secondary || b.style == ButtonStyle::Ghost ||
                             b.style == ButtonStyle::DangerSoft;
  const Colour content = enabled || keeps_content ? colours.content : theme.text_muted;

  // Measuring and painting use this text, while the id below comes from the whole label. Buttons
  // that look alike can therefore still have different ids.
  const std::string_view shown = draw::visible(b.label);
  const float label_width = shown.empty() ? 0.0f : draw::text_size(cm.font_size, shown).x;
  const std::string shortcut_text = b.shortcut ? shortcut_label(nullptr, *b.shortcut) : std::string();
  const float shortcut_width = b.shortcut ? draw::text_size(11.0f, shortcut_text).x : 0.0f;
  const ButtonMetrics m = ButtonMetrics::measure(ImGui::GetContentRegionAvail().x, !shown.empty(), has(b.dot),
                                                 has(b.leading_icon), has(b.trailing_icon), label_width,
                                                 b.shortcut.has_value(), shortcut_width, cm.icon_size, cm.padding,
                                                 b.min_width, b.fill_width, cm.height);

  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Id id = 0;
  // Without a label the id depends on the two icon kinds and the window's id stack. Two such
  // buttons with the same icons in one scope share an id unless the caller pushes a different one.
  if (b.label.empty()) {
    const int icons[] = {static_cast<int>(b.leading_icon), static_cast<int>(b.trailing_icon)};
    id = ImHashData(icons, sizeof icons, window->GetID("##kit-button"));
  } else {
    id = window->GetID(b.label.data(), b.label.data() + b.label.size());
  }
  Response r = widget::allocate({m.width, cm.height}, id, b.sense);
  if (access_recording()) report_access({r.id, Role::Button, std::string(shown), enabled,
                 b.selected ? std::optional<bool>(true) : std::nullopt, std::nullopt, r.rect.Min, r.rect.Max});
  if (!r.visible) {
    widget::consume_activation_keys(r);
    return r;
  }
  // Keyboard focus lights the button like the pointer does; a disabled button fades back to its
  // resting colour.
  const bool hot = enabled && (r.hovered || r.has_focus);
  const float t = motion::transition(0.1f, Easing::EaseOutCubic, nullptr, derive(r.id, "hover"), hot ? 1.0f : 0.0f,
                                     theme.reduced_motion, true)
                      .value;
  ImDrawList* dl = window->DrawList;
  dl->PushClipRect(r.rect.Min, r.rect.Max, true);
  // A press shows its darker or lighter fill at once, without easing, while hovering blends by
  // `t`.
  const Colour fill = enabled && r.held ? paint::shade(colours.hover, theme.dark, 0.08f)
                                        : paint::lerp_colour(colours.base, colours.hover, t);
  button::paint_background(dl, r.rect, radius, fill, colours.outline, theme, b.style, enabled);
  // The painter tests the label for emptiness itself, so it must get the shown text that the width
  // was measured with.
  Button visible_button = b;
  visible_button.label = shown;
  button::paint_content(dl, r.rect, theme, content, visible_button, m, cm.padding, cm.icon_size, cm.font_size, shortcut_text);
  // The ring is drawn inwards because the clip rectangle ends at the button's edge. On a Primary
  // button's accent fill an accent ring would not stand out, hence the text colour.
  if (r.has_focus) {
    const bool own = b.style == ButtonStyle::Primary || b.style == ButtonStyle::Danger;
    draw::stroke_inside(dl, draw::grow(r.rect, -0.75f), radius, own ? theme.text : theme.accent, 1.5f);
  }
  dl->PopClipRect();
  widget::consume_activation_keys(r);
  return r;
}

}  // namespace kit
