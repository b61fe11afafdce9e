/*
 * Runs the whole workspace through the shell's own slots and checks which intents come out of a
 * frame. Shell ties a view model, view state, slots and workspace input together; a test changes
 * these between frames and then draws again. The frame lambdas replace the intent list each time,
 * so a check made after a frame sees that frame's intents alone. Covered are closing, idle drawing
 * and shortcuts held during loading.
 */
#include "app/views/shell/slots.hpp"
#include "app/views/shell/main_menu.hpp"
#include "app/views/shell/title_bar.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <imgui_internal.h>

#include "harness.hpp"
#include "kit/layer.hpp"
#include "kit/window/controls.hpp"

namespace {

std::size_t closes(const std::vector<app::Intent>& intents) {
  return static_cast<std::size_t>(std::count(intents.begin(), intents.end(), app::Intent(app::intent::RequestClose{})));
}

// The shell's own slots over a view model, and the workspace input of a
// ready window.
struct Shell {
  // The input points at this model's document, and the tests change the model after fill() and
  // expect the slots to follow. A Shell must therefore stay where it was built, and the tests bind
  // its members by reference.
  app::ViewModel model;
  app::ViewState view = app::ViewState::create();
  app::workspace::Slots slots;
  app::workspace::Input in;

  explicit Shell(bool preferences_loaded) {
    model.preferences_loaded = preferences_loaded;
    app::shell_views::fill(slots, model);
    in.document = &model.document;
    in.ready = true;
  }
};

TEST(ShellSlots, PlatformCloseAndTitleBarCloseGiveTwoRequests) {
  kit::test::Harness h({1400, 900});
  Shell shell(true);
  auto& [model, view, slots, in] = shell;
  model.status = "Ready";
  in.status = model.status;

  std::vector<app::Intent> intents;
  const auto frame = [&] {
    h.frame([&] {
      intents = app::workspace::show(in, view, slots);
      // The harness window lies under the whole display; the workspace and
      // its title panel go above it.
      ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("tavrino-workspace"));
      ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName(app::title_bar::kPanelId));
    });
  };
  frame();
  EXPECT_EQ(closes(intents), 0u);
  // The title bar's controls leave this record while drawing, so a frame must have run before it
  // can be read.
  const auto* record =
      kit::memory(h.ctx()).get<kit::window::ControlsRecord>(kit::window::controls_record_id());
  ASSERT_NE(record, nullptr);
  const ImVec2 close = kit::window::WindowControls::centre(record->rect.Min, 2);
  EXPECT_LT(close.y, 44.0f);

  // This stays set, so each later frame carries one platform request; the button's click has to
  // add the second within the same frame.
  in.close_requested = true;
  h.mouse_move(close);
  frame();
  h.mouse_button(0, true);
  frame();
  h.mouse_button(0, false);
  // The click may be reported in either of the two frames after the release, so the larger count
  // is kept.
  std::size_t most = 0;
  for (int i = 0; i < 2; ++i) {
    frame();
    most = std::max(most, closes(intents));
  }
  EXPECT_EQ(most, 2u) << "the frame loop handles one of them";
}

TEST(ShellSlots, DrawingTheWorkspaceIdlePushesNothing) {
  kit::test::Harness h({1000, 800});
  Shell shell(true);
  auto& [model, view, slots, in] = shell;
  // Two steps make 0 and 1 the only valid indices, so step 5 refers to nothing; show() itself
  // corrects the scope in the view state.
  model.document.steps.resize(2);
  model.document.cursor = 0;
  view.transport_scope = 2;
  view.transport_step = 5; // a deleted step
  std::vector<app::Intent> intents;
  for (int i = 0; i < 3; ++i) h.frame([&] { intents = app::workspace::show(in, view, slots); });
  EXPECT_TRUE(intents.empty());
  EXPECT_EQ(view.transport_scope, 1u) << "the deleted step's scope reads as the current chord";
}

// A shortcut pressed while the preferences load is held; a dialog opening
// before they have loaded drops it, so it does not act once they have.
TEST(ShellSlots, AShortcutHeldWhileLoadingIsDroppedWhenADialogOpens) {
  kit::test::Harness h({1400, 900});
  Shell shell(false);
  auto& [model, view, slots, in] = shell;
  std::vector<app::Intent> intents;
  const auto frame = [&] { h.frame([&] { intents = app::workspace::show(in, view, slots); }); };
  const auto opens_export = [&] {
    return std::count(intents.begin(), intents.end(), app::Intent(app::intent::OpenExportDialog{})) > 0;
  };
  const int e = app::shortcuts::key_slot(kit::Key::E);
  // Presses and releases Ctrl+E over two frames. Both key and modifier are let go, so an export
  // seen later can only come from the held press.
  const auto press_ctrl_e = [&] {
    h.io().KeysDown[e] = true;
    h.modifiers(true, false, false);
    frame();
    EXPECT_FALSE(opens_export()) << "held while the preferences load";
    h.io().KeysDown[e] = false;
    h.modifiers(false, false, false);
    frame();
  };

  press_ctrl_e();
  model.preferences_loaded = true;
  frame();
  EXPECT_TRUE(opens_export()) << "a held press acts once the preferences have loaded";

  model.preferences_loaded = false;
  press_ctrl_e();
  view.settings_open = true;
  // The dialog must be open for a drawn frame while loading still lasts. After that the state
  // matches the first half, where the held press did act.
  frame();
  view.settings_open = false;
  model.preferences_loaded = true;
  frame();
  EXPECT_FALSE(opens_export()) << "dropped when a dialog opened";
}

} // namespace
