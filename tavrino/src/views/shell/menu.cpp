/*
 * Draws a single menu row through the kit, with a translated label and an icon looked up by the
 * untranslated one.
 */
#include "app/views/shell/menu.hpp"

#include <imgui.h>

#include "app/i18n/tr.hpp"
#include "kit/components/menu.hpp"

namespace app::shell {

// Needs the English label exactly, ellipsis character included; a translated or unlisted label
// falls through to the icon at the end.
kit::IconKind menu_icon(std::string_view english_label) {
  static constexpr std::pair<std::string_view, int> kIcons[] = {
      {"New", 55},  {"Open…", 51}, {"Save", 65},      {"Save As…", 54}, {"Export…", 64},
      {"Undo", 77}, {"Redo", 78},  {"Settings…", 195}, {"About", 132},
  };
  for (const auto& [label, icon] : kIcons)
    if (label == english_label) return static_cast<kit::IconKind>(icon);
  return static_cast<kit::IconKind>(76);
}

bool menu_item(std::string_view label, bool enabled, std::optional<kit::Shortcut> shortcut) {
  kit::MenuItem item(i18n::tr_ui(ImGui::GetCurrentContext(), label));
  item.enabled = enabled;
  item.shortcut = shortcut;
  item.icon = menu_icon(label);
  return kit::MenuItem::show(enabled, item).clicked;
}

} // namespace app::shell
