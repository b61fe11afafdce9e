#define IMGUI_DEFINE_MATH_OPERATORS
#include "dialogs/widgets.hpp"

#include <cmath>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "dialogs/container.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"

namespace kit::dialogs::widgets {
namespace {

ImFont* font() { return ImGui::GetFont(); }

}  // namespace

Colour tone_colour(const Theme& t, Tone tone) {
  switch (tone) {
    case Tone::Accent: return t.accent;
    case Tone::Success: return t.success;
    case Tone::Warning: return t.warning;
    case Tone::Danger: return t.danger;
    default: return t.text_muted;
  }
}

ImVec2 measure(std::string_view text, float size, float wrap) {
  return font()->CalcTextSizeA(size, FLT_MAX, wrap > 0.0f ? wrap : 0.0f, text.data(), text.data() + text.size());
}

ImVec2 label(std::string_view text, float size, Colour colour, float wrap) {
  const ImVec2 s = measure(text, size, wrap);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(font(), size, pos, detail::faded(colour), text.data(), text.data() + text.size(),
                                      wrap > 0.0f ? wrap : 0.0f);
  ImGui::ItemSize(ImRect(pos, pos + s));
  return s;
}

void paint_mark(ImDrawList* dl, const ImRect& sq, ImU32 col) {
  const ImVec2 c = sq.GetCenter();
  const float h = sq.GetWidth() * 0.5f;
  const float w = base::fmax(h * 0.14f, 1.2f);
  for (int i = -1; i <= 1; ++i)
    dl->AddLine(c + ImVec2(i * h * 0.45f, -h * 0.75f), c + ImVec2(i * h * 0.45f, h * 0.75f), col, w);
  for (int j = 0; j < 2; ++j)
    dl->AddLine(c + ImVec2(-h * 0.7f, -h * 0.25f + j * h * 0.5f), c + ImVec2(h * 0.7f, -h * 0.25f + j * h * 0.5f), col,
                w);
  dl->AddCircleFilled(c, h * 0.16f, col);
}

bool close_button(const char* str_id, std::string_view hover_text) {
  ImGui::PushID(str_id);
  IconButton b;
  b.hover_text = hover_text;
  b.icon = IconKind::Close;
  b.dot = kNoTone;
  b.style = ButtonStyle::Ghost;
  b.size = 2;
  const bool clicked = IconButton::show(b).clicked;
  ImGui::PopID();
  return clicked;
}

float button_height() { return ControlMetrics::of(ControlSize::Medium, Theme::scoped().comfortable).height; }

float button_width(std::string_view text, IconKind leading) {
  const ControlMetrics cm = ControlMetrics::of(ControlSize::Medium, Theme::scoped().comfortable);
  const float label_width = text.empty() ? 0.0f : draw::text_size(cm.font_size, text).x;
  return ButtonMetrics::measure(0.0f, !text.empty(), false, leading != kNoIcon, false, label_width, false, 0.0f,
                                cm.icon_size, cm.padding, 0.0f, false, cm.height)
      .width;
}

bool button(const char* str_id, std::string_view text, ButtonStyle style, IconKind leading) {
  ImGui::PushID(str_id);
  Button b;
  b.label = text;
  b.leading_icon = leading;
  b.style = style;
  b.size = ControlSize::Medium;
  const bool clicked = Button::ui(b).clicked;
  ImGui::PopID();
  return clicked;
}

bool toggle(const char* str_id, bool* value) {
  ImGui::PushID(str_id);
  Toggle t;
  t.value = value;
  t.size = ControlSize::Default;
  t.show_label = false;
  const bool changed = Toggle::show(t).changed;
  ImGui::PopID();
  return changed;
}

float pill_width(std::string_view text) { return std::round(measure(text, 11.5f).x + 18.0f); }

void tone_pill(std::string_view text, Tone tone, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(pill_width(text), 22.0f));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, 0);
  const Colour c = tone_colour(theme, tone);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(box.Min, box.Max, detail::faded(theme::mix(theme.surface, c, theme.dark ? 0.18f : 0.12f)), 11.0f);
  const ImVec2 ts = measure(text, 11.5f);
  dl->AddText(font(), 11.5f, ImVec2(box.Min.x + 9.0f, std::round(box.GetCenter().y - ts.y * 0.5f)),
              detail::faded(tone == Tone::Neutral ? theme.text : c), text.data(), text.data() + text.size());
}

void tone_badge(IconKind icon, Tone tone, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(30.0f, 30.0f));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, 0);
  const Colour c = tone_colour(theme, tone);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(box.Min, box.Max, detail::faded(theme::mix(theme.surface, c, 0.18f)), 8.0f);
  icons::paint(icon, dl, ImRect(box.GetCenter() - ImVec2(8, 8), box.GetCenter() + ImVec2(8, 8)),
               Colour::from_imu32(detail::faded(c)));
}

void busy_bar(std::string_view label_text, Id id, float height, Tone tone, const Theme& theme) {
  label(label_text, 12.5f, theme.text_muted);
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float w = base::fmax(ImGui::GetContentRegionAvail().x, 40.0f);
  const ImRect track(pos, pos + ImVec2(w, height));
  ImGui::ItemSize(track);
  ImGui::ItemAdd(track, id);
  AccessReport a;
  a.id = id;
  a.role = Role::ProgressIndicator;
  a.label = std::string(label_text);
  a.min = track.Min;
  a.max = track.Max;
  report_access(std::move(a));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(track.Min, track.Max, detail::faded(theme.border), height * 0.5f);
  const float phase = theme.reduced_motion ? 0.35f : motion::cycle(1.4f, nullptr, id, false, true);
  const float seg = w * 0.3f;
  const float x0 = track.Min.x - seg + (w + seg) * phase;
  const ImRect s(ImVec2(base::fmax(x0, track.Min.x), track.Min.y), ImVec2(base::fmin(x0 + seg, track.Max.x), track.Max.y));
  if (s.GetWidth() > 0.5f) dl->AddRectFilled(s.Min, s.Max, detail::faded(tone_colour(theme, tone)), height * 0.5f);
}

}  // namespace kit::dialogs::widgets
