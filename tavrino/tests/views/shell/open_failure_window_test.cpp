// A project named on the command line that cannot be read: the real window
// opens on a blank, untitled project and holds a notice naming the file and
// the reason until the user presses OK (clicked with the X server's own
// pointer); the frame with the notice is saved as open-failure.png.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame_loop/app.hpp"
#include "app/platform/host.hpp"
#include "app/shell/window.hpp"
#include "file_fakes.hpp"
#include "kit/layer.hpp"
#include "support/window_shots.hpp"

namespace {

TEST(OpenFailureWindow, TheNoticeNamesTheFileAndStaysUntilDismissed) {
  if (std::system("command -v Xvfb >/dev/null") != 0 || std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb or xdotool";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;
  const std::filesystem::path project = home.home.path / "song.tavrino";
  std::ofstream(project) << "{\"schema\": 1, \"draft\": ";

  enum class Phase { Waiting, Shown, Pressed, Done } phase = Phase::Waiting;
  std::vector<std::thread> clicks;
  wintest::StillItem still;
  std::optional<app::OpenFailure> failure;
  bool titled = false;
  bool dirty = false;
  std::uint64_t shown_frames = 0;
  bool saved = false;
  app::shell::RunHooks hooks;
  hooks.inspect = [&](app::App& state) {
    if (state.view.open_failure) failure = state.view.open_failure;
    else if (phase == Phase::Pressed) phase = Phase::Done;
    titled = titled || state.project_path.has_value();
    dirty = dirty || state.model.is_dirty();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  testing::internal::CaptureStderr();
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    if (frames == 1) kit::set_access_recording(true, host.context());
    kit::request_repaint(host.context());
    if (std::chrono::steady_clock::now() > give_up || phase == Phase::Done) host.close();
    if (phase == Phase::Waiting && failure) {
      if (auto ok = still.find(host, kit::Role::Button, "OK")) {
        // Many frames later it is still there: it waits for the user.
        if (++shown_frames < 30) return;
        int w = 0, h = 0;
        const auto pixels = app::shell::read_window_pixels(w, h);
        saved = wintest::save_png(std::string(TAVRINO_BINARY_DIR "/tavrino/open-failure.png"), pixels, w, h);
        clicks.emplace_back([command = wintest::on_window("mousemove --window %1 " + wintest::centre(*ok) +
                                                          " click 1")] { (void)std::system(command.c_str()); });
        phase = Phase::Pressed;
      }
    }
  };
  const auto ran = app::shell::run_window(project.string(), hooks);
  for (auto& t : clicks) t.join();
  const std::string written = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->path, project.string());
  EXPECT_FALSE(failure->reason.empty());
  EXPECT_NE(written.find("Tavrino could not open the project " + project.string() + ": " + failure->reason),
            std::string::npos)
      << written;
  EXPECT_EQ(phase, Phase::Done) << "OK dismisses the notice";
  EXPECT_FALSE(titled) << "the blank project does not take the file's name";
  EXPECT_FALSE(dirty);
  EXPECT_TRUE(saved);
  EXPECT_EQ(std::filesystem::file_size(project), 23u) << "the file is left as it was";
}

} // namespace
