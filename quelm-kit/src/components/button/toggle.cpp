/*
 * Draws the on/off switch and the tinted square that frames an icon or custom drawing. The switch
 * flips the caller's bool on a click and then reads it back, so the report and the animation
 * follow the new value in the same frame. The square keeps no state: its spinning arc depends on
 * the phase the caller passes in.
 */
#include <string>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "kit/components/button.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"

namespace kit {
namespace {

// Every channel scaled in linear light (the alpha linearly).
Colour scale_linear(Colour c, float t) {
  auto to_linear = [](std::uint8_t v) {
    const float s = static_cast<float>(v) / 255.0f;
    return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f);
  };
  auto to_srgb = [](float l) {
    const float s = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::uint8_t>(base::fclamp(std::round(s * 255.0f), 0.0f, 255.0f));
  };
  // With `t` 0.35 a colour channel of 255 becomes 160, while an alpha of 255 becomes 89.
  return {to_srgb(to_linear(c.r) * t), to_srgb(to_linear(c.g) * t), to_srgb(to_linear(c.b) * t),
          static_cast<std::uint8_t>(base::fclamp(std::round(c.a * t), 0.0f, 255.0f))};
}

}  // namespace

Response Toggle::show(const Toggle& toggle) {
  const Theme theme = Theme::scoped();
  float font_size = 12.0f, height = 24.0f;
  switch (toggle.size) {
    case ControlSize::Default: font_size = theme.comfortable ? 13.0f : 12.0f; height = theme.comfortable ? 28.0f : 24.0f; break;
    case ControlSize::Small: break;
    case ControlSize::Medium: font_size = 13.0f; height = 28.0f; break;
    case ControlSize::Large: font_size = 13.5f; height = 34.0f; break;
  }
  const bool label_shown = toggle.show_label && !toggle.label.empty();
  const ImVec2 label_size = label_shown ? draw::text_size(font_size, toggle.label) : ImVec2(0, 0);
  // The track covers 3 to 35 and the label starts 8 points later at 43, so 49 leaves 6 points
  // after the text. Alone, the track has 3 points on either side.
  const float width = label_shown ? label_size.x + 49.0f : 38.0f;

  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The label names the id even when it is not shown. Toggles without any label share one key and
  // need different id scopes.
  const std::string_view key = toggle.label.empty() ? std::string_view("##kit-toggle") : toggle.label;
  const Id id = window->GetID(key.data(), key.data() + key.size());
  Response r = widget::allocate({width, height}, id, Sense::click_and_focus());
  const bool enabled = widget::ui_enabled();
  // With a null `value` a click changes nothing, and the toggle shows and reports off.
  if (r.clicked && toggle.value != nullptr) {
    *toggle.value = !*toggle.value;
    r.changed = true;
    widget::consume_activation_keys(r);
  }
  const bool on = toggle.value != nullptr && *toggle.value;
  report_access({r.id, Role::Checkbox, std::string(toggle.label), enabled, on, std::nullopt, r.rect.Min, r.rect.Max});

  if (r.visible) {
    // The switch position and the hover ring ease under separate derived ids; sharing one would
    // make each retarget the other.
    const float k = motion::transition(0.16f, Easing::EaseOutCubic, nullptr, derive(r.id, "checked"), on ? 1.0f : 0.0f,
                                       theme.reduced_motion, true)
                        .value;
    const float h = motion::transition(0.1f, Easing::EaseOutCubic, nullptr, derive(r.id, "hover"),
                                       r.hovered ? 1.0f : 0.0f, theme.reduced_motion, true)
                        .value;
    ImDrawList* dl = window->DrawList;
    const float cy = r.rect.GetCenter().y;
    const ImRect track(r.rect.Min.x + 3.0f, cy - 9.0f, r.rect.Min.x + 35.0f, cy + 9.0f);
    const Colour rest = theme::mix(theme.surface, theme.border, theme.dark ? 0.72f : 0.85f);
    draw::fill(dl, track, 9.0f, theme::mix(rest, theme.accent, k));
    draw::stroke_inside(dl, track, 9.0f, theme::mix(theme.border, theme.accent, 0.85f * k), 1.0f);
    if (h > 0.0f) draw::stroke_outside(dl, draw::grow(track, 1.0f), 10.0f, scale_linear(theme.accent, 0.35f * h), 1.0f);
    // The knob's centre travels from 12 to 26 points right of the widget's left edge; at `k` 0.5
    // it is at 19.
    const float kx = (track.Min.x + 9.0f) * (1.0f - k) + (track.Max.x - 9.0f) * k;
    const float radius = r.held ? 6.0f : 7.0f;
    // The knob's faint shadow lies half a point lower and must be drawn first to stay beneath it.
    dl->AddCircleFilled({kx, cy + 0.5f}, radius, Colour::black_alpha(30).imu32());
    dl->AddCircleFilled({kx, cy}, radius, IM_COL32_WHITE);
    if (label_shown)
      draw::text(dl, {track.Max.x + 8.0f, cy - label_size.y / 2.0f}, font_size, theme.text, toggle.label);
    if (r.has_focus) draw::stroke_outside(dl, draw::grow(track, 2.5f), 11.0f, theme.accent, 1.5f);
  }
  // With the label hidden, the tooltip is where its text can still be read.
  if (!toggle.show_label) tooltip::attach(r, toggle.label);
  return r;
}

