/*
 * Showing the update dialog does nothing here, and the menu item's result is ignored.
 */
#include "app/shell/updates.hpp"

#include "app/shell/menu.hpp"

namespace app {

void update_dialog::show(ImGuiContext*, std::string_view, std::string_view) {}

void UpdatePlugin::menu_item() { (void)shell::menu_item(kUpdatesUnavailable, false); }

} // namespace app
