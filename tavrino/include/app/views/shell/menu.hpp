#pragma once
// One row of the main menus.
#include <optional>
#include <string_view>

#include "kit/icons.hpp"
#include "kit/shortcut.hpp"

namespace app::shell {

// The row's icon, chosen by its English label.
kit::IconKind menu_icon(std::string_view english_label);
// Draws the translated row with its icon and shortcut; true when chosen.
bool menu_item(std::string_view label, bool enabled, std::optional<kit::Shortcut> shortcut = std::nullopt);

} // namespace app::shell
