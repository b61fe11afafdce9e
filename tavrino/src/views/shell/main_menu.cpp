/*
 * Draws the application's menu bar and handles its keyboard shortcuts, turning both into Intent
 * entries on the caller's list or into flags on ViewState. For the menus, a decision step that
 * draws nothing works out what is enabled, and the bar then draws its rows from that result. For
 * the keyboard, a gate is checked first, then fresh key presses are matched against a fixed table
 * and consumed. Matches act at once, or wait in view.held_shortcuts until preferences are loaded
 * and the start project has opened.
 */
#include "app/views/shell/main_menu.hpp"

#include <cfloat>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/tr.hpp"
#include "app/views/hover.hpp"
#include "app/views/shell/menu.hpp"
#include "app/views/transport/playback.hpp"
#include "update/ui/plugin.hpp"

namespace app::main_menu {
namespace {

constexpr kit::Shortcut ctrl(kit::Key key, bool shift = false) { return kit::Shortcut{{true, shift, false}, key}; }

// The keyboard-focus step: a menu just opened (by click, Enter or the kit's
// navigation) takes the keyboard focus so its rows can be walked.
void focus_on_open() {
  // Appearing holds only for the frame in which the menu shows up, so later frames leave the focus
  // where the user has moved it.
  if (ImGui::IsWindowAppearing()) ImGui::FocusWindow(ImGui::GetCurrentWindow());
}

} // namespace

MenuModel decide(ImGuiContext* ctx, const MenuInput& input, const ViewState& view) {
  MenuModel m;
  // Any one of these greys out the whole bar, on top of the flags for single rows.
  m.disabled = view.settings_open || input.decision_pending || view.about_open;
  const bool files = !input.file_busy;
  m.new_enabled = m.open_enabled = m.save_enabled = m.save_as_enabled = files;
  // Export stays usable during a file operation if its dialog is already open: with file_busy set
  // and the dialog open this is false || true, while New, Open and Save are off.
  m.export_enabled = files || view.export_dialog.open;
  m.recovery_enabled = input.recovery;
  // The first case that applies gives the hover text, so an error hides the attention messages,
  // and of those only the last is shown.
  if (!input.recovery) m.recovery_hover = std::string(i18n::tr_ui(ctx, "Recovery unavailable"));
  else if (input.recovery_error) m.recovery_hover = *input.recovery_error;
  else if (!input.attention.empty()) m.recovery_hover = input.attention.back();
  else m.recovery_hover = std::string(i18n::tr_ui(ctx, "Review snapshots of unsaved work"));
  m.undo_enabled = input.can_undo;
  m.redo_enabled = input.can_redo;
  return m;
}

// The callback may be empty, and it may return false when it drew nothing. The separator follows
// only a drawn row, so About never sits below a stray line.
void help_rows(ViewState& view, const UpdateRow& update_row) {
  if (update_row && update_row()) ImGui::Separator();
  if (shell::menu_item("About", true)) {
    view.about_open = true;
    ImGui::CloseCurrentPopup();
  }
}

// The result tells help_rows whether a row was drawn, not whether it was clicked.
bool updater_row() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!update::UpdatePlugin::has_row(ctx)) return false;
  (void)update::UpdatePlugin::menu_item(ctx);
  return true;
}

