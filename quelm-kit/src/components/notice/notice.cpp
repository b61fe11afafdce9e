/*
 * Paints message banners, called notices, and small tone-coloured pills. Notice::show measures the
 * space, asks layout which arrangement fits, places text and buttons, and draws the frame behind
 * them once the height is known. The dismiss and action buttons report through flags in the
 * returned NoticeResponse, so the caller decides what happens next. TonePill is independent of
 * this and just sizes and draws a short label.
 */
#include "kit/components/notice.hpp"

#include <cmath>

#include "base/num.hpp"
#include "base/utf8.hpp"
#include "components/draw.hpp"
#include "kit/components/button.hpp"
#include "kit/components/icon_button.hpp"
#include "kit/paint.hpp"
#include "kit/theme.hpp"

namespace kit {
IconKind Notice::icon_for(Tone tone) {
  switch (tone) {
    case Tone::Success: return IconKind::Check;
    case Tone::Warning: return IconKind::Warning;
    case Tone::Danger: return IconKind::AlertCircle;
    default: return IconKind::Info;
  }
}

// Decides where the action goes and whether icon and text share a row. With width 400, a 40 pixel
// label and a dismiss button, the action is max(62, 76) = 76 wide and rest is 340; 340 - 86 = 254
// reaches 170, so the action stays inline. At width 250 rest is 190 and 104 remains, so the action
// moves below. At width 140 rest is 80, under 88, and the narrow arrangement is used.
Notice::Layout Notice::layout(float width, std::optional<float> action_label_width, bool dismissible) {
  Layout l;
  const float w = base::fmax(width, 1.0f);
  l.action_width = action_label_width ? base::fmax(*action_label_width + 22.0f, 76.0f) : 0.0f;
  const float c = dismissible ? 30.0f : 0.0f;
  l.rest = w - 20.0f - 10.0f - c;
  l.action_inline = !action_label_width || l.rest - (l.action_width + 10.0f) >= 170.0f;
  l.wide = l.rest >= 88.0f;
  return l;
}

std::string Notice::shown_message(std::string_view message) {
  return base::utf8::clamp_with_ellipsis(message, kMessageLimit);
}

NoticeResponse Notice::show(const Notice& n) {
  using theme::mix;
  const Theme theme = Theme::scoped();
  const Colour tc = draw::tone_colour(theme, n.tone);
  const Colour fill = n.tone == Tone::Neutral ? theme.surface : mix(theme.surface_raised, tc, theme.dark ? 0.09f : 0.055f);
  const Colour border =
      n.tone == Tone::Neutral ? mix(theme.surface, theme.border, 0.35f) : mix(fill, tc, theme.dark ? 0.18f : 0.14f);
  const Colour detail_colour = mix(theme.text, theme.text_muted, 0.62f);
  const IconKind icon = static_cast<int>(n.icon) < kIconCount ? n.icon : icon_for(n.tone);
  const bool cut = n.message.size() > kMessageLimit;
  // Owns the shortened text that message views, so it has to stay alive until the labels are
  // drawn.
  const std::string cut_message = cut ? shown_message(n.message) : std::string();
  const std::string_view message = cut ? std::string_view(cut_message) : n.message;

  NoticeResponse out;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The salt opens an ID scope before the buttons are created, so notices with different salts in
  // one window do not share button ids. The scope's own id becomes the response id.
  ImGui::PushID(ImHashData(&n.id_salt, sizeof n.id_salt, window->IDStack.back()));
  const Id area_id = window->IDStack.back();
  const ImVec2 start = window->DC.CursorPos;
  const float outer = base::fmax(ImGui::GetContentRegionAvail().x, 1.0f);
  constexpr float kLeft = 13.0f, kTop = 10.0f;
  // Removes the padding and a one pixel border on both sides. An outer width of 300 leaves 272 for
  // content, and the frame computed later adds the 28 back.
  const float width = base::fmax(outer - 2.0f * kLeft - 2.0f, 1.0f);
  const std::optional<float> action_label =
      n.action ? std::optional<float>(draw::text_size(12.0f, *n.action).x) : std::nullopt;
  const Layout l = layout(width, action_label, n.dismissible);

  ImDrawList* dl = window->DrawList;
  ImDrawListSplitter splitter;
  // Content goes to channel 1 first because the frame height depends on it. The background is
  // drawn afterwards into channel 0, which Merge puts underneath.
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  ImGui::BeginGroup();
  const ImVec2 inner(start.x + kLeft + 1.0f, start.y + kTop + 1.0f);
  const float right = inner.x + width;
  ImGui::SetCursorScreenPos(inner);
  ImGui::BeginGroup();
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  auto dismiss_button = [&] {
    const Response r = IconButton::show({.hover_text = n.dismiss_label, .icon = IconKind::Close, .dot = kNoTone,
                                         .style = ButtonStyle::Ghost, .size = 1});
    if (r.clicked) out.dismissed = true;
  };
  auto action_button = [&] {
    Button b;
    b.label = *n.action;
    b.min_width = l.action_width;
    b.style = n.tone == Tone::Danger ? ButtonStyle::DangerSoft : ButtonStyle::Secondary;
    if (Button::ui(b).clicked) out.action_clicked = true;
  };
  const float action_w = n.action ? base::fmax(l.action_width, 0.0f) : 0.0f;
  if (l.wide) {
    const ImVec2 cell = window->DC.CursorPos;
    ImGui::Dummy({24.0f, 22.0f});
    const ImVec2 centre(cell.x + 12.0f, cell.y + 11.0f);
    if (n.tone != Tone::Neutral) dl->AddCircleFilled(centre, 11.0f, draw::with_alpha(tc, theme.dark ? 28 : 22).imu32());
    draw::icon(dl, icon, centre, 15.5f, tc);
    ImGui::SameLine(0.0f, 10.0f);
    const bool inline_action = l.action_inline && n.action;
    // Takes away the 24 pixel icon cell and its 10 pixel gap, then the button space. At width 400
    // with a dismiss button and a 76 pixel inline action the text gets 400 - 34 - 30 - 86 = 250,
    // which ends 10 pixels before the action.
    const float column = base::fmax(width - 34.0f - (n.dismissible ? 30.0f : 0.0f) - (inline_action ? action_w + 10.0f : 0.0f), 1.0f);
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {spacing.x, 3.0f});
    draw::wrapped_label(message, 13.0f, theme.text, column);
    if (!n.detail.empty()) draw::wrapped_label(n.detail, 12.0f, detail_colour, column);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    if (n.dismissible || inline_action) {
      // From the right: the dismiss button, then the inline action.
      float x = right;
      if (n.dismissible) {
        x -= 24.0f;
        ImGui::SetCursorScreenPos({x, cell.y});
        dismiss_button();
        x -= 6.0f;
      }
      if (inline_action) {
        ImGui::SetCursorScreenPos({x - action_w, cell.y});
        action_button();
      }
    }
  } else {
    // An inline action cannot occur here: rest is under 88, while staying inline needs at least
    // 170 beyond the button. The action is therefore placed below the text.
    const ImVec2 cell = window->DC.CursorPos;
    ImGui::Dummy({18.0f, 18.0f});
    draw::icon(dl, icon, {cell.x + 9.0f, cell.y + 9.0f}, 18.0f, tc);
    if (n.dismissible) {
      ImGui::SetCursorScreenPos({right - 24.0f, cell.y});
      dismiss_button();
      // Returns to the left edge, below whichever is taller, the icon or the dismiss button, so
      // the message does not start beside the button.
      ImGui::SetCursorScreenPos({cell.x, base::fmax(cell.y + 18.0f, ImGui::GetItemRectMax().y)});
    }
    ImGui::Dummy({0.0f, 4.0f - spacing.y});
    draw::wrapped_label(message, 13.0f, theme.text, width);
    if (!n.detail.empty()) {
      ImGui::Dummy({0.0f, 2.0f - spacing.y});
      draw::wrapped_label(n.detail, 12.0f, detail_colour, width);
    }
  }
  if (n.action && !l.action_inline) {
    ImGui::Dummy({0.0f, 8.0f - spacing.y});
    ImGui::SetCursorScreenPos({right - action_w, window->DC.CursorPos.y});
    action_button();
  }
  ImGui::EndGroup();
  const ImVec2 content = ImGui::GetItemRectSize();
  const ImRect frame(start, ImVec2(start.x + width + 2.0f * kLeft + 2.0f, start.y + content.y + 2.0f * kTop + 2.0f));
  // Rewinds and submits the full frame as one item, so the outer group covers the padding as well
  // as the content and later widgets start below the frame.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(frame.GetSize());
  ImGui::EndGroup();
  splitter.SetCurrentChannel(dl, 0);
  draw::fill(dl, frame, 8.0f, fill);
  draw::stroke_inside(dl, frame, 8.0f, border, 1.0f);
  splitter.Merge(dl);
  paint::inset_border(dl, frame, {8, 8, 0, 0}, draw::white(theme.dark ? 12 : 95));

