/*
 * Builds a single-line text field around ImGui's own input widget, with optional icon, prefix,
 * suffix, reveal button and status message. The box is reserved first and the editor placed inside
 * it with a transparent frame on the upper draw channel. The kit's frame is then painted on the
 * lower channel, since its colours depend on the focus the editor has just reported. The reveal
 * state and focus animation live under ids derived from the field's identity, while accessibility
 * details are gathered in a per-pass record.
 */
#include "kit/components/text_field.hpp"

#include <cmath>
#include <vector>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "kit/motion.hpp"
#include "kit/theme.hpp"

namespace kit {
namespace {

struct FieldAccessRecord final : Plugin {
  std::vector<FieldAccess> details;
  void begin_pass(ImGuiContext*) override { details.clear(); }
};

// ImGui calls this when the text needs another length. Resizing may move the string's storage, so
// the new pointer has to be handed back or ImGui would write to the old buffer.
int resize_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

struct SizeClass {
  float height, font, radius;
};

SizeClass size_class(ControlSize size, bool comfortable) {
  switch (size) {
    case ControlSize::Small: return {24, 12, 5};
    case ControlSize::Medium: return {28, 13, 5};
    case ControlSize::Large: return {34, 13.5f, 6};
    // Other sizes follow the density: Medium's measures when comfortable, Small's when not.
    default: return comfortable ? SizeClass{28, 13, 5} : SizeClass{24, 12, 5};
  }
}

}  // namespace

// The span views the live record, so recording another field or starting a new pass can invalidate
// it; copy whatever must last longer.
std::span<const FieldAccess> field_access_details(ImGuiContext* ctx) { return plugin<FieldAccessRecord>(ctx).details; }

// Fits the preferred width, 260 by default, to the available width a. With 200 available the
// default gives 200, and a preference of 30 is raised to 64; with only 40 available the result is
// 40. An infinite preference fills the space, and if a is not finite either, the width is 240.
float TextField::outer_width(std::optional<float> preferred, float a) {
  const float p = preferred.value_or(260.0f);
  if (std::isfinite(a)) {
    const float a2 = base::fmax(a, 24.0f);
    if (!std::isfinite(p)) return a2;
    return base::fmin(a2, base::fmax(base::fmin(a2, 64.0f), p));
  }
  return std::isfinite(p) ? base::fmax(p, 64.0f) : 240.0f;
}

// Leaves room for the icon and prefix on the left and for the reveal button, check mark and suffix
// on the right. A secret field 200 px wide at x = 0, with no icon or prefix and the default inset,
// has its text from 10 to 174. The reserves used here must match those in show, which places the
// decorations.
ImRect TextField::text_rect(const TextField& f, const ImRect& r, float prefix_width, float suffix_width) {
  const float side = f.side_inset.value_or(10.0f);
  const float l = static_cast<int>(f.leading_icon) < kIconCount ? 26.0f : side;
  const float e = f.secret ? 26.0f : 0.0f;
  const float check = !f.secret && f.status.kind == FieldStatus::Kind::Success ? 20.0f : 0.0f;
  const float left = base::fmin(r.Min.x + l + prefix_width, r.Max.x - 24.0f);
  // At least 24 px stay for the text even when the decorations want more, and the side inset is
  // the smallest right margin while there is room.
  const float right = base::fmin(r.Max.x, base::fmax(left + 24.0f, r.Max.x - base::fmax(e + check + suffix_width, side)));
  return ImRect(left, r.Min.y, right, r.Max.y);
}

// Two fields with the same salt under the same id stack top share an identity, and with it their
// editor, reveal state and animation.
Id TextField::identity(const TextField& f) {
  return ImHashData(&f.id_salt, sizeof f.id_salt, ImGui::GetCurrentWindow()->IDStack.back());
}

Response TextField::show(const TextField& f) {
  using theme::mix;
  const Theme theme = Theme::scoped();
  const SizeClass sc = size_class(f.size, theme.comfortable);
  const float height = f.height.value_or(sc.height);
  const float font_size = f.font_size.value_or(sc.font) - (f.monospace ? 0.5f : 0.0f);
  const float radius = sc.radius;
  const float width = outer_width(f.width, ImGui::GetContentRegionAvail().x);
  const Id id = identity(f);
  const bool enabled = widget::ui_enabled();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* dl = window->DrawList;

  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 4.0f});
  const ImVec2 start = window->DC.CursorPos;
  const ImRect r(start, ImVec2(start.x + width, start.y + height));
  ImGui::Dummy(r.GetSize());
  // Taken straight after the box is reserved, because the editor and reveal button move the cursor
  // before the message is placed.
  const ImVec2 below = window->DC.CursorPos;
  ImDrawListSplitter splitter;
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);

  const Id reveal_id = derive(id, "reveal-secret");
  bool revealed = false;
  if (f.secret) {
    // A secret with no stored state starts concealed.
    const bool* v = memory().get<bool>(reveal_id);
    revealed = v != nullptr && *v;
  }
  const float prefix_w = f.prefix ? draw::text_size(12.0f, *f.prefix).x + 3.0f : 0.0f;
  const float suffix_text_w = f.suffix ? draw::text_size(12.0f, *f.suffix).x : 0.0f;
  const float suffix_w = f.suffix ? suffix_text_w + 8.0f : 0.0f;
  const ImRect t = text_rect(f, r, prefix_w, suffix_w);
  const float e = f.secret ? 26.0f : 0.0f;
  const float check = !f.secret && f.status.kind == FieldStatus::Kind::Success ? 20.0f : 0.0f;

  // The editor, without a frame of its own, centred in the text area.
  Response out;
  out.enabled = enabled;
  const float pad = theme.comfortable ? 4.0f : 2.0f;
  ImFont* font = draw::font(f.monospace ? draw::Family::Monospace : draw::Family::Proportional);
  ImGui::PushFont(font);
  const float scale_before = window->FontWindowScale;
  // The scale is relative to the font's own size: 12 px wanted from a 16 px font gives 0.75. It
  // belongs to the window, so the earlier value is put back after the editor.
  ImGui::SetWindowFontScale(font_size / font->FontSize);
  // A 13 px font with 4 px padding makes a 21 px editor, which leaves 3.5 px above and below it in
  // a 28 px field.
  const float editor_h = ImGui::GetFontSize() + 2.0f * pad;
  ImGui::SetCursorScreenPos({t.Min.x, r.GetCenter().y - editor_h / 2.0f});
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0.0f, pad});
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, theme.text_muted.imu32());
  ImGui::PushStyleColor(ImGuiCol_Text, theme.text.imu32());
  ImGui::SetNextItemWidth(t.GetWidth());
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
  if (f.secret && !revealed) flags |= ImGuiInputTextFlags_Password;
  std::string fallback;
  // Without a bound string the editor works on a local one, so typed text does not outlast the
  // call.
  std::string* text = f.text != nullptr ? f.text : &fallback;
  ImGui::PushOverrideID(derive(id, "field"));
  const std::string hint(f.placeholder);
  // The buffer size counts the terminating null, which std::string keeps beyond its capacity.
  // Growth past that goes through the callback.
  const bool edited = ImGui::InputTextWithHint("##text", hint.c_str(), text->data(), text->capacity() + 1, flags,
                                               resize_callback, text);
  // These queries refer to the last item, so they must run before the reveal button or the message
  // adds another.
  out.id = ImGui::GetItemID();
  out.rect = r;
  out.visible = ImGui::IsRectVisible(r.Min, r.Max);
  out.changed = edited;
  out.has_focus = ImGui::IsItemActive();
  out.hovered = ImGui::IsItemHovered();
  out.lost_focus = ImGui::IsItemDeactivated();
  // Losing focus counts as a submit only when Enter was pressed in the same frame; clicking
  // elsewhere just ends the edit.
  out.submitted = out.lost_focus && ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_Enter], false);
  ImGui::PopID();
  // Five colours and two variables match the pushes around the editor. The item spacing pushed
  // earlier stays in force until the message is laid out.
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::SetWindowFontScale(scale_before);
  ImGui::PopFont();

  const std::string_view label = f.accessible_label ? *f.accessible_label : f.placeholder;
  if (access_recording()) report_access({out.id, Role::TextEditor, std::string(label), enabled, std::nullopt, std::nullopt, r.Min, r.Max});
  if (access_recording()) {
    // The flag is set for errors alone, whereas the description follows invalid() and a non-empty
    // message.
    FieldAccess details{out.id, f.status.kind == FieldStatus::Kind::Error, {}};
    if (f.status.invalid() && !f.status.message.empty()) details.description = std::string(f.status.message);
    plugin<FieldAccessRecord>().details.push_back(std::move(details));
  }

  if (f.secret) {
    // The 22 px button spans 25 to 3 px from the right edge, inside the 26 px that text_rect keeps
    // free.
    const ImVec2 c(r.Max.x - 14.0f, r.GetCenter().y);
    ImGui::SetCursorScreenPos({c.x - 11.0f, c.y - 11.0f});
    const Response eye = widget::allocate({22.0f, 22.0f}, derive(id, "eye"), Sense::click_and_focus());
    const std::string_view eye_label = revealed ? f.conceal_label : f.reveal_label;
    if (access_recording()) report_access({eye.id, Role::Button, std::string(eye_label), enabled, std::nullopt, std::nullopt, eye.rect.Min,
                   eye.rect.Max});
    // The editor has already been drawn with the old flag, so the toggle shows from the next
    // frame.
    if (eye.clicked && enabled) memory().insert_temp(reveal_id, !revealed);
    if (eye.visible) {
      if (eye.hovered || eye.has_focus) draw::fill(dl, eye.rect, 4.0f, theme.surface_hover);
      draw::icon(dl, revealed ? IconKind::EyeOff : IconKind::Eye, c, 14.5f, eye.hovered ? theme.text : theme.text_muted);
    }
    widget::consume_activation_keys(eye);
    tooltip::attach(eye, eye_label);
  }

  // The editor and reveal button are already on the upper channel, so whatever is painted from
  // here to the merge lies beneath them.
  splitter.SetCurrentChannel(dl, 0);
  const float ft = motion::transition(0.14f, Easing::EaseOutCubic, nullptr, derive(id, "focus"),
                                      out.has_focus ? 1.0f : 0.0f, theme.reduced_motion, true)
                       .value;
  if (out.visible) {
    Colour base_border = theme.border;
    switch (f.status.kind) {
      case FieldStatus::Kind::Neutral: break;
      case FieldStatus::Kind::Success: base_border = mix(theme.border, theme.success, 0.55f); break;
      case FieldStatus::Kind::Warning: base_border = theme.warning; break;
      case FieldStatus::Kind::Error: base_border = theme.danger; break;
    }
    const bool invalid = f.status.invalid();
    const Colour fill = !enabled ? theme.surface : theme.dark ? mix(theme.background, theme.surface, 0.34f) : theme.surface_raised;
    // An invalid status keeps its colour even with focus. Otherwise focus blends towards the
    // accent as ft rises, and an idle field gets a border close to its fill.
    const Colour border = invalid ? base_border
                          : out.has_focus ? mix(base_border, theme.accent, ft)
                                          : mix(fill, theme.border, theme.dark ? 0.45f : 0.55f);
    if (enabled && (out.has_focus || invalid)) {
      // On focus the ring starts at alpha 32 (0.85 * 38, rounded) and rises to 38 with the
      // animation, so it is visible at once. An invalid field without focus gets a steady 17.
      const float a = out.has_focus ? base::fclamp(std::round(base::fmax(ft, 0.85f) * 38.0f), 0.0f, 255.0f) : 17.0f;
      draw::stroke_outside(dl, draw::grow(r, 1.5f), radius + 2.0f, draw::with_alpha(border, static_cast<std::uint8_t>(a)), 3.0f);
    }
    draw::fill(dl, r, radius, fill);
    if (theme.dark && enabled)
      dl->AddLine({r.Min.x + radius, r.Max.y - 0.5f}, {r.Max.x - radius, r.Max.y - 0.5f}, Colour{12, 12, 12, 12}.imu32(), 1.0f);
    draw::stroke_inside(dl, r, radius, border, !invalid && !out.has_focus ? 1.0f : 1.5f);
    const float cy = r.GetCenter().y;
    if (static_cast<int>(f.leading_icon) < kIconCount) draw::icon(dl, f.leading_icon, {r.Min.x + 14.0f, cy}, 14.5f, theme.text_muted);
    const float l = static_cast<int>(f.leading_icon) < kIconCount ? 26.0f : f.side_inset.value_or(10.0f);
    if (f.prefix && !f.prefix->empty()) {
      const ImVec2 s = draw::text_size(12.0f, *f.prefix);
      draw::text(dl, {r.Min.x + l, cy - s.y / 2.0f}, 12.0f, theme.text_muted, *f.prefix);
    }
    if (f.suffix && !f.suffix->empty()) {
      const ImVec2 s = draw::text_size(12.0f, *f.suffix);
      // With a 20 px suffix on a 200 px field at x = 0 and no other decoration, text ends at 172
      // and the suffix runs from 172 to 192. The maximum keeps it clear of the editor when space
      // is short.
      const float x = base::fmax(t.Max.x, r.Max.x - e - check - suffix_text_w - 8.0f);
      draw::text(dl, {x, cy - s.y / 2.0f}, 12.0f, theme.text_muted, *f.suffix);
    }
    if (check > 0.0f) draw::icon(dl, IconKind::Check, {r.Max.x - 12.0f, cy}, 13.5f, theme.success);
  }
  splitter.Merge(dl);

  if (f.status.invalid() && !f.status.message.empty()) {
    ImGui::SetCursorScreenPos(below);
    const Colour c = f.status.kind == FieldStatus::Kind::Warning ? theme.warning : theme.danger;
    const ImVec2 cell = window->DC.CursorPos;
    ImGui::Dummy({14.0f, 14.0f});
    draw::icon(dl, f.status.kind == FieldStatus::Kind::Warning ? IconKind::Warning : IconKind::AlertCircle,
               {cell.x + 7.0f, cell.y + 7.0f}, 13.0f, c);
    ImGui::SameLine(0.0f, 5.0f);
    // The 19 px are the 14 px icon cell and the 5 px gap, so wrapped lines end at the field's
    // right edge.
    draw::wrapped_label(f.status.message, 11.0f, c, base::fmax(width - 19.0f, 1.0f));
  }
  // Undoes the item spacing pushed at the top. Closing the group then makes box, decorations and
  // message one item for the caller's layout.
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  return out;
}

}  // namespace kit
