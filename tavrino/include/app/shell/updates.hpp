#pragma once
// The updater as the application uses it. This build carries no updater: the
// frame hook draws nothing and the Help menu's row is disabled with a plain
// explanation.
#include <string_view>

struct ImGuiContext;

namespace app {

inline constexpr std::string_view kUpdatesUnavailable = "Updates are not available in this build";
inline constexpr std::string_view kProductIdentity = "tavrino";
inline constexpr std::string_view kProductVersion = "0.2.2";

namespace update_dialog {
// Called after every frame function: schedules and polls update checks and
// draws the update dialog while it is open.
void show(ImGuiContext* ctx, std::string_view product, std::string_view version);
} // namespace update_dialog

struct UpdatePlugin {
  // Draws the updater's Help-menu row inside the open Help menu.
  static void menu_item();
};

} // namespace app
