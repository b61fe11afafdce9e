/*
 * Drives the keyboard shortcuts and the main menu's decisions with simulated input. The shortcut
 * tests set key states in ImGui's IO, run the handler inside a frame and compare the intents it
 * pushed, or look at the settings flag it sets directly in the view state. The menu tests compare
 * the model decided from a MenuInput and a ViewState, or measure the rows the help menu draws.
 * Inputs start from ready() and then alter the conditions under test.
 */
#include "app/views/shell/main_menu.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

#include "harness.hpp"

namespace {

using app::Intent;
using app::main_menu::MenuInput;
using kit::Key;

// Gives an input with which shortcuts act in the frame of the press. While preferences_loaded is
// false, the handler keeps presses for a later frame instead.
MenuInput ready() {
  MenuInput in;
  in.preferences_loaded = true;
  return in;
}

struct Press {
  Key key;
  bool ctrl, shift;
};

// Runs one frame with the keys down and the shortcuts handled in it.
std::vector<Intent> press(kit::test::Harness& h, std::initializer_list<Press> keys, app::ViewState& view,
                          const MenuInput& in, const std::function<void()>& before = {}) {
  std::vector<Intent> intents;
  bool ctrl = false, shift = false;
  for (const auto& p : keys) {
    h.io().KeysDown[app::shortcuts::key_slot(p.key)] = true;
    // Modifiers are shared by the whole frame: if one press in the list asks for Ctrl, all keys of
    // that frame are seen with Ctrl.
    ctrl |= p.ctrl;
    shift |= p.shift;
  }
  h.modifiers(ctrl, shift, false);
  h.frame([&] {
    // Runs before the handler, so that a text field drawn here already has its state for this
    // frame when the shortcuts are decided.
    if (before) before();
    app::shortcuts::handle(h.ctx(), intents, view, in);
  });
  // A second frame with the keys up lets ImGui register the release. Without it, the same key in
  // the next call would look held rather than newly pressed.
  for (const auto& p : keys) h.io().KeysDown[app::shortcuts::key_slot(p.key)] = false;
  h.modifiers(false, false, false);
  h.frame([&] {
    // The widgets are drawn in the release frame too, because ImGui drops the focus of a field
    // that is not submitted in a frame.
    if (before) before();
  });
  return intents;
}

TEST(Shortcuts, EachPressTriggersOneEntryInTableOrder) {
  kit::test::Harness h;
  auto view = app::ViewState::create();
  // The transport settings are stored as plain numbers; the Space row expects 2, 3 and 2 to come
  // out as SingleStep, step 3 and Together.
  view.transport_scope = 2; // SingleStep
  view.transport_step = 3;
  view.transport_style = 2;
  auto playing = ready();
  playing.playing = true;
  const struct {
    const char* name;
    Press press;
    MenuInput input;
    // The whole vector is compared, so a press that triggers two entries fails: Ctrl+Shift+Z must
    // give Redo without an Undo. Shift makes no difference to O, which has the same result in both
    // rows.
    std::vector<Intent> expected;
  } cases[] = {
      {"Ctrl+Shift+Z", {Key::Z, true, true}, ready(), {app::intent::Redo{}}},
      {"Ctrl+Z", {Key::Z, true, false}, ready(), {app::intent::Undo{}}},
      {"Ctrl+Shift+S", {Key::S, true, true}, ready(), {app::intent::SaveProjectAs{}}},
      {"Ctrl+S", {Key::S, true, false}, ready(), {app::intent::SaveProject{}}},
      {"Ctrl+O", {Key::O, true, false}, ready(), {app::intent::OpenProject{}}},
      {"Ctrl+Shift+O", {Key::O, true, true}, ready(), {app::intent::OpenProject{}}},
      {"Ctrl+N", {Key::N, true, false}, ready(), {app::intent::NewProject{}}},
      {"Ctrl+E", {Key::E, true, false}, ready(), {app::intent::OpenExportDialog{}}},
      {"Ctrl+T", {Key::T, true, false}, ready(), {app::intent::OpenShapeTransformation{}}},
      {"Ctrl+W", {Key::W, true, false}, ready(), {app::intent::RequestClose{}}},
      {"plain S", {Key::S, false, false}, ready(), {}},
      {"Space", {Key::Space, false, false}, ready(),
       {app::intent::Play{app::PlaybackScope::SingleStep, 3, app::PlayStyle::Together}}},
      {"Space while playing", {Key::Space, false, false}, playing, {app::intent::StopPlayback{}}},
      {"Ctrl+Space", {Key::Space, true, false}, ready(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(press(h, {c.press}, view, c.input), c.expected) << c.name;

  // A held key is one press: the next frame takes nothing.
  std::vector<Intent> intents;
  // The key is set by hand because press() would release it after one frame.
  h.io().KeysDown[app::shortcuts::key_slot(Key::N)] = true;
  h.modifiers(true, false, false);
  h.frame([&] { app::shortcuts::handle(h.ctx(), intents, view, ready()); });
  h.frame([&] { app::shortcuts::handle(h.ctx(), intents, view, ready()); });
  EXPECT_EQ(intents, std::vector<Intent>{app::intent::NewProject{}});
}

TEST(Shortcuts, CommaOpensTheSettings) {
  kit::test::Harness h;
  auto view = app::ViewState::create();
  // The settings open through a flag in the view state, so the intents stay empty although the
  // shortcut has acted.
  EXPECT_TRUE(press(h, {{Key::Comma, true, false}}, view, ready()).empty());
  EXPECT_TRUE(view.settings_open);
}

TEST(Shortcuts, GateTakesNothing) {
  kit::test::Harness h;
  auto view = app::ViewState::create();
  struct Case {
    const char* name;
    MenuInput input;
  };
  std::vector<Case> cases;
  auto in = ready();
  // Each case starts again from ready() with one condition set, so each of the three must block
  // the shortcuts by itself.
  in.closing = true;
  cases.push_back({"closing", in});
  in = ready();
  in.decision_pending = true;
  cases.push_back({"decision pending", in});
  in = ready();
  in.overlay_open = true;
  cases.push_back({"overlay open", in});
  for (const auto& c : cases) {
    EXPECT_TRUE(press(h, {{Key::S, true, false}}, view, c.input).empty()) << c.name;
    EXPECT_TRUE(press(h, {{Key::Space, false, false}}, view, c.input).empty()) << c.name;
    // No key is down here and the gate is open again, so an intent could only come from a press
    // that was kept. Gated presses must be dropped, unlike those made while loading.
    EXPECT_TRUE(press(h, {}, view, ready()).empty()) << c.name << ": nothing was held";
  }
  EXPECT_FALSE(view.settings_open);
}

// Presses made while the preferences load act, in order, in the first frame
// after they have loaded; a dialog opened meanwhile drops them.
TEST(Shortcuts, PressesWhileLoadingActOnceLoaded) {
  kit::test::Harness h;
  auto view = app::ViewState::create();
  auto loading = ready();
  loading.preferences_loaded = false;
  EXPECT_TRUE(press(h, {{Key::E, true, false}}, view, loading).empty());
  EXPECT_TRUE(press(h, {{Key::Comma, true, false}}, view, loading).empty());
  EXPECT_TRUE(press(h, {{Key::S, true, false}}, view, loading).empty());
  EXPECT_FALSE(view.settings_open);
  // With no key down, both intents come from the kept presses, E before S. The comma pressed
  // between them shows up in the view's flag, not in this vector.
  EXPECT_EQ(press(h, {}, view, ready()),
            (std::vector<Intent>{app::intent::OpenExportDialog{}, app::intent::SaveProject{}}));
  EXPECT_TRUE(view.settings_open);
  EXPECT_TRUE(press(h, {}, view, ready()).empty()) << "each held press acts once";

  // Closes the settings opened by the first half, so that only the overlay bears on the second.
  view.settings_open = false;
  EXPECT_TRUE(press(h, {{Key::N, true, false}}, view, loading).empty());
  auto overlay = loading;
  overlay.overlay_open = true;
  // One frame with an overlay is enough to drop the kept Ctrl+N, even though the preferences are
  // still loading and no key is pressed.
  EXPECT_TRUE(press(h, {}, view, overlay).empty());
  EXPECT_TRUE(press(h, {}, view, ready()).empty()) << "dropped when a dialog opened";
}

// A text field being edited keeps its own keys; the other shortcuts act.
TEST(Shortcuts, AFocusedTextFieldKeepsOnlyItsOwnKeys) {
  kit::test::Harness h;
  auto view = app::ViewState::create();
  char buffer[32] = "";
  const auto field = [&] {
    // The focus is requested again in each frame, for the widget submitted next.
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##field", buffer, sizeof buffer);
  };
  // A focus request takes effect in the following frame, so the field needs two frames before it
  // is being edited.
  h.frame(field);
  h.frame(field);
  // Stops here if the field has no focus, as the cases below would then only repeat the ordinary
  // shortcuts.
  ASSERT_TRUE(app::shortcuts::text_field_focused(h.ctx()));
  const struct {
    const char* name;
    Press press;
    std::vector<Intent> expected;
  } cases[] = {
      {"Ctrl+Z", {Key::Z, true, false}, {}},
      {"Ctrl+Shift+Z", {Key::Z, true, true}, {}},
      {"Space", {Key::Space, false, false}, {}},
      {"Ctrl+E", {Key::E, true, false}, {app::intent::OpenExportDialog{}}},
      {"Ctrl+S", {Key::S, true, false}, {app::intent::SaveProject{}}},
      {"Ctrl+Shift+S", {Key::S, true, true}, {app::intent::SaveProjectAs{}}},
      {"Ctrl+W", {Key::W, true, false}, {app::intent::RequestClose{}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(press(h, {c.press}, view, ready(), field), c.expected) << c.name;
    // The cases share one field, so each must leave it focused for the next.
    EXPECT_TRUE(app::shortcuts::text_field_focused(h.ctx())) << c.name;
  }
}

TEST(MainMenu, Enabling) {
  kit::test::Harness h;
  h.frame([&] {
    auto view = app::ViewState::create();
    auto in = ready();
    in.file_busy = true;
    auto m = app::main_menu::decide(h.ctx(), in, view);
    EXPECT_FALSE(m.new_enabled || m.open_enabled || m.save_enabled || m.save_as_enabled);
    EXPECT_FALSE(m.export_enabled);
    view.export_dialog.open = true;
    // An open export dialog keeps its entry enabled while a file operation is running; with the
    // dialog closed, the same input disables it.
    EXPECT_TRUE(app::main_menu::decide(h.ctx(), in, view).export_enabled);
    in.file_busy = false;
    view.export_dialog.open = false;
    m = app::main_menu::decide(h.ctx(), in, view);
    EXPECT_TRUE(m.new_enabled && m.open_enabled && m.save_enabled && m.save_as_enabled && m.export_enabled);

    EXPECT_FALSE(m.disabled);
    for (int i = 0; i < 3; ++i) {
      // Fresh copies for each round keep the three conditions apart, so each must disable the menu
      // alone.
      auto v = view;
      auto input = in;
      if (i == 0) v.settings_open = true;
      if (i == 1) v.about_open = true;
      if (i == 2) input.decision_pending = true;
      EXPECT_TRUE(app::main_menu::decide(h.ctx(), input, v).disabled) << i;
    }
  });
}

TEST(MainMenu, RecoveryHover) {
  kit::test::Harness h;
  h.frame([&] {
    const auto view = app::ViewState::create();
    // The rows fix the order in which the hover text is chosen: recovery being unavailable wins
    // over an error, an error wins over files needing attention, and of several such files the
    // last is named, here b.json. The general text is left for when none of these applies.
    struct Case {
      bool recovery;
      std::optional<std::string> error;
      std::vector<std::string> attention;
      bool enabled;
      const char* hover;
    } cases[] = {
        {false, "broken", {"a"}, false, "Recovery unavailable"},
        {true, "The recovery folder is unreadable", {"a.json", "b.json"}, true, "The recovery folder is unreadable"},
        {true, {}, {"a.json", "b.json"}, true, "b.json"},
        {true, {}, {}, true, "Review snapshots of unsaved work"},
    };
    for (const auto& c : cases) {
      auto in = ready();
      in.recovery = c.recovery;
      in.recovery_error = c.error;
      in.attention = c.attention;
      const auto m = app::main_menu::decide(h.ctx(), in, view);
      EXPECT_EQ(m.recovery_enabled, c.enabled) << c.hover;
      EXPECT_EQ(m.recovery_hover, c.hover);
    }
  });
}

TEST(MainMenu, HelpMenuPutsTheUpdaterRowFirst) {
  kit::test::Harness h;
  auto view = app::ViewState::create();
  // The height the rows take, and where the updater's row was asked to draw.
  const auto rows = [&](bool drew) {
    // No cursor position is negative, so at = -1 makes the comparison with start fail if the
    // updater's callback is never called.
    float start = 0, at = -1, end = 0;
    h.frame([&] {
      start = ImGui::GetCursorPosY();
      app::main_menu::help_rows(view, [&] {
        at = ImGui::GetCursorPosY();
        if (drew) ImGui::TextUnformatted("fake updater row");
        return drew;
      });
      end = ImGui::GetCursorPosY();
    });
    EXPECT_FLOAT_EQ(at, start) << "the updater's row comes first";
    return end - start;
  };
  const float with_row = rows(true);
  const float without = rows(false);
  // A row that drew nothing gets no separator: only "About" remains.
  EXPECT_GT(with_row - without, ImGui::GetTextLineHeight());
  EXPECT_GT(without, 0.0f);
  EXPECT_FALSE(view.about_open);
}

} // namespace
