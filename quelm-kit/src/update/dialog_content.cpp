#define IMGUI_DEFINE_MATH_OPERATORS
#include "kit/update/dialog_content.hpp"

#include <cmath>

#include "base/num.hpp"
#include "dialogs/container.hpp"
#include "dialogs/widgets.hpp"
#include "kit/theme.hpp"

namespace kit::update_dialog {
namespace {

namespace w = dialogs::widgets;

// Draws `draw` with the cursor moved so that an item of `size` ends at the
// row's right edge, vertically centred in a row of `row_h` starting at `row_y`.
template <class F>
void at_right(float right, float row_y, float row_h, ImVec2 size, F&& draw) {
  ImGui::SetCursorScreenPos(ImVec2(right - size.x, row_y + std::round((row_h - size.y) * 0.5f)));
  draw();
}

struct Row {
  float left, right, y;
};

Row begin_row() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  return {p.x, p.x + ImGui::GetContentRegionAvail().x, p.y};
}

void end_row(const Row& r, float height) {
  ImGui::SetCursorScreenPos(ImVec2(r.left, r.y));
  ImGui::Dummy(ImVec2(r.right - r.left, height));
}

}  // namespace

void paint_icon(std::uint8_t icon, float side, Colour colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(side, side));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, 0);
  w::paint_glyph(ImGui::GetWindowDrawList(), w::glyph_for(icon), box, dialogs::detail::faded(colour));
}

void version_pill(std::string_view current_label) { w::tone_pill(current_label, 2, Theme::scoped()); }

void up_to_date_row(Colour text, Colour success, const UpdateTexts& texts, std::string_view current_label) {
  const Row r = begin_row();
  const float row_h = 22.0f;
  float x = r.left;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - 17.0f) * 0.5f)));
  paint_icon(kCheckCircle, 17.0f, success);
  x += 17.0f + 10.0f;
  const ImVec2 ts = w::measure(texts.up_to_date, 13.5f);
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - ts.y) * 0.5f)));
  w::label(texts.up_to_date, 13.5f, text);
  at_right(r.right, r.y, row_h, ImVec2(w::pill_width(current_label), 22.0f), [&] { version_pill(current_label); });
  end_row(r, row_h);
}

void up_to_date_body(Colour text, Colour success, const UpdateTexts& texts, std::string_view current_label) {
  up_to_date_row(text, success, texts, current_label);
}

void size_label(std::string_view label, Colour text_muted) { w::label(label, 11.5f, text_muted); }

void new_version_row(const UpdateTexts& texts, Colour text, Colour text_muted, std::string_view label) {
  const Row r = begin_row();
  const ImVec2 ts = w::measure(texts.new_version, 13.5f);
  const ImVec2 ss = w::measure(label, 11.5f);
  const float row_h = base::fmax(ts.y, ss.y);
  ImGui::SetCursorScreenPos(ImVec2(r.left, r.y + std::round((row_h - ts.y) * 0.5f)));
  w::label(texts.new_version, 13.5f, text);
  at_right(r.right, r.y, row_h, ss, [&] { size_label(label, text_muted); });
  end_row(r, row_h);
}

void version_change_row(std::string_view current_label, Colour text_muted, std::string_view new_label) {
  const Theme theme = Theme::scoped();
  const Row r = begin_row();
  const float row_h = 22.0f;
  float x = r.left;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y));
  w::tone_pill(current_label, 0, theme);
  x += w::pill_width(current_label) + 8.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - 13.0f) * 0.5f)));
  paint_icon(kArrowRight, 13.0f, text_muted);
  x += 13.0f + 8.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y));
  w::tone_pill(new_label, 1, theme);
  end_row(r, row_h);
}

void available_body(const UpdateTexts& texts, Colour text, Colour text_muted, std::string_view label,
                    std::string_view current_label, std::string_view new_label) {
  new_version_row(texts, text, text_muted, label);
  ImGui::Dummy(ImVec2(0.0f, 10.0f - ImGui::GetStyle().ItemSpacing.y));
  version_change_row(current_label, text_muted, new_label);
}

void installing_bar(std::string_view preparing) {
  w::busy_bar(preparing, ImGui::GetID("uk-installing-bar"), 6.0f, 1, Theme::scoped());
}

void footer_buttons(const UpdateState& state, std::string_view check, std::string_view download,
                    std::string_view install, std::vector<UpdateAction>& actions, std::string_view close_text,
                    bool& close) {
  const Theme theme = Theme::scoped();
  const Row r = begin_row();
  const float row_h = w::kButtonHeight;
  float right = r.right;

  std::string_view label;
  w::Glyph icon = w::Glyph::Refresh;
  if (std::holds_alternative<update::state::Idle>(state) || std::holds_alternative<update::state::UpToDate>(state) ||
      std::holds_alternative<update::state::Failed>(state) || std::holds_alternative<update::state::Incomplete>(state)) {
    label = check;
  } else if (std::holds_alternative<update::state::Available>(state)) {
    label = download;
    icon = w::Glyph::Download;
  } else if (std::holds_alternative<update::state::Downloaded>(state)) {
    label = install;
    icon = w::Glyph::Download;
  }
  if (!label.empty()) {
    const float bw = w::button_width(label, true);
    ImGui::SetCursorScreenPos(ImVec2(right - bw, r.y));
    if (w::button("update-action", label, w::ButtonKind::Primary, icon, theme)) {
      if (const auto* a = std::get_if<update::state::Available>(&state)) {
        actions.emplace_back(update::action::StartDownload{update::release::copy_record(a->release)});
      } else if (const auto* d = std::get_if<update::state::Downloaded>(&state)) {
        actions.emplace_back(update::action::StartInstall{update::release::copy_record(d->release), d->installer_path});
      } else {
        actions.emplace_back(update::action::CheckNow{});
      }
    }
    right -= bw + 8.0f;
  }
  const float cw = w::button_width(close_text, false);
  ImGui::SetCursorScreenPos(ImVec2(right - cw, r.y));
  if (w::button("update-close", close_text, w::ButtonKind::Secondary, std::nullopt, theme)) close = true;
  end_row(r, row_h);
}

void automatic_toggle(bool& automatic, std::vector<UpdateAction>& actions) {
  const Row r = begin_row();
  ImGui::SetCursorScreenPos(ImVec2(r.right - 36.0f, r.y));
  if (w::toggle("update-automatic", &automatic, Theme::scoped()))
    actions.emplace_back(update::action::SetAutomatic{automatic});
  end_row(r, 20.0f);
}

}  // namespace kit::update_dialog
