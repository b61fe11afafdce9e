#pragma once
// The main menu bar of the title bar and the application-wide shortcuts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "kit/shortcut.hpp"

struct ImGuiContext;

namespace app::main_menu {

// What the menu and the shortcuts read of the frame.
struct MenuInput {
  bool file_busy = false; // a file operation is in flight
  bool can_undo = false, can_redo = false;
  bool decision_pending = false;
  bool recovery = false; // a recovery state exists
  std::optional<std::string> recovery_error;
  std::vector<std::string> attention; // files needing attention
  bool closing = false;
  bool preferences_loaded = false;
  bool opening_start_project = false; // the project named at start is still being read
  bool playing = false;
  bool overlay_open = false; // a dialog or editor of the workspace is open
};

struct MenuModel {
  bool disabled = false; // no menu opens
  bool new_enabled = false, open_enabled = false, save_enabled = false, save_as_enabled = false;
  bool export_enabled = false;
  bool recovery_enabled = false;
  std::string recovery_hover;
  bool undo_enabled = false, redo_enabled = false;
};
MenuModel decide(ImGuiContext* ctx, const MenuInput& input, const ViewState& view);

// Draws the updater's own Help row; false when it drew nothing (then no
// separator follows it).
using UpdateRow = std::function<bool()>;
// The updater's row (update-kit's `UpdatePlugin::menu_item`); none before the
// updater's first frame.
bool updater_row();
// The Help menu's rows: the updater's row, a separator when it drew one, "About".
void help_rows(ViewState& view, const UpdateRow& update_row);

void bar(ImGuiContext* ctx, const MenuInput& input, ViewState& view, std::vector<Intent>& intents,
         const UpdateRow& update_row = updater_row);

} // namespace app::main_menu

namespace app::shortcuts {

// The toolkit's slot of a key in the input's key table.
int key_slot(kit::Key key);
// Whether a text field holds the keyboard focus.
bool text_field_focused(ImGuiContext* ctx);
// Nothing is taken from the input unless this holds: not closing, no
// decision pending and no dialog or editor open.
bool gate(const main_menu::MenuInput& input);
// Takes the shortcuts out of this pass's input, in their fixed order, each
// press at most once. While a text field is being edited it keeps the keys
// it uses itself (Ctrl+Z, Ctrl+Shift+Z and Space; Ctrl+A, C, V and X are no
// shortcuts); the other shortcuts act. A press made while the program
// starts (the preferences still load, or the project it was started with is
// still being read) is held in the view state and acts once it has started:
// on the project, not on the empty one shown until it opens.
void handle(ImGuiContext* ctx, std::vector<Intent>& intents, ViewState& view, const main_menu::MenuInput& input);

} // namespace app::shortcuts
