/*
 * Draws the parts of the update dialog: version rows, a progress bar, an automatic-update switch
 * and the footer buttons. Each row records its bounds, places its items at absolute positions
 * inside them and then claims the whole row as one item, so that layout continues below it.
 * Nothing is carried out here: clicks append to the caller's action list or set its close flag,
 * and the update state is only read.
 */
#include "kit/update/dialog_content.hpp"

#include <cmath>

#include "base/num.hpp"
#include "dialogs/container.hpp"
#include "dialogs/widgets.hpp"
#include "kit/components/notice.hpp"
#include "kit/components/widget.hpp"
#include "kit/theme.hpp"

namespace kit::update_dialog {
namespace {

namespace w = dialogs::widgets;

// Draws `draw` with the cursor moved so that an item of `size` ends at the
// row's right edge, vertically centred in a row of `row_h` starting at `row_y`.
template <class F>
void at_right(float right, float row_y, float row_h, ImVec2 size, F&& draw) {
  // Rounding keeps the centring offset at whole pixels: a 17 high item in a 22 high row has 2.5 to
  // spare above it and moves down 3.
  ImGui::SetCursorScreenPos(ImVec2(right - size.x, row_y + std::round((row_h - size.y) * 0.5f)));
  draw();
}

struct Row {
  float left, right, y;
};

// Must run before any item of the row is placed, since it takes the bounds from the current cursor
// and the width still available.
Row begin_row() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  return {p.x, p.x + ImGui::GetContentRegionAvail().x, p.y};
}

// Returns to the row's start and submits one item of the full size. Without it the next content
// would be laid out after whichever item was placed last, at that item's height.
void end_row(const Row& r, float height) {
  ImGui::SetCursorScreenPos(ImVec2(r.left, r.y));
  ImGui::Dummy(ImVec2(r.right - r.left, height));
}

}  // namespace

void paint_icon(IconKind icon, float side, Colour colour) {
  // Space is claimed even if the icon is clipped; only the painting is skipped then.
  const Response r = widget::allocate(ImVec2(side, side), 0, Sense::hover());
  if (r.visible) icons::paint(icon, ImGui::GetWindowDrawList(), r.rect, Colour::from_imu32(dialogs::detail::faded(colour)));
}

void version_pill(std::string_view current_label) { TonePill::show({current_label, Tone::Success}); }

void up_to_date_row(Colour text, Colour success, const UpdateTexts& texts, std::string_view current_label) {
  const Row r = begin_row();
  const float row_h = 22.0f;
  float x = r.left;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - 17.0f) * 0.5f)));
  paint_icon(IconKind::CheckCircle, 17.0f, success);
  // Icon width plus a gap of 10, so the text starts 27 to the right of the row's edge.
  x += 17.0f + 10.0f;
  const ImVec2 ts = w::measure(texts.up_to_date, 13.5f);
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - ts.y) * 0.5f)));
  w::label(texts.up_to_date, 13.5f, text);
  at_right(r.right, r.y, row_h, TonePill::size(current_label), [&] { version_pill(current_label); });
  end_row(r, row_h);
}

void up_to_date_body(Colour text, Colour success, const UpdateTexts& texts, std::string_view current_label) {
  up_to_date_row(text, success, texts, current_label);
}

void size_label(std::string_view label, Colour text_muted) { w::label(label, 11.5f, text_muted); }

void new_version_row(const UpdateTexts& texts, Colour text, Colour text_muted, std::string_view label) {
  const Row r = begin_row();
  const ImVec2 ts = w::measure(texts.new_version, 13.5f);
  // Must use the font size that size_label draws with, or the label won't end at the right edge.
  const ImVec2 ss = w::measure(label, 11.5f);
  const float row_h = base::fmax(ts.y, ss.y);
  ImGui::SetCursorScreenPos(ImVec2(r.left, r.y + std::round((row_h - ts.y) * 0.5f)));
  w::label(texts.new_version, 13.5f, text);
  at_right(r.right, r.y, row_h, ss, [&] { size_label(label, text_muted); });
  end_row(r, row_h);
}

