// The running application's frames draw the whole workspace: title bar,
// progression strip with its transport, the stage, and the dialogs opened
// through the workspace's own gestures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/frame_loop/app.hpp"
#include "app/views/shell/main_menu.hpp"
#include "app/views/shell/title_bar.hpp"
#include "app_fakes.hpp"
#include "engine/project_file/project_file.hpp"
#include "file_fakes.hpp"
#include "kit/layer.hpp"

namespace {

using app::App;
using app::test::FakeServices;
using app::test::HarnessHost;

// An application that draws into the harness. `app` is the last member and so is destroyed first,
// while the host and the services it refers to still exist.
struct RunningApp {
  HarnessHost host;
  FakeServices services;
  std::unique_ptr<App> app;

  // Leaves the application settled, with the preferences loaded and the layout measured, so that
  // tests can read positions at once. No recovery folder is offered, which keeps the recovery
  // service out of these tests.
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
    // Recording has to be on before the frame, because widgets report themselves while they are
    // drawn. It is not switched off again.
    kit::set_access_recording(true, host.context());
    frame();
    const auto r = kit::access_reports(host.context());
    // A copy, so that the reports stay valid when later frames draw.
    return {r.begin(), r.end()};
  }
};

// Gives the first report with this role and label, or null. The pointer leads into `reports`, so
// the vector must outlive it; the result for a temporary may only be compared with null.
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
  // Finding the window by name is not enough, as ImGui keeps windows that are no longer drawn;
  // this flag shows that it was in use.
  EXPECT_TRUE(title->WasActive);
  EXPECT_FLOAT_EQ(title->Size.y, app::title_bar::kHeight);
  // ImGui keeps its windows from back to front, so the larger index lies on top. The cast is
  // needed only because the function takes a pointer to non-const.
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
  // The expected state comes from the document itself, so the check does not depend on whether a
  // new project has steps.
  EXPECT_EQ(play->enabled, !r.app->model.document().steps.empty());
  EXPECT_GT(play->min.y, ImGui::GetIO().DisplaySize.y / 2) << "the strip lies at the bottom";

  // The stage: the fretboard's cells are there, below the fixed top panels.
  const auto cell = std::find_if(reports.begin(), reports.end(), [](const kit::AccessReport& a) {
    // Any fret of the string will do, since which frets are drawn depends on where the stage
    // starts.
    return a.role == kit::Role::Button && a.label.starts_with("String 6, fret ");
  });
  ASSERT_NE(cell, reports.end());
  // With the next line this puts the cell between the lower edge of the close button and the upper
  // edge of Play.
  EXPECT_GT(cell->min.y, close->max.y);
  EXPECT_LT(cell->max.y, play->min.y);
}

TEST(RunningWorkspace, TheSettingsShortcutOpensTheSettingsDialog) {
  RunningApp r;
  // The button must be absent first, or finding it later would not prove that the shortcut opened
  // the dialog.
  EXPECT_EQ(find(r.reports(), "Reset saved settings", kit::Role::Button), nullptr);
  EXPECT_FALSE(App::any_overlay_open(r.app->view));
  const int comma = app::shortcuts::key_slot(kit::Key::Comma);
  // The key and its modifier are held for exactly one frame and then released together, so that
  // the frames that follow do not see the shortcut again.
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

// Space pressed while the project the program was started with is still
// being read is held and plays that project once it has opened, not the
// empty one shown meanwhile (whose playback the opening would stop).
TEST(RunningWorkspace, SpaceWhileTheStartProjectOpensPlaysThatProject) {
  // Holds the open back for as long as the test needs. The services are declared before the
  // application, so the gate and the hook's capture outlive the worker that uses them.
  struct HeldOpen : FakeServices {
    app::test::Gate let_open;
    std::expected<std::unique_ptr<app::FileWorker>, std::string> spawn_file_worker() override {
      app::FileWorkerHooks hooks;
      hooks.on_job = [this](const app::FileRequest& request) {
        // Only opens stop here, on the worker's side; other file jobs pass, and the frames go on
        // meanwhile.
        if (std::holds_alternative<app::FileRequest::Open>(request.kind)) let_open.wait();
      };
      return app::FileWorker::spawn(std::make_unique<app::test::ScriptedDialogs>(), std::move(hooks),
                                    dir.path / "data" / "temporaries.list");
    }
  } services;
  services.no_data = true;
  engine::domain::Document song;
  // The tempo appears in the audition's log entry, which shows whether this project or the empty
  // one was played.
  song.bpm = 150;
  const std::filesystem::path path = services.dir.path / "song.tavrino";
  ASSERT_TRUE(engine::project_file::save(path, song));
  HarnessHost host;
  auto state = App::create(host, services, path);
  const auto frame = [&] {
    host.pass_index = 0;
    host.harness.frame([&] { state->update(host); });
  };
  // Stops and auditions in the order they happened, without the rest of the log.
  const auto auditions = [&] {
    std::vector<std::string> out;
    for (const std::string& e : services.log.events())
      if (e == "stop" || e.starts_with("audition")) out.push_back(e);
    return out;
  };
  // The bounds are for a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The preferences come in although the open is held, as the gate stops only the file worker.
  // Both waiting loops share one limit.
  while (!state->preferences.loaded && std::chrono::steady_clock::now() < give_up) {
    frame();
    (void)host.wait_repaints_for(host.repaints() + 1, std::chrono::milliseconds(50));
  }
  // Only expectations that let the test go on are used while the gate is shut: leaving here would
  // destroy the application with its worker still held.
  EXPECT_TRUE(state->preferences.loaded);
  const int space = app::shortcuts::key_slot(kit::Key::Space);
  // The key is down for one frame only; what stays held afterwards is the request to play, which
  // the application keeps.
  host.harness.io().KeysDown[space] = true;
  frame();
  host.harness.io().KeysDown[space] = false;
  frame();
  // The list covers stops as well, so neither may have happened yet.
  EXPECT_TRUE(auditions().empty()) << "played while the project was still being read";
  services.let_open.open();
  // The path is set once the opened project has been taken over, so it marks the end of the
  // opening.
  while (!state->project_path && std::chrono::steady_clock::now() < give_up) {
    frame();
    (void)host.wait_repaints_for(host.repaints() + 1, std::chrono::milliseconds(50));
  }
  ASSERT_EQ(state->project_path, path);
  // One more frame gives the held request its turn after the opening.
  frame();
  EXPECT_EQ(auditions(), (std::vector<std::string>{"stop", "audition at 150 bpm"}))
      << "the opening stops what played before it; the held Space plays the project";
}

} // namespace
