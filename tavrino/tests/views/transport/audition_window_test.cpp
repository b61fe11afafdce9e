// Play pressed in the real window with the X server's own pointer: the
// progression sounds through the PulseAudio null sink (scripts/test.sh
// starts the server) and the status bar says "Playing"; the frame is saved as
// audition-playing.png in the build folder.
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
#include "views/view_fixtures.hpp"

namespace {

// The two hooks share the phase: inspect commits the document and copies out the audio state and
// status text, and after_frame finds and clicks Play, waits for the result, takes the picture and
// closes the window. The checks come after the window has ended.
TEST(AuditionWindow, PlayInTheWindowSoundsAndSaysPlaying) {
  if (std::system("command -v Xvfb >/dev/null") != 0 || std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb or xdotool";
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PulseAudio test server not running";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;
  // The system's default output is the test server's null sink.
  const std::filesystem::path audio_home = home.home.path / "audio-home";
  std::filesystem::create_directories(audio_home);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // anything reads it. ALSA looks for it under HOME, hence the change of HOME before the window
  // runs.
  std::ofstream(audio_home / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  setenv("HOME", audio_home.c_str(), 1);

  enum class Phase { Setup, FindPlay, Pressed, Playing, Done } phase = Phase::Setup;
  std::vector<std::thread> clicks;
  wintest::StillItem still;
  bool playing = false;
  std::optional<std::string> audio_error;
  std::string status;
  std::size_t lit = 0;
  bool saved = false;
  app::shell::RunHooks hooks;
  hooks.inspect = [&](app::App& state) {
    if (phase == Phase::Setup) {
      state.model.commit(viewtest::SmallProject().document);
      phase = Phase::FindPlay;
    }
    const app::AudioStatus audio = state.audio->status();
    playing = audio.playing;
    // The message is kept once seen, even if a later status no longer carries it.
    if (audio.message) audio_error = audio.message;
    status = state.status_text();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    // Controls are looked up through the access reports, so recording starts with the first frame,
    // before the search for Play begins.
    if (frames == 1) kit::set_access_recording(true, host.context());
    // Keeps frames coming while nothing on screen changes; otherwise the phases and the time limit
    // might not be checked.
    kit::request_repaint(host.context());
    if (std::chrono::steady_clock::now() > give_up || audio_error) host.close();
    if (phase == Phase::FindPlay && frames > 3) {
      if (auto play = still.find(host, kit::Role::Button, "Play")) {
        // std::system blocks until xdotool ends, so it runs on its own thread and the frame loop
        // stays free to receive the click.
        clicks.emplace_back([command = wintest::on_window("mousemove --window %1 " + wintest::centre(*play) +
                                                          " click 1")] { (void)std::system(command.c_str()); });
        phase = Phase::Pressed;
      }
    } else if (phase == Phase::Pressed && playing && status == "Playing") {
      phase = Phase::Playing;
    } else if (phase == Phase::Playing) {
      // The frame after the status changed shows it.
      int w = 0, h = 0;
      const auto pixels = app::shell::read_window_pixels(w, h);
      // Four bytes make one pixel, which counts as lit if red, green or blue exceeds 150. More
      // than 1000 of them are required below, so a dark, empty picture does not pass.
      for (std::size_t i = 0; i < pixels.size(); i += 4)
        if (pixels[i] > 150 || pixels[i + 1] > 150 || pixels[i + 2] > 150) ++lit;
      saved = wintest::save_png(std::string(TAVRINO_BINARY_DIR "/tavrino/audition-playing.png"), pixels, w, h);
      phase = Phase::Done;
      host.close();
    }
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable ends the program.
  for (auto& t : clicks) t.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_FALSE(audio_error) << *audio_error;
  EXPECT_EQ(phase, Phase::Done) << "status: " << status;
  EXPECT_TRUE(saved);
  EXPECT_GT(lit, 1000u);
}

} // namespace
