#define IMGUI_DEFINE_MATH_OPERATORS
#include "dialogs/widgets.hpp"

#include <cmath>

#include "base/num.hpp"
#include "dialogs/container.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"

namespace kit::dialogs::widgets {
namespace {

ImFont* font() { return ImGui::GetFont(); }

void report(Id id, Role role, std::string_view text, const ImRect& r, std::optional<bool> selected = std::nullopt) {
  AccessReport a;
  a.id = id;
  a.role = role;
  a.label = std::string(text);
  a.selected = selected;
  a.min = r.Min;
  a.max = r.Max;
  report_access(std::move(a));
}

}  // namespace

bool has_keyboard_focus(Id id) {
  return ImGui::GetFocusID() == id && !ImGui::GetCurrentContext()->NavDisableHighlight;
}

Glyph glyph_for(std::uint8_t icon) {
  switch (icon) {
    case 10: return Glyph::ArrowRight;
    case 48: return Glyph::Copy;
    case 61: return Glyph::Download;
    case 76: return Glyph::Close;
    case 93: return Glyph::Refresh;
    case 139: return Glyph::Check;
    case 197: return Glyph::Clock;
    default: return Glyph::Mark;
  }
}

Colour tone_colour(const Theme& t, std::uint8_t tone) {
  switch (tone) {
    case 1: return t.accent;
    case 2: return t.success;
    case 3: return t.warning;
    case 4: return t.danger;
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

void paint_glyph(ImDrawList* dl, Glyph glyph, const ImRect& sq, ImU32 col) {
  const ImVec2 c = sq.GetCenter();
  const float h = sq.GetWidth() * 0.5f;
  const float w = base::fmax(h * 0.18f, 1.2f);
  switch (glyph) {
    case Glyph::Close:
      dl->AddLine(c + ImVec2(-h * 0.55f, -h * 0.55f), c + ImVec2(h * 0.55f, h * 0.55f), col, w);
      dl->AddLine(c + ImVec2(-h * 0.55f, h * 0.55f), c + ImVec2(h * 0.55f, -h * 0.55f), col, w);
      break;
    case Glyph::Check:
      dl->AddCircle(c, h * 0.9f, col, 24, w);
      dl->AddLine(c + ImVec2(-h * 0.4f, 0.0f), c + ImVec2(-h * 0.1f, h * 0.3f), col, w);
      dl->AddLine(c + ImVec2(-h * 0.1f, h * 0.3f), c + ImVec2(h * 0.45f, -h * 0.35f), col, w);
      break;
    case Glyph::Clock:
      dl->AddCircle(c, h * 0.9f, col, 24, w);
      dl->AddLine(c, c + ImVec2(0.0f, -h * 0.55f), col, w);
      dl->AddLine(c, c + ImVec2(h * 0.4f, 0.0f), col, w);
      break;
    case Glyph::ArrowRight:
      dl->AddLine(c + ImVec2(-h * 0.7f, 0.0f), c + ImVec2(h * 0.7f, 0.0f), col, w);
      dl->AddLine(c + ImVec2(h * 0.2f, -h * 0.5f), c + ImVec2(h * 0.7f, 0.0f), col, w);
      dl->AddLine(c + ImVec2(h * 0.2f, h * 0.5f), c + ImVec2(h * 0.7f, 0.0f), col, w);
      break;
    case Glyph::Refresh:
      dl->PathArcTo(c, h * 0.75f, 0.6f, 5.6f, 20);
      dl->PathStroke(col, 0, w);
      dl->AddTriangleFilled(c + ImVec2(h * 0.95f, -h * 0.15f), c + ImVec2(h * 0.35f, -h * 0.15f),
                            c + ImVec2(h * 0.65f, h * 0.3f), col);
      break;
    case Glyph::Download:
      dl->AddLine(c + ImVec2(0.0f, -h * 0.8f), c + ImVec2(0.0f, h * 0.3f), col, w);
      dl->AddLine(c + ImVec2(-h * 0.45f, -h * 0.1f), c + ImVec2(0.0f, h * 0.35f), col, w);
      dl->AddLine(c + ImVec2(h * 0.45f, -h * 0.1f), c + ImVec2(0.0f, h * 0.35f), col, w);
      dl->AddLine(c + ImVec2(-h * 0.75f, h * 0.8f), c + ImVec2(h * 0.75f, h * 0.8f), col, w);
      break;
    case Glyph::Copy:
      dl->AddRect(c + ImVec2(-h * 0.75f, -h * 0.75f), c + ImVec2(h * 0.3f, h * 0.3f), col, 2.0f, 0, w);
      dl->AddRect(c + ImVec2(-h * 0.3f, -h * 0.3f), c + ImVec2(h * 0.75f, h * 0.75f), col, 2.0f, 0, w);
      break;
    case Glyph::Mark:
      // The product mark: a fretboard of three strings and two frets.
      for (int i = -1; i <= 1; ++i)
        dl->AddLine(c + ImVec2(i * h * 0.45f, -h * 0.75f), c + ImVec2(i * h * 0.45f, h * 0.75f), col, w);
      for (int j = 0; j < 2; ++j)
        dl->AddLine(c + ImVec2(-h * 0.7f, -h * 0.25f + j * h * 0.5f), c + ImVec2(h * 0.7f, -h * 0.25f + j * h * 0.5f),
                    col, w);
      dl->AddCircleFilled(c + ImVec2(0.0f, 0.0f), h * 0.16f, col);
      break;
  }
}

bool close_button(const char* str_id, std::string_view hover_text, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(28.0f, 28.0f));
  const Id id = ImGui::GetID(str_id);
  ImGui::ItemSize(box);
  if (!ImGui::ItemAdd(box, id)) return false;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
  report(id, Role::Button, hover_text, box);
  const float t = motion::hover(nullptr, derive(id, "hover"), hovered || has_keyboard_focus(id));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Colour fill = paint::lerp_colour(Colour::transparent(), theme.surface_hover, t);
  if (fill.a > 0) dl->AddRectFilled(box.Min, box.Max, detail::faded(fill), 6.0f);
  const Colour icon = paint::lerp_colour(theme.text_muted, theme.text, t);
  paint_glyph(dl, Glyph::Close, ImRect(box.GetCenter() - ImVec2(8, 8), box.GetCenter() + ImVec2(8, 8)),
              detail::faded(icon));
  if (hovered && !hover_text.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(hover_text.size()), hover_text.data());
  return clicked;
}

float button_width(std::string_view text, bool with_icon) {
  return std::round(measure(text, 13.0f).x + 24.0f + (with_icon ? 20.0f : 0.0f));
}

bool button(const char* str_id, std::string_view text, ButtonKind kind, std::optional<Glyph> icon, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(button_width(text, icon.has_value()), kButtonHeight));
  const Id id = ImGui::GetID(str_id);
  ImGui::ItemSize(box);
  if (!ImGui::ItemAdd(box, id)) return false;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
  report(id, Role::Button, text, box);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool primary = kind == ButtonKind::Primary;
  Colour fill = primary ? theme.accent : theme.surface;
  if (hovered) fill = paint::shade(fill, !theme.dark, 0.08f);
  if (held) fill = paint::shade(fill, theme.dark, 0.10f);
  const Colour ink = primary ? theme.on_accent : theme.text;
  dl->AddRectFilled(box.Min, box.Max, detail::faded(fill), 7.0f);
  if (!primary) dl->AddRect(box.Min + ImVec2(0.5f, 0.5f), box.Max - ImVec2(0.5f, 0.5f), detail::faded(theme.border), 7.0f);
  if (has_keyboard_focus(id))
    dl->AddRect(box.Min + ImVec2(0.75f, 0.75f), box.Max - ImVec2(0.75f, 0.75f), detail::faded(theme.text), 7.0f, 0, 1.5f);
  float x = box.Min.x + 12.0f;
  const float cy = box.GetCenter().y;
  if (icon) {
    paint_glyph(dl, *icon, ImRect(ImVec2(x, cy - 7.0f), ImVec2(x + 14.0f, cy + 7.0f)), detail::faded(ink));
    x += 20.0f;
  }
  const ImVec2 ts = measure(text, 13.0f);
  dl->AddText(font(), 13.0f, ImVec2(x, std::round(cy - ts.y * 0.5f)), detail::faded(ink), text.data(),
              text.data() + text.size());
  return clicked;
}

bool toggle(const char* str_id, bool* value, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(36.0f, 20.0f));
  const Id id = ImGui::GetID(str_id);
  ImGui::ItemSize(box);
  if (!ImGui::ItemAdd(box, id)) return false;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
  if (clicked) *value = !*value;
  report(id, Role::Checkbox, "", box, *value);
  const float t = motion::hover(nullptr, derive(id, "quelm-toggle"), *value);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(box.Min, box.Max, detail::faded(paint::lerp_colour(theme.border, theme.accent, t)), 10.0f);
  const float cx = box.Min.x + 10.0f + 16.0f * t;
  dl->AddCircleFilled(ImVec2(cx, box.GetCenter().y), 7.5f, detail::faded(Colour::rgb(255, 255, 255)), 20);
  return clicked;
}

