/*
 * Draws a framed block of key and value rows with an optional path row below them and thin
 * dividers in between, and shortens home folders in paths for display. DetailRows::show lays out
 * the rows first and paints the frame's fill afterwards in a lower draw channel, because the
 * height is known only once the rows are laid out. Each row reserves its own box in the layout,
 * and motion::hover keeps the fade of a key and value row under that row's id. The result tells
 * whether the path row's button was clicked in this pass.
 */
#include <cmath>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "dialogs/container.hpp"
#include "dialogs/widgets.hpp"
#include "kit/dialogs/sheet.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"
#include "kit/text.hpp"

namespace kit {
namespace {

using draw::alpha_of;

void hover_highlight(const Theme& theme, const ImRect& row, float hover) {
  if (!(hover > 0.005f)) return;
  const ImRect r(row.Min + ImVec2(4.0f, 1.0f), row.Max - ImVec2(4.0f, 1.0f));
  ImGui::GetWindowDrawList()->AddRectFilled(
      r.Min, r.Max, dialogs::detail::faded(draw::with_alpha(theme.surface_hover, alpha_of(hover * (theme.dark ? 150.0f : 130.0f)))),
      6.0f);
}

void row_show(const Theme& theme, const DetailRow& row, Id id, float avail) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float w = base::fmax(avail, 160.0f);
  const ImRect box(pos, pos + ImVec2(w, 28.0f));
  ImGui::ItemSize(box);
  // A clipped row returns before motion::hover, so its fade stands still while it is out of view.
  if (!ImGui::ItemAdd(box, id)) return;
  const bool hovered = ImGui::IsItemHovered();
  const float hv = motion::hover(nullptr, id, hovered);
  hover_highlight(theme, box, hv);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImFont* font = ImGui::GetFont();
  const ImVec2 ks = text::layout_plain(font, 11.8f, row.key);
  const float ky = std::round(box.GetCenter().y - ks.y * 0.5f);
  dl->AddText(font, 11.8f, ImVec2(box.Min.x + 12.0f, ky), dialogs::detail::faded(theme.text_muted), row.key.c_str());
  const float key_end = box.Min.x + 12.0f + ks.x;
  const float vsize = row.monospace ? 11.5f : 11.8f;
  const text::Fitted fitted =
      text::fit_with_ellipsis(font, vsize, row.value, base::fmax(box.Max.x - 12.0f - (key_end + 14.0f), 60.0f));
  // The value is right-aligned 12 px from the edge but stays at least 10 px after the key. When a
  // long key leaves less than the 60 px minimum, the value runs into the right margin instead of
  // overlapping the key.
  const float vx = base::fmax(key_end + 10.0f, box.Max.x - 12.0f - fitted.size.x);
  dl->AddText(font, vsize, ImVec2(vx, std::round(box.GetCenter().y - fitted.size.y * 0.5f)),
              dialogs::detail::faded(theme.text), fitted.text.c_str());
  if (fitted.truncated && hovered) ImGui::SetTooltip("%s", row.value.c_str());
}

bool path_row_show(const Theme& theme, const PathRow& row, Id id, float avail) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float w = base::fmax(avail, 160.0f);
  const ImRect box(pos, pos + ImVec2(w, 36.0f));
  // The path button has a fixed name, so the row id on the stack keeps it apart from the path
  // buttons of other blocks.
  ImGui::PushID(static_cast<int>(id));
  const float bw = dialogs::widgets::button_width(row.button, kNoIcon);
  ImGui::SetCursorScreenPos(ImVec2(box.Min.x + 12.0f, std::round(box.GetCenter().y - dialogs::widgets::button_height() * 0.5f)));
  const bool clicked =
      dialogs::widgets::button("path-button", row.button, ButtonStyle::Secondary);
  const float col_x = box.Min.x + 12.0f + bw + 10.0f;
  const float col_w = base::fmax(box.Max.x - 12.0f - col_x, 60.0f);
  ImFont* font = ImGui::GetFont();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const text::Fitted label = text::fit_with_ellipsis(font, 11.2f, row.label, col_w);
  const text::Fitted path = text::fit_with_ellipsis(font, 11.3f, dialogs::display_path(row.path), col_w);
  const float total = label.size.y + 2.0f + path.size.y;
  const float y0 = std::round(box.GetCenter().y - total * 0.5f);
  dl->AddText(font, 11.2f, ImVec2(col_x, y0), dialogs::detail::faded(theme.text_muted), label.text.c_str());
  const ImVec2 ppos(col_x, y0 + label.size.y + 2.0f);
  dl->AddText(font, 11.3f, ppos, dialogs::detail::faded(theme.text), path.text.c_str());
  // The path text is drawn straight into the draw list and is no item, so its hover is tested by
  // rectangle and window.
  if (!row.hover_text.empty() && ImGui::IsMouseHoveringRect(ppos, ppos + path.size) && ImGui::IsWindowHovered())
    ImGui::SetTooltip("%s", row.hover_text.c_str());
  ImGui::PopID();
  // The button has moved the cursor; going back and reserving the box makes the row advance the
  // layout by its own 36 px rather than by the button.
  ImGui::SetCursorScreenPos(box.Min);
  ImGui::ItemSize(box);
  return clicked;
}

