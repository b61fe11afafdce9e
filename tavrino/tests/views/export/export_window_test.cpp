// The export dialog driven through the real window with the X server's own
// input: Ctrl+E opens it, a destination is typed into its field, "Export file"
// is clicked, and the WAV the file worker writes is read by soxi.
#include <cstdlib>
#include <filesystem>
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
#include "test_support/command.hpp"
#include "views/view_fixtures.hpp"

namespace {

TEST(ExportWindow, ExportFileToATypedPathWritesAWavThatSoxiReads) {
  if (std::system("command -v Xvfb >/dev/null") != 0 || std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb or xdotool";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;
  // A folder of our own: the typed path holds no character xdotool would need to escape.
  const std::string destination = (home.home.path / "practice.wav").string();

  // The script runs as a state machine inside after_frame. A phase sends its input once and moves
  // on, and the next phase waits until the effect of that input can be seen.
  enum class Phase { Setup, Opening, FindField, Focusing, Typing, Export, Writing, Done } phase = Phase::Setup;
  std::vector<std::thread> inputs;
  // The command runs on its own thread because std::system blocks, and the window has to keep
  // drawing to receive the input. The thread owns its command string, since actions is gone when
  // this lambda returns.
  auto xdotool = [&](std::string actions) {
    inputs.emplace_back([command = wintest::on_window(actions)] { (void)std::system(command.c_str()); });
  };
  // Ctrl+E goes once the window's first frame is on the screen and the
  // preferences have loaded: the program is then ready for its shortcuts.
  bool shown = false;
  bool loaded = false;
  wintest::StillItem still;

  // inspect sees the App and after_frame sees the Host, so these copies carry the dialog's state
  // from one hook to the other.
  bool dialog_open = false;
  std::string typed;
  std::optional<app::ExportReport> report;
  std::optional<std::string> error;
  app::shell::RunHooks hooks;
  hooks.presented = [&](std::uint64_t) { shown = true; };
  hooks.inspect = [&](app::App& state) {
    loaded = state.preferences.loaded;
    if (phase == Phase::Setup) {
      state.model.commit(viewtest::SmallProject().document);
      phase = Phase::Opening;
    }
    const app::ExportDialog& dialog = state.view.export_dialog;
    dialog_open = dialog.open;
    typed = dialog.destination;
    if (dialog.report) report = dialog.report;
    if (dialog.error) error = dialog.error;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    if (frames == 1) kit::set_access_recording(true, host.context());
    // Both a timeout and an export error close the window, so run_window returns and the
    // assertions below can tell what happened.
    if (std::chrono::steady_clock::now() > give_up || error) host.close();
    // The phases advance only when a frame is drawn, so each frame asks for another while the test
    // waits.
    kit::request_repaint(host.context());
    switch (phase) {
      case Phase::Setup:
        break;
      case Phase::Opening:
        if (shown && loaded) {
          xdotool("mousemove --window %1 700 40 key ctrl+e");
          phase = Phase::FindField;
        }
        break;
      case Phase::FindField:
        if (!dialog_open) break;
        if (auto field = still.find(host, kit::Role::TextEditor, "Destination (leave empty to browse)")) {
          xdotool("mousemove --window %1 " + wintest::centre(*field) + " click 1");
          phase = Phase::Focusing;
        }
        break;
      case Phase::Focusing:
        // Keys sent before the field has taken the keyboard would not reach it.
        if (ImGui::GetIO().WantTextInput) {
          xdotool("type --delay 15 '" + destination + "'");
          phase = Phase::Typing;
        }
        break;
      case Phase::Typing:
        // The whole path has to arrive before the click, or the export would start with part of a
        // name.
        if (typed == destination) phase = Phase::Export;
        break;
      case Phase::Export:
        if (auto button = still.find(host, kit::Role::Button, "Export file")) {
          xdotool("mousemove --window %1 " + wintest::centre(*button) + " click 1");
          phase = Phase::Writing;
        }
        break;
      case Phase::Writing:
        if (report) {
          phase = Phase::Done;
          host.close();
        }
        break;
      case Phase::Done:
        break;
    }
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  // Joined before the first ASSERT: a failed one returns at once, and destroying a thread that is
  // still joinable ends the whole process.
  for (auto& t : inputs) t.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_FALSE(error) << *error;
  ASSERT_EQ(phase, Phase::Done) << "typed: \"" << typed << "\"";
  // Phase::Done is reached only with a report, so this dereference holds.
  EXPECT_EQ(report->path, std::filesystem::path(destination));
  EXPECT_EQ(report->format, app::ExportFormat::Wav);

  // The error output is dropped, so a missing soxi and an unreadable file both show up as an empty
  // string.
  const std::string soxi = test_support::run_command("soxi '" + destination + "' 2>/dev/null");
  ASSERT_FALSE(soxi.empty()) << "soxi could not read the export: scripts/install-deps.sh installs sox";
  EXPECT_NE(soxi.find("Channels       : 2"), std::string::npos) << soxi;
  EXPECT_NE(soxi.find("Sample Rate    : 48000"), std::string::npos) << soxi;
  EXPECT_EQ(std::filesystem::file_size(destination), report->bytes);
}

} // namespace
