#pragma once
// The export dialog: a modal that edits the export options and the typed
// destination, starts the export or its sound preview through intents and
// shows the last outcome. It never changes the document.
#include <cstdint>
#include <string>
#include <vector>

#include "app/state/export_dialog.hpp"
#include "app/state/intent.hpp"
#include "app/views/workspace.hpp"

struct ImGuiContext;

namespace app::export_view {

// The modal's height limit: at most 640 and the screen height less 32, never under 300.
float max_height(float screen_height);
// "/path/to/practice." and the format's extension.
std::string destination_hint(ExportFormat format);
// The trimmed destination as a path; none when only white space was typed.
std::optional<std::filesystem::path> typed_destination(const std::string& text);
// The typed destination after the format changed from `from` to `to`: a name
// ending in the extension of `from` (any letter case; ".midi" too for MIDI)
// takes the extension of `to`, so the dialog's own suggestion follows as well;
// any other text stays as typed.
std::string destination_for_format(const std::string& destination, ExportFormat from, ExportFormat to);

// Draws the dialog while it is open. `busy`: a file operation is pending.
// Closing it while its job runs pushes `CancelFileOperation`.
void show(ImGuiContext* ctx, ExportDialog& dialog, const engine::domain::Document& document, bool busy,
          std::vector<Intent>& intents);

// `show` as the workspace's dialog slot.
workspace::Slot slot();

} // namespace app::export_view