void divider_of(const Theme& theme, float avail) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float w = base::fmax(avail, 1.0f);
  ImGui::ItemSize(ImRect(pos, pos + ImVec2(w, 1.0f)));
  const float right = base::fmax(pos.x + 12.0f, pos.x + w - 12.0f);
  ImGui::GetWindowDrawList()->AddLine(
      ImVec2(pos.x + 12.0f, pos.y + 0.5f), ImVec2(right, pos.y + 0.5f),
      dialogs::detail::faded(paint::lerp_colour(theme.border, theme.surface, theme.dark ? 0.42f : 0.35f)), 1.0f);
}

}  // namespace

void DetailRows::divider(const Theme& theme) { divider_of(theme, ImGui::GetContentRegionAvail().x); }

bool DetailRows::show(const Theme& theme, const DetailRows& block) {
  const bool has_rows = block.rows != nullptr && !block.rows->empty();
  const bool has_path = block.path_row != nullptr && block.path_row->has_value();
  if (!has_rows && !has_path) return false;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float w = base::fmax(ImGui::GetContentRegionAvail().x, 180.0f);
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  ImGui::SetCursorScreenPos(start + ImVec2(0.0f, 4.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(w, 0.0f));
  bool clicked = false;
  if (has_rows) {
    for (std::size_t i = 0; i < block.rows->size(); ++i) {
      if (i > 0) divider_of(theme, w);
      const std::size_t index = i;
      // The index is hashed with the block id, so rows with the same key still have ids of their
      // own. The hover state thus belongs to the position, not to the content.
      const Id row_id = ImHashData(&index, sizeof index, ImHashStr("spec-fact", 0, block.id));
      row_show(theme, (*block.rows)[i], row_id, w);
    }
  }
  if (has_path) {
    if (has_rows) divider_of(theme, w);
    clicked = path_row_show(theme, **block.path_row, derive(block.id, "path-row"), w);
  }
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  // The group plus 4 px above and below: three rows and two dividers make 3 * 28 + 2 * 1 = 86,
  // hence a frame of 94.
  const float h = ImGui::GetItemRectSize().y + 8.0f;
  const ImRect frame(start, start + ImVec2(w, h));
  split.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(frame.Min, frame.Max, dialogs::detail::faded(theme.dark ? theme.surface : theme.background), 10.0f);
  split.Merge(dl);
  dl->AddRect(frame.Min + ImVec2(0.5f, 0.5f), frame.Max - ImVec2(0.5f, 0.5f), dialogs::detail::faded(theme.border), 10.0f,
              0, 1.0f);
  // The final dummy claims the whole frame, so the caller's cursor ends below the bottom padding
  // and the frame becomes the last item.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(frame.GetSize());
  return clicked;
}

namespace dialogs {

// Replaces a home folder by ~: /home/u/docs becomes ~/docs, while /home/u without a further slash,
// /home//docs and paths elsewhere come back unchanged.
std::string display_path(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/home/"), std::string_view("/Users/")}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    const std::size_t slash = path.find('/', prefix.size());
    if (slash == std::string_view::npos || slash == prefix.size()) return std::string(path);
    return "~" + std::string(path.substr(slash));
  }
  return std::string(path);
}

}  // namespace dialogs
}  // namespace kit