// A side of 40 gives 9.6, cut to 9; a side of 24 gives 5, which Success, Warning and Danger raise
// to 8.
float ToneMedallion::corner_radius(float side, Tone tone) {
  const float c = std::trunc(base::fclamp(0.24f * side, 0.0f, 16.0f));
  if (tone == Tone::Success || tone == Tone::Warning || tone == Tone::Danger) return base::fmax(c, 8.0f);
  return c;
}

ImRect ToneMedallion::show(float side, Tone tone, const Theme& theme, bool busy, float phase, const Content& content) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Id 0 with hover sensing only: the square takes up space but is no control. Its rectangle is
  // returned even when nothing is drawn.
  const Response r = widget::allocate({side, side}, 0, Sense::hover());
  if (!r.visible) return r.rect;
  ImDrawList* dl = window->DrawList;
  const ImRect clip = draw::grow(r.rect, 4.0f);
  dl->PushClipRect(clip.Min, clip.Max, true);
  const float c = corner_radius(side, tone);
  const Colour tc = draw::tone_colour(theme, tone);
  Colour fill, outline, icon;
  using theme::mix;
  switch (tone) {
    case Tone::Neutral:
      fill = theme.dark ? mix(theme.surface, theme.surface_raised, 0.45f) : theme.surface;
      outline = theme.border;
      icon = theme.text_muted;
      break;
    case Tone::Accent:
      fill = mix(theme.surface, theme.accent, theme.dark ? 0.18f : 0.10f);
      outline = mix(theme.border, theme.accent, theme.dark ? 0.42f : 0.28f);
      icon = theme.accent_text;
      break;
    default:
      fill = mix(theme.surface, tc, theme.dark ? 0.15f : 0.085f);
      outline = mix(theme.border, tc, theme.dark ? 0.34f : 0.22f);
      icon = tc;
      break;
  }
  draw::fill(dl, r.rect, c, fill);
  draw::stroke_inside(dl, r.rect, c, outline, 1.0f);
  // The highlight along the top is inset by the same share of the side as the corner radius, which
  // keeps it largely off the rounded corners.
  const float w = base::fmax(0.24f * side, 6.0f);
  const std::uint8_t a = theme.dark ? 22 : 180;
  dl->AddLine({r.rect.Min.x + w, r.rect.Min.y + 1.5f}, {r.rect.Max.x - w, r.rect.Min.y + 1.5f},
              Colour{a, a, a, a}.imu32(), 1.0f);
  const ImVec2 centre = r.rect.GetCenter();
  if (busy) {
    // Phase 0 starts the arc at the top, and since y grows downwards it turns clockwise: 0.25
    // starts it at the right. The arc spans about 101 degrees.
    const float a0 = phase * 2.0f * IM_PI - IM_PI / 2.0f;
    dl->PathArcTo(centre, 0.44f * side, a0, a0 + 1.7592919f, 16);
    dl->PathStroke(tc.imu32(), ImDrawFlags_None, 1.6f);
  }
  if (const IconKind* kind = std::get_if<IconKind>(&content)) {
    draw::icon(dl, *kind, centre, 0.46f * side, icon);
  } else if (const auto* painter = std::get_if<std::function<void(ImDrawList*, const ImRect&)>>(&content)) {
    // Calling an empty `std::function` would throw, so an unset painter draws nothing. A set one
    // gets the square less 6 points on each side.
    if (*painter) (*painter)(dl, draw::grow(r.rect, -6.0f));
  }
  dl->PopClipRect();
  return r.rect;
}

}  // namespace kit