  out.response.id = area_id;
  out.response.rect = frame;
  out.response.visible = ImGui::IsRectVisible(frame.Min, frame.Max);
  out.response.enabled = widget::ui_enabled();
  out.response.hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(frame.Min, frame.Max);
  // A caller's tooltip takes precedence; otherwise a shortened message shows its full text,
  // wrapped at 36 font sizes.
  if (n.tooltip && !n.tooltip->empty() && out.response.hovered) {
    const std::string text(*n.tooltip);
    // The fixed format keeps percent signs in the text from being read as format codes.
    ImGui::SetTooltip("%s", text.c_str());
  } else if (cut && out.response.hovered) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 36.0f);
    ImGui::TextUnformatted(n.message.data(), n.message.data() + n.message.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  ImGui::PopID();
  return out;
}

// Adds 7 pixels on the left and right and 3 above and below, so 40 by 11 text gives a 54 by 17
// pill.
ImVec2 TonePill::size(std::string_view text) {
  const ImVec2 s = draw::text_size(11.0f, text);
  return {s.x + 14.0f, s.y + 6.0f};
}

Response TonePill::show(const TonePill& pill) {
  const Theme theme = Theme::scoped();
  const Colour tc = draw::tone_colour(theme, pill.tone);
  const ImVec2 size = draw::text_size(11.0f, pill.text);
  Response r = widget::allocate(TonePill::size(pill.text), 0, Sense::hover());
  if (access_recording()) report_access({r.id, Role::Label, std::string(pill.text), r.enabled, std::nullopt, std::nullopt, r.rect.Min, r.rect.Max});
  if (r.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    draw::fill(dl, r.rect, 6.0f, draw::with_alpha(tc, 20));
    const ImVec2 c = r.rect.GetCenter();
    draw::text(dl, {c.x - size.x / 2.0f, c.y - size.y / 2.0f}, 11.0f, tc, pill.text);
  }
  return r;
}

}  // namespace kit