void version_change_row(std::string_view current_label, Colour text_muted, std::string_view new_label) {
  const Row r = begin_row();
  const ImVec2 current_size = TonePill::size(current_label);
  const ImVec2 new_size = TonePill::size(new_label);
  // At least 13, the side of the arrow icon, so the arrow can't stick out of the row.
  const float row_h = base::fmax(base::fmax(current_size.y, new_size.y), 13.0f);
  float x = r.left;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - current_size.y) * 0.5f)));
  TonePill::show({current_label, Tone::Neutral});
  // The gaps on both sides of the arrow are 8: with a first pill 60 wide the arrow starts at 68
  // and the second pill at 68 + 13 + 8 = 89.
  x += current_size.x + 8.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - 13.0f) * 0.5f)));
  paint_icon(IconKind::ArrowRight, 13.0f, text_muted);
  x += 13.0f + 8.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, r.y + std::round((row_h - new_size.y) * 0.5f)));
  TonePill::show({new_label, Tone::Accent});
  end_row(r, row_h);
}

void available_body(const UpdateTexts& texts, Colour text, Colour text_muted, std::string_view label,
                    std::string_view current_label, std::string_view new_label) {
  new_version_row(texts, text, text_muted, label);
  // Dear ImGui adds the item spacing after the Dummy as well, so it is subtracted here to make the
  // two come to 10. With a spacing of 8 the Dummy is 2 high.
  ImGui::Dummy(ImVec2(0.0f, 10.0f - ImGui::GetStyle().ItemSpacing.y));
  version_change_row(current_label, text_muted, new_label);
}

void installing_bar(std::string_view preparing) {
  ProgressBar bar;
  bar.label = preparing;
  bar.id_salt = id_of("uk-installing-bar");
  // No progress value reaches this function, so the fraction stays at 0 and busy is set.
  bar.fraction = 0.0f;
  bar.height = 6.0f;
  bar.tone = Tone::Accent;
  bar.busy = true;
  ProgressBar::show(bar);
}

// Lays the buttons out from the right: the action button for the state, if it has one, then the
// close button to its left. close is only ever set to true, so the caller has to clear it.
void footer_buttons(const UpdateState& state, std::string_view check, std::string_view download,
                    std::string_view install, std::vector<UpdateAction>& actions, std::string_view close_text,
                    bool& close) {
  const Row r = begin_row();
  const float row_h = w::button_height();
  float right = r.right;

  // Stays empty for any state not listed below, which leaves just the close button, at the right
  // edge.
  std::string_view label;
  IconKind icon = IconKind::Refresh;
  if (std::holds_alternative<update::state::Idle>(state) || std::holds_alternative<update::state::UpToDate>(state) ||
      std::holds_alternative<update::state::Failed>(state) || std::holds_alternative<update::state::Incomplete>(state)) {
    label = check;
  } else if (std::holds_alternative<update::state::Available>(state)) {
    label = download;
    icon = IconKind::Download;
  } else if (std::holds_alternative<update::state::Downloaded>(state)) {
    label = install;
    icon = IconKind::Download;
  }
  if (!label.empty()) {
    const float bw = w::button_width(label, icon);
    ImGui::SetCursorScreenPos(ImVec2(right - bw, r.y));
    if (w::button("update-action", label, ButtonStyle::Primary, icon)) {
      if (const auto* a = std::get_if<update::state::Available>(&state)) {
        actions.emplace_back(update::action::StartDownload{update::release::copy_record(a->release)});
      } else if (const auto* d = std::get_if<update::state::Downloaded>(&state)) {
        actions.emplace_back(update::action::StartInstall{update::release::copy_record(d->release), d->installer_path});
      } else {
        // Reached only from the four states that show the check label, because other states
        // without a release have no button to press.
        actions.emplace_back(update::action::CheckNow{});
      }
    }
    // Moves the edge for the close button: with right at 400 and a button 100 wide it becomes 292.
    right -= bw + 8.0f;
  }
  const float cw = w::button_width(close_text, kNoIcon);
  ImGui::SetCursorScreenPos(ImVec2(right - cw, r.y));
  if (w::button("update-close", close_text, ButtonStyle::Secondary)) close = true;
  end_row(r, row_h);
}

void automatic_toggle(bool& automatic, std::vector<UpdateAction>& actions) {
  const Row r = begin_row();
  ImGui::SetCursorScreenPos(ImVec2(r.right - 38.0f, r.y));
  if (w::toggle("update-automatic", &automatic))
    actions.emplace_back(update::action::SetAutomatic{automatic});
  // The size is that of the toggle, the last item submitted. It is read before end_row runs, whose
  // Dummy then becomes the last item.
  end_row(r, ImGui::GetItemRectSize().y);
}

}  // namespace kit::update_dialog
