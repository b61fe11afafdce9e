/*
 * Lays out and paints one row of a menu: icon or check mark, label and right-aligned shortcut.
 * MenuItem::show settles the disabled state and hands over to row, which measures the texts, picks
 * a width, allocates the row and draws it. Inside a popup or child menu, row also writes its
 * wanted width, id and enabled state into a MenuNavigation record shared by the rows of that
 * window.
 */
#include "kit/components/menu.hpp"

#include "base/num.hpp"
#include "components/draw.hpp"
#include "kit/motion.hpp"
#include "kit/theme.hpp"

namespace kit {
namespace {

// Finds the record stored under the window's id, and returns null for ordinary windows or when the
// record was not stamped in this pass. The frame test keeps rows from being added to a list left
// over from an earlier pass.
MenuNavigation* navigation_record(ImGuiWindow* window) {
  if ((window->Flags & ImGuiWindowFlags_ChildMenu) == 0 && (window->Flags & ImGuiWindowFlags_Popup) == 0) return nullptr;
  MenuNavigation* rec = memory().get<MenuNavigation>(derive(window->ID, "quelm-menu-navigation"));
  if (rec == nullptr || rec->frame != pass_number()) return nullptr;
  return rec;
}

}  // namespace

// The 64 pixels cover the icon column, gaps and margins. Label 100 and shortcut 40 give 204; a
// label of 60 alone gives 124, raised to the 200 minimum.
float MenuItem::desired_width(float label_width, float shortcut_width) {
  return base::fmax(label_width + shortcut_width + 64.0f, 200.0f);
}

Response MenuItem::show(bool enabled, const MenuItem& item) {
  // The disabled scope is opened here just when the surrounding UI is enabled; row then reads the
  // result through ui_enabled, so a disabled parent and a disabled item look the same to it.
  if (!enabled && widget::ui_enabled()) {
    ImGui::BeginDisabled();
    const Response r = row(item);
    ImGui::EndDisabled();
    return r;
  }
  return row(item);
}

Response MenuItem::row(const MenuItem& item) {
  const Theme theme = Theme::scoped();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const std::string_view shown = draw::visible(item.label);
  const ImVec2 label_size = draw::text_size(13.0f, shown);
  const std::string shortcut = item.shortcut ? shortcut_label(nullptr, *item.shortcut) : std::string();
  const ImVec2 shortcut_size = shortcut.empty() ? ImVec2(0, 0) : draw::text_size(12.0f, shortcut);
  const float desired = desired_width(label_size.x, shortcut_size.x);
  MenuNavigation* nav = navigation_record(window);
  if (nav != nullptr) nav->width = base::fmax(nav->width, desired);

  // The width the enclosing layout (the innermost group, else the window) already spans.
  const ImGuiContext& g = *GImGui;
  const bool grouped = !g.GroupStack.empty() && g.GroupStack.back().WindowID == window->ID;
  const float left = grouped ? g.GroupStack.back().BackupCursorPos.x : window->DC.CursorStartPos.x;
  const float used = window->DC.CursorMaxPos.x - left;
  // A row is at least as wide as what the layout already spans, so after rows wanting 200 and 240
  // a third short row also gets 240. Rows placed earlier in the pass are not widened.
  const float width = base::fmax(used, desired);
  const std::string_view key = item.label.empty() ? std::string_view("##kit-menu-row") : std::string_view(item.label);
  const Id id = window->GetID(key.data(), key.data() + key.size());
  Response r = widget::allocate({width, 28.0f}, id, Sense::click_and_focus());
  const bool enabled = widget::ui_enabled();
  if (nav != nullptr) {
    bool found = false;
    // A row already listed is updated in place, which keeps the list in first-shown order and free
    // of duplicate ids.
    for (auto& [rid, on] : nav->rows)
      if (rid == id) {
        on = enabled;
        found = true;
      }
    if (!found) nav->rows.emplace_back(id, enabled);
  }
  if (access_recording()) report_access({id, Role::Button, shortcut.empty() ? std::string(shown) : std::string(shown) + " " + shortcut, enabled, item.checked,
                 std::nullopt, r.rect.Min, r.rect.Max});
  if (r.visible) {
    const bool hot = r.hovered || r.has_focus;
    const float t = motion::transition(0.1f, Easing::EaseOutCubic, nullptr, derive(id, "hover"), hot ? 1.0f : 0.0f,
                                       theme.reduced_motion, true)
                        .value;
    ImDrawList* dl = window->DrawList;
    if (t > 0.0f) {
      const ImRect hl(r.rect.Min.x + 4.0f, r.rect.Min.y + 1.0f, r.rect.Max.x - 4.0f, r.rect.Max.y - 1.0f);
      const Colour c = item.caution
                           ? Colour::from_unmultiplied(0xF5, 0x9E, 0x0B, static_cast<std::uint8_t>(34.0f * base::fclamp(t, 0.0f, 1.0f)))
                           : draw::scale(theme.accent_soft, t);
      draw::fill(dl, hl, 6.0f, c);
    }
    if (r.has_focus) draw::stroke_inside(dl, draw::grow(r.rect, -0.5f), 4.0f, theme.accent, 1.0f);
    const Colour orange = theme.dark ? Colour::hex(0xFB923C) : Colour::hex(0xC2410C);
    // Disabled wins over destructive, and destructive over caution. The hover fill above looks at
    // caution alone, so an item with both flags has danger text on an amber highlight.
    const Colour fg = !enabled ? draw::scale(theme.text_muted, 0.5f)
                               : item.destructive ? theme.danger : item.caution ? orange : theme.text;
    const float cy = r.rect.GetCenter().y;
    draw::icon(dl, item.checked ? IconKind::Check : item.icon, {r.rect.Min.x + 15.0f, cy}, 16.0f, fg);
    draw::text(dl, {r.rect.Min.x + 30.0f, cy - label_size.y / 2.0f}, 13.0f, fg, shown);
    if (!shortcut.empty()) {
      const Colour sc = enabled ? theme.text_muted : draw::scale(theme.text_muted, 0.5f);
      draw::text(dl, {r.rect.Max.x - 9.0f - shortcut_size.x, cy - shortcut_size.y / 2.0f}, 12.0f, sc, shortcut);
    }
  }
  return r;
}

}  // namespace kit
