#pragma once
// The workspace slots of the title bar, status bar, musical context, chord
// entry, progression strip with its transport, and the background shortcuts.
#include "app/state/view_model.hpp"
#include "app/views/shell/main_menu.hpp"
#include "app/views/workspace.hpp"

namespace app::shell_views {

// The main menu's inputs from the frame's view model and view state.
main_menu::MenuInput menu_input(const ViewModel& model, const ViewState& view);
// Fills those slots; `model` must outlive the frame the slots are used in.
void fill(workspace::Slots& slots, const ViewModel& model);

} // namespace app::shell_views