void bar(ImGuiContext* ctx, const MenuInput& input, ViewState& view, std::vector<Intent>& intents,
         const UpdateRow& update_row) {
  const MenuModel m = decide(ctx, input, view);
  // The intent is built every frame but pushed only on a click. Testing enabled again keeps a
  // disabled row from pushing, whatever menu_item reports for it.
  const auto row = [&](std::string_view label, bool enabled, std::optional<kit::Shortcut> shortcut, Intent push) {
    if (shell::menu_item(label, enabled, shortcut) && enabled) {
      intents.push_back(std::move(push));
      ImGui::CloseCurrentPopup();
    }
  };
  // Closed after the menu bar branch, because EndDisabled is due even when BeginMenuBar returns
  // false. EndMenu and EndMenuBar are due only when their Begin returned true.
  ImGui::BeginDisabled(m.disabled);
  if (ImGui::BeginMenuBar()) {
    if (ImGui::BeginMenu(i18n::tr_ui(ctx, "File").data())) {
      focus_on_open();
      row("New", m.new_enabled, ctrl(kit::Key::N), intent::NewProject{});
      row("Open…", m.open_enabled, ctrl(kit::Key::O), intent::OpenProject{});
      row("Save", m.save_enabled, ctrl(kit::Key::S), intent::SaveProject{});
      row("Save As…", m.save_as_enabled, ctrl(kit::Key::S, true), intent::SaveProjectAs{});
      if (shell::menu_item("Export…", m.export_enabled, ctrl(kit::Key::E)) && m.export_enabled) {
        intents.emplace_back(intent::OpenExportDialog{});
        ImGui::CloseCurrentPopup();
      }
      ImGui::Separator();
      ImGui::BeginDisabled(!m.recovery_enabled);
      const bool recovery = ImGui::Button(i18n::tr_ui(ctx, "Recovery…").data());
      ImGui::EndDisabled();
      // Attached whether or not the button is enabled, since this text also explains why recovery
      // is unavailable.
      views::hover_last_item(m.recovery_hover);
      if (recovery && m.recovery_enabled) {
        // The flag makes the recovery window show; the intent reports the request to whoever
        // handles the list.
        view.recovery_open = true;
        intents.emplace_back(intent::ReviewRecovery{});
        ImGui::CloseCurrentPopup();
      }
      ImGui::Separator();
      row("Close", true, ctrl(kit::Key::W), intent::RequestClose{});
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(i18n::tr_ui(ctx, "Edit").data())) {
      focus_on_open();
      row("Undo", m.undo_enabled, ctrl(kit::Key::Z), intent::Undo{});
      row("Redo", m.redo_enabled, ctrl(kit::Key::Z, true), intent::Redo{});
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(i18n::tr_ui(ctx, "View").data())) {
      focus_on_open();
      if (shell::menu_item("Settings…", true, ctrl(kit::Key::Comma))) {
        // No intent is needed, as the settings dialog is drawn from this flag. The bar greys out
        // from the next frame, since m was computed before the click.
        view.settings_open = true;
        ImGui::CloseCurrentPopup();
      }
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(i18n::tr_ui(ctx, "Help").data())) {
      focus_on_open();
      help_rows(view, update_row);
      ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
  }
  ImGui::EndDisabled();
}

} // namespace app::main_menu

