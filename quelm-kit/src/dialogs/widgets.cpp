/*
 * Gives dialogs uniform text, close buttons, push buttons and switches built on the kit's
 * components, and draws the product mark. The control functions push the caller's id around the
 * component, so the same label may appear more than once, fill in an options struct and return the
 * one outcome callers need. button_width and button_height use the same Medium size as button, so
 * a layout can be planned before the button is drawn.
 */
#include "dialogs/widgets.hpp"


#include "base/num.hpp"
#include "components/draw.hpp"
#include "dialogs/container.hpp"
#include "kit/paint.hpp"

namespace kit::dialogs::widgets {
namespace {

ImFont* font() { return ImGui::GetFont(); }

}  // namespace

// The text is passed as a pointer pair and need not end in a zero; a wrap of 0 or less turns
// wrapping off.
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
  // A stroke is at least 1.2 px thick, which takes effect in squares below about 17 px; a 20 px
  // square gets 10 * 0.14 = 1.4.
  const float w = base::fmax(h * 0.14f, 1.2f);
  // In a 20 px square the uprights stand at -4.5, 0 and 4.5 from the centre and the bars at -2.5
  // and 2.5.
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

}  // namespace kit::dialogs::widgets
