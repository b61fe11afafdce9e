// The running application's frames draw the whole workspace: title bar,
// progression strip with its transport, the stage, and the dialogs opened
// through the workspace's own gestures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/frame_loop/app.hpp"
#include "app/views/shell/main_menu.hpp"
#include "app/views/shell/title_bar.hpp"
#include "app_fakes.hpp"
#include "kit/layer.hpp"

namespace {

using app::App;
using app::test::FakeServices;
using app::test::HarnessHost;

struct RunningApp {
  HarnessHost host;
  FakeServices services;
  std::unique_ptr<App> app;

  RunningApp() {
    services.no_data = true;
    app = App::create(host, services, std::nullopt);
    while (!app->preferences.loaded) frame();
    for (int i = 0; i < 3; ++i) frame(); // panels measure their heights
  }
  void frame() {
    host.pass_index = 0;
    host.harness.frame([&] { app->update(host); });
  }
  std::vector<kit::AccessReport> reports() {
    kit::set_access_recording(true, host.context());
    frame();
    const auto r = kit::access_reports(host.context());
    return {r.begin(), r.end()};
  }
};

const kit::AccessReport* find(const std::vector<kit::AccessReport>& reports, std::string_view label,
                              kit::Role role) {
  auto it = std::find_if(reports.begin(), reports.end(),
                         [&](const kit::AccessReport& r) { return r.role == role && r.label == label; });
  return it == reports.end() ? nullptr : &*it;
}

TEST(RunningWorkspace, FramesDrawTheTitleBarTheStripAndTheStage) {
  RunningApp r;
  const auto reports = r.reports();
  // The title bar: its panel window spans the top 44 points and holds the
  // window controls.
  const ImGuiWindow* title = ImGui::FindWindowByName(app::title_bar::kPanelId);
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->WasActive);
  EXPECT_FLOAT_EQ(title->Size.y, app::title_bar::kHeight);
  EXPECT_GT(ImGui::FindWindowDisplayIndex(const_cast<ImGuiWindow*>(title)),
            ImGui::FindWindowDisplayIndex(ImGui::FindWindowByName("tavrino-workspace")))
      << "the title panel lies above the workspace";
  const kit::AccessReport* close = find(reports, "Close", kit::Role::Button);
  ASSERT_NE(close, nullptr) << "the window controls are in the title bar";
  EXPECT_LT(close->max.y, app::title_bar::kHeight);
  EXPECT_NE(find(reports, "Minimize", kit::Role::Button), nullptr);

  // The progression strip's transport: Play, disabled while the progression is empty.
  const kit::AccessReport* play = find(reports, "Play", kit::Role::Button);
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->enabled, !r.app->model.document().steps.empty());
  EXPECT_GT(play->min.y, ImGui::GetIO().DisplaySize.y / 2) << "the strip lies at the bottom";

  // The stage: the fretboard's cells are there, below the fixed top panels.
  const auto cell = std::find_if(reports.begin(), reports.end(), [](const kit::AccessReport& a) {
    return a.role == kit::Role::Button && a.label.starts_with("String 6, fret ");
  });
  ASSERT_NE(cell, reports.end());
  EXPECT_GT(cell->min.y, close->max.y);
  EXPECT_LT(cell->max.y, play->min.y);
}

TEST(RunningWorkspace, TheSettingsShortcutOpensTheSettingsDialog) {
  RunningApp r;
  EXPECT_EQ(find(r.reports(), "Reset saved settings", kit::Role::Button), nullptr);
  EXPECT_FALSE(App::any_overlay_open(r.app->view));
  const int comma = app::shortcuts::key_slot(kit::Key::Comma);
  r.host.harness.io().KeysDown[comma] = true;
  r.host.harness.modifiers(true, false, false);
  r.frame();
  r.host.harness.io().KeysDown[comma] = false;
  r.host.harness.modifiers(false, false, false);
  EXPECT_TRUE(r.app->view.settings_open);
  EXPECT_TRUE(App::any_overlay_open(r.app->view));
  for (int i = 0; i < 3; ++i) r.frame(); // the modal measures itself first
  ASSERT_TRUE(r.app->view.settings_open);
  const auto reports = r.reports();
  const kit::AccessReport* reset = find(reports, "Reset saved settings", kit::Role::Button);
  ASSERT_NE(reset, nullptr);
  EXPECT_TRUE(reset->enabled);
  const kit::AccessReport* refresh = find(reports, "Refresh devices", kit::Role::Button);
  ASSERT_NE(refresh, nullptr);
  EXPECT_TRUE(refresh->enabled) << "the device list is real";
}

} // namespace