float pill_width(std::string_view text) { return std::round(measure(text, 11.5f).x + 18.0f); }

void tone_pill(std::string_view text, std::uint8_t tone, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(pill_width(text), 22.0f));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, 0);
  const Colour c = tone_colour(theme, tone);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(box.Min, box.Max, detail::faded(theme::mix(theme.surface, c, theme.dark ? 0.18f : 0.12f)), 11.0f);
  const ImVec2 ts = measure(text, 11.5f);
  dl->AddText(font(), 11.5f, ImVec2(box.Min.x + 9.0f, std::round(box.GetCenter().y - ts.y * 0.5f)),
              detail::faded(tone == 0 ? theme.text : c), text.data(), text.data() + text.size());
}

void tone_badge(Glyph glyph, std::uint8_t tone, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(30.0f, 30.0f));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, 0);
  const Colour c = tone_colour(theme, tone);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(box.Min, box.Max, detail::faded(theme::mix(theme.surface, c, 0.18f)), 8.0f);
  paint_glyph(dl, glyph, ImRect(box.GetCenter() - ImVec2(8, 8), box.GetCenter() + ImVec2(8, 8)), detail::faded(c));
}

void tone_medallion(float side, std::uint8_t tone, const Theme& theme) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(side, side));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, 0);
  const Colour c = tone_colour(theme, tone);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(box.GetCenter(), side * 0.5f, detail::faded(theme::mix(theme.surface, c, 0.2f)), 48);
  dl->AddCircle(box.GetCenter(), side * 0.5f - 0.5f, detail::faded(theme::mix(theme.surface, c, 0.5f)), 48, 1.0f);
  const float h = side * 0.28f;
  paint_glyph(dl, Glyph::Mark, ImRect(box.GetCenter() - ImVec2(h, h), box.GetCenter() + ImVec2(h, h)), detail::faded(c));
}

void busy_bar(std::string_view label_text, Id id, float height, std::uint8_t tone, const Theme& theme) {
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
  const float phase = motion::cycle(1.4f, nullptr, id, false, true);
  const float seg = w * 0.3f;
  const float x0 = track.Min.x - seg + (w + seg) * phase;
  const ImRect s(ImVec2(base::fmax(x0, track.Min.x), track.Min.y), ImVec2(base::fmin(x0 + seg, track.Max.x), track.Max.y));
  if (s.GetWidth() > 0.5f) dl->AddRectFilled(s.Min, s.Max, detail::faded(tone_colour(theme, tone)), height * 0.5f);
}

}  // namespace kit::dialogs::widgets
