#pragma once
// Rows of the application's menus: icon, label and shortcut on a 28-point
// strip with a highlight that fades in under the pointer or keyboard focus.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/components/widget.hpp"
#include "kit/icons.hpp"
#include "kit/shortcut.hpp"

namespace kit {

struct MenuItem {
  std::string label;
  std::optional<Shortcut> shortcut;
  bool enabled = true;
  bool checked = false;
  bool destructive = false;
  bool caution = false;
  IconKind icon = kNoIcon;

  explicit MenuItem(std::string_view text) : label(text) {}

  static Response show(bool enabled, const MenuItem& item);
  static Response row(const MenuItem& item);
  // label width + shortcut width + 64, at least 200.
  static float desired_width(float label_width, float shortcut_width);
};

// What a menu may keep for its rows under its id combined with
// "quelm-menu-navigation"; rows fill a record of the current frame only.
struct MenuNavigation {
  std::vector<std::pair<Id, bool>> rows;
  std::uint64_t frame = 0;
  float width = 0.0f;
};

}  // namespace kit