namespace app::shortcuts {

int key_slot(kit::Key key) {
  // The platform layer files keys under their keyboard usage codes: letters
  // from 4, Space 44, Comma 54.
  const auto k = static_cast<int>(key);
  // Relies on A to Z being consecutive in kit::Key: N is 13 after A and gives 17, Z gives 29.
  if (key >= kit::Key::A && key <= kit::Key::Z) return 4 + (k - static_cast<int>(kit::Key::A));
  if (key == kit::Key::Space) return 44;
  if (key == kit::Key::Comma) return 54;
  // No slot; take treats this as not pressed.
  return -1;
}

bool text_field_focused(ImGuiContext* ctx) {
  // ImGui keeps the ID of the last edited field after editing ends, so that field must also be the
  // active item to count as being edited.
  return ctx->InputTextState.ID != 0 && ctx->ActiveId == ctx->InputTextState.ID;
}

bool gate(const main_menu::MenuInput& input) {
  return !input.closing && !input.decision_pending && !input.overlay_open;
}

namespace {

// A press of `key` this pass with the entry's modifiers; an entry without
// Shift also matches a press with Shift. A match is consumed.
bool take(ImGuiContext* ctx, kit::Key key, bool ctrl, bool shift) {
  ImGuiIO& io = ctx->IO;
  const int slot = key_slot(key);
  if (slot < 0 || slot >= IM_ARRAYSIZE(io.KeysDown)) return false;
  // A duration of exactly zero marks the first frame of a press, so a key that is held down does
  // not trigger again.
  if (!io.KeysDown[slot] || io.KeysDownDuration[slot] != 0.0f) return false;
  // Ctrl must match exactly and Alt rules out every entry, so Ctrl+Space does not start playback.
  if (io.KeyCtrl != ctrl || io.KeyAlt) return false;
  if (shift && !io.KeyShift) return false;
  // This makes the table order matter: Ctrl+Shift+Z is taken by the first entry, and the plain
  // Ctrl+Z entry after it no longer sees a fresh press.
  io.KeysDownDuration[slot] = FLT_MIN; // still held, no longer a fresh press
  return true;
}

struct Entry {
  kit::Key key;
  bool ctrl, shift;
  bool field_key; // a text field being edited uses it itself
};

// The shortcut table, in the order the entries are tried.
constexpr Entry kEntries[] = {
    {kit::Key::Z, true, true, true},  {kit::Key::Z, true, false, true},  {kit::Key::S, true, true, false},
    {kit::Key::S, true, false, false}, {kit::Key::O, true, false, false}, {kit::Key::N, true, false, false},
    {kit::Key::E, true, false, false}, {kit::Key::T, true, false, false}, {kit::Key::W, true, false, false},
    {kit::Key::Comma, true, false, false}, {kit::Key::Space, false, false, true},
};
// Presses beyond this many are consumed but dropped while shortcuts are being held.
constexpr std::size_t kHeldLimit = 8;

// The case numbers are positions in kEntries, so the table and this switch must change together.
// The default case is entry 10, Space, which stops or starts playback.
void act(std::size_t entry, std::vector<Intent>& intents, ViewState& view, const main_menu::MenuInput& input) {
  switch (entry) {
  case 0: intents.emplace_back(intent::Redo{}); break;
  case 1: intents.emplace_back(intent::Undo{}); break;
  case 2: intents.emplace_back(intent::SaveProjectAs{}); break;
  case 3: intents.emplace_back(intent::SaveProject{}); break;
  case 4: intents.emplace_back(intent::OpenProject{}); break;
  case 5: intents.emplace_back(intent::NewProject{}); break;
  case 6: intents.emplace_back(intent::OpenExportDialog{}); break;
  case 7: intents.emplace_back(intent::OpenShapeTransformation{}); break;
  case 8: intents.emplace_back(intent::RequestClose{}); break;
  case 9: view.settings_open = true; break;
  default:
    if (input.playing) intents.emplace_back(intent::StopPlayback{});
    else intents.emplace_back(playback::play_intent(view));
    break;
  }
}

} // namespace

void handle(ImGuiContext* ctx, std::vector<Intent>& intents, ViewState& view, const main_menu::MenuInput& input) {
  if (!gate(input)) {
    // Presses held earlier are dropped too, so they cannot fire once the overlay or decision is
    // gone.
    view.held_shortcuts.clear();
    return;
  }
  const bool editing = text_field_focused(ctx);
  std::vector<std::uint8_t> pressed;
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    const Entry& e = kEntries[i];
    // Skipped without being consumed, so the text field still gets a fresh press: while typing,
    // Ctrl+Z is left to the field but Ctrl+S saves.
    if (editing && e.field_key) continue;
    if (take(ctx, e.key, e.ctrl, e.shift)) pressed.push_back(static_cast<std::uint8_t>(i));
  }
  // Table positions are held rather than intents, so a held Space chooses between play and stop by
  // the state at the time it finally runs.
  if (!input.preferences_loaded || input.opening_start_project) {
    for (std::uint8_t i : pressed)
      if (view.held_shortcuts.size() < kHeldLimit) view.held_shortcuts.push_back(i);
    return;
  }
  // Held presses run before this frame's, which keeps them in the order they were made; the
  // exchange empties the list so they run once.
  for (std::uint8_t i : std::exchange(view.held_shortcuts, {})) act(i, intents, view, input);
  for (std::uint8_t i : pressed) act(i, intents, view, input);
}

} // namespace app::shortcuts
