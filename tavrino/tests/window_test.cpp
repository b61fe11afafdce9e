#include "app/shell/window.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <gtest/gtest.h>

#include "app/platform/host.hpp"
#include "engine/project_file/project_file.hpp"
#include "file_fakes.hpp"
#include "support/window_shots.hpp"
#include "views/view_fixtures.hpp"

extern char** environ;

namespace {

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// Window tests run on a display of their own, so that windows of other tests
// running at the same time (which may depend on keyboard focus) are left alone.
using wintest::on_private_display;

TEST(Window, Options) {
  const app::shell::WindowOptions o = app::shell::window_options();
  EXPECT_EQ(o.native.title, "Tavrino");
  EXPECT_FALSE(o.native.decorations);
  EXPECT_FALSE(o.native.transparent);
  EXPECT_EQ(o.native.app_id, "com.braviksoftware.tavrino");
  EXPECT_EQ(o.width, 1400);
  EXPECT_EQ(o.height, 900);
  EXPECT_EQ(o.native.min_width, 800.0f);
  EXPECT_EQ(o.native.min_height, 640.0f);
  EXPECT_EQ(o.settings_interval_seconds, 30.0);
  const auto clear = app::shell::clear_colour();
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(clear[static_cast<std::size_t>(i)], 12.0f * 180.0f / 255.0f / 255.0f);
  EXPECT_FLOAT_EQ(clear[3], 180.0f / 255.0f);
}

TEST(Window, RangesCoverTheInterfaceScripts) {
  const auto ranges = app::shell::text_glyph_ranges();
  const auto covered = [&](char32_t c) {
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2)
      if (c >= ranges[i] && c <= ranges[i + 1]) return true;
    return false;
  };
  for (char32_t c : {U'A', U'é', U'Ω', U'Ж', U'·', U'…', U'→', U'♭', U'×', U'–', U'°', U'•'})
    EXPECT_TRUE(covered(c)) << static_cast<std::uint32_t>(c);
  EXPECT_EQ(ranges.back(), 0);
}

// Once nothing changes the loop waits instead of drawing; a repaint from
// another thread wakes the blocked wait and the frame then shows the clear
// colour and the probe's text, saved as a screenshot.
TEST(Window, TheLoopWaitsWhenIdleAndARepaintWakesIt) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!on_private_display()) return;
  ASSERT_TRUE(have_display());
  app::test::TempDir home;
  setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);

  std::mutex mutex;
  std::thread pusher;
  std::function<void()> repaint;
  bool saved = false;
  std::uint64_t first_wait = 0;
  std::uint64_t woken_at = 0;
  std::uint64_t closed_at = 0;

  app::shell::RunHooks hooks;
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    if (frames == 1) {
      // Both text faces carry the CJK fallback with the catalogue's glyphs.
      ImFontAtlas* atlas = ImGui::GetIO().Fonts;
      ASSERT_EQ(atlas->Fonts.Size, 2);
      for (ImFont* font : atlas->Fonts) {
        EXPECT_NE(font->FindGlyphNoFallback(U'A'), nullptr);
        EXPECT_NE(font->FindGlyphNoFallback(0x5C31), nullptr); // 就, from "就绪"
      }
      std::lock_guard lock(mutex);
      repaint = host.repaint_hook();
    }
    std::lock_guard lock(mutex);
    if (woken_at == 0 && frames >= 600) host.close();  // it never waited: give up
    if (woken_at == 0 || closed_at != 0 || frames <= woken_at) return;
    closed_at = frames;
    host.close();
    int w = 0, h = 0;
    const auto pixels = app::shell::read_window_pixels(w, h);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w) * h * 4);
    // The probe's Latin and Chinese text is drawn in light pixels.
    std::size_t light = 0;
    for (int y = 0; y < std::min(h, 200); ++y)
      for (int x = 0; x < std::min(w, 600); ++x)
        if (pixels[(static_cast<std::size_t>(y) * w + x) * 4] > 200) ++light;
    EXPECT_GT(light, 100u);
    FILE* f = std::fopen(TAVRINO_BINARY_DIR "/tavrino/window.ppm", "wb");
    if (f != nullptr) {
      std::fprintf(f, "P6\n%d %d\n255\n", w, h);
      for (std::size_t i = 0; i < pixels.size(); i += 4) std::fwrite(&pixels[i], 1, 3, f);
      saved = std::fclose(f) == 0;
    }
  };
  hooks.draw = [] {
    ImGui::SetNextWindowPos(ImVec2(20, 60));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("Tavrino · Ready — Ωмега → 就绪 · 建议指法");
    ImGui::End();
  };
  // Called only when the loop is about to block with no frame due.
  hooks.before_wait = [&](std::uint64_t frames) {
    std::lock_guard lock(mutex);
    if (first_wait == 0) first_wait = frames;
    if (woken_at != 0 || !repaint) return;
    woken_at = frames;
    pusher = std::thread([hook = repaint] { hook(); });
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  if (pusher.joinable()) pusher.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(saved);
  EXPECT_NE(first_wait, 0u) << "the loop never waited";
  EXPECT_LT(first_wait, 60u) << "an idle window keeps drawing";
  EXPECT_GT(closed_at, woken_at);
  EXPECT_TRUE(std::filesystem::exists(home.path / "config" / "tavrino" / "ui-memory.ini"));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

using wintest::has_thread;

// The program opens its window (with no arguments and with a project that
// does not exist), runs until SIGTERM and exits 0.
TEST(Window, ProgramRunsUntilTerminated) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!on_private_display()) return;
  ASSERT_TRUE(have_display());
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"missing.tavrino"}}) {
    app::test::TempDir home;
    const pid_t pid = wintest::spawn_program(home.path, args);
    ASSERT_NE(pid, 0);

    // Ready once its window is mapped and the application state has started
    // its file worker (the bounds are for a hang, and leave the test the time
    // to end the program).
    const auto till = [] { return wintest::wait_end(std::chrono::minutes(2), std::chrono::seconds(15)); };
    EXPECT_TRUE(wintest::wait_for_window(pid, till(), [&] { return !wintest::running(pid); }))
        << "no window of the program by the test's deadline";
    bool ready = false;
    int status = 0;
    bool exited = false;
    const auto deadline = till();
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      ready = has_thread(pid, "tavrino-file-wo");
      if (!ready) std::this_thread::yield();
    }
    EXPECT_FALSE(exited) << "the program ended before its window was up";
    EXPECT_TRUE(ready) << "the program's file worker did not start by the test's deadline";
    if (!exited) {
      kill(pid, SIGTERM);
      ASSERT_TRUE(wintest::reaped(pid, wintest::wait_end(std::chrono::seconds(10)), status))
          << "the program was still running 10 s after SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::exists(home.path / ".config" / "tavrino" / "ui-memory.ini"));
  }
}

// The program playing a project through the PulseAudio null sink (Space
// plays) ends within 10 s of SIGTERM with exit code 0, every worker joined.
TEST(Window, ProgramPlayingEndsOnTerminate) {
  if (std::system("command -v Xvfb >/dev/null") != 0 || std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb or xdotool";
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PulseAudio test server not running";
  if (!on_private_display()) return;
  ASSERT_TRUE(have_display());
  app::test::TempDir home;
  std::ofstream(home.path / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  const std::filesystem::path project = home.path / "song.tavrino";
  ASSERT_TRUE(engine::project_file::save(project, viewtest::SmallProject().document));
  const pid_t pid = wintest::spawn_program(home.path, {project.string()});
  ASSERT_NE(pid, 0);

  // Once the window is up and the state has started its workers: Space, with
  // the pointer on the window, once (pressed while the project is still being
  // read, it is held until the project has opened); then the output worker
  // runs (the bound is for a hang).
  bool ready = false;
  bool playing = false;
  bool exited = false;
  int status = 0;
  // The waits leave the test its 10 s for the program's end.
  const auto deadline = wintest::wait_end(std::chrono::minutes(2), std::chrono::seconds(15));
  const auto window = wintest::wait_for_window(pid, deadline, [&] { return !wintest::running(pid); });
  EXPECT_TRUE(window) << "no window by the test's deadline";
  bool pressed = false;
  while (!playing && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    ready = ready || has_thread(pid, "tavrino-file-wo");
    if (window && ready && !pressed) {
      (void)std::system(wintest::on_window(*window, "mousemove --window %1 400 300 key space").c_str());
      pressed = true;
    }
    playing = pressed && has_thread(pid, "audio-core outp");
    if (!playing) std::this_thread::yield();
  }
  ASSERT_FALSE(exited) << "the program ended before it played";
  EXPECT_TRUE(playing) << "the output worker did not start by the test's deadline";
  kill(pid, SIGTERM);
  const auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < stop_deadline) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::yield();
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "still running 10 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

namespace {

// The desktop's dialog, up on the worker thread, is closed by the shutdown
// from the UI thread, so the join does not wait for a user.
TEST(Window, DesktopDialogIsDismissedByShutdown) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!on_private_display()) return;
  for (bool before_dialog : {false, true}) {
    app::test::Gate taken;
    app::FileWorkerHooks hooks;
    hooks.on_job = [&](const app::FileRequest&) { taken.open(); };
    auto worker = app::FileWorker::spawn(app::desktop_file_dialogs(), hooks);
    ASSERT_TRUE(worker);
    ASSERT_TRUE((*worker)->submit(app::FileRequest{app::FileRequest::Open{"Tavrino project", std::nullopt}, 0}));
    taken.wait();
    if (!before_dialog) {
      // Waits until the dialog's window, this process's, is mapped on the
      // display (the bound is for a hang).
      EXPECT_TRUE(wintest::wait_for_window(::getpid(), wintest::wait_end(std::chrono::minutes(2))))
          << "the desktop's dialog was not mapped by the test's deadline";
    }
    const auto started = std::chrono::steady_clock::now();
    (*worker)->shutdown();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
  }
}

} // namespace

#include "app/frame_loop/app.hpp"
#include "app_fakes.hpp"
#include "kit/layer.hpp"

namespace {

// The crashing half: run (in its own process) only when TAVRINO_CRASH_CHILD
// names the file to create once recovery has written the edit. Then it waits
// to be killed.
TEST(Window, CrashChildEditsUntilRecoveryWrote) {
  const char* ready = std::getenv("TAVRINO_CRASH_CHILD");
  if (ready == nullptr) GTEST_SKIP() << "runs as the child of CrashedWorkIsRestored";
  // The real services, but no desktop file dialogs: the edit needs none.
  struct Services : app::ServiceFactory {
    std::expected<std::unique_ptr<app::FileWorker>, std::string> spawn_file_worker() override {
      return app::FileWorker::spawn(std::make_unique<app::test::ScriptedDialogs>());
    }
  } services;
  app::test::HarnessHost host;
  auto state = app::App::create(host, services, std::nullopt);
  ASSERT_TRUE(state->recovery);
  bool edited = false;
  state->extra_views = [&](app::FrameSnapshot&, std::vector<app::Intent>& intents) {
    if (state->preferences.loaded && !edited) intents.emplace_back(app::intent::SetTempo{150});
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    host.harness.frame([&] { state->update(host); });
    edited = state->model.document().bpm == 150;
    const auto written = state->recovery->service()->status().written_through;
    if (edited && written && *written >= state->recovery->revision()) break;
    // The next frame when a worker asks for one, as in the window's loop.
    (void)host.wait_repaints_for(host.repaints() + 1, std::chrono::milliseconds(100));
  }
  std::ofstream(ready) << "written\n";
  for (;;) pause();
}

// The edit of a killed program comes back through the recovery dialog,
// untitled and unsaved; closing asks about it, and Discard closes the window
// with every worker joined.
TEST(Window, CrashedWorkIsRestored) {
  if (std::system("command -v Xvfb >/dev/null") != 0 || std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "no Xvfb or xdotool";
  if (!on_private_display()) return;
  ASSERT_TRUE(have_display());
  app::test::TempDir home;
  setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);

  const std::string ready = (home.path / "child-ready").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("TAVRINO_CRASH_CHILD=" + ready);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=Window.CrashChildEditsUntilRecoveryWrote";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  // The child's wait and the window's steps share what is left of the
  // test's time.
  const auto deadline = wintest::wait_end(std::chrono::minutes(2));
  int status = 0;
  bool child_ended = false;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) {
      child_ended = true;
      break;
    }
    std::this_thread::yield();
  }
  if (!child_ended && !std::filesystem::exists(ready)) wintest::reaped(child, std::chrono::steady_clock::now(), status);
  ASSERT_FALSE(child_ended) << "the child ended before recovery wrote its edit";
  ASSERT_TRUE(std::filesystem::exists(ready)) << "recovery had not written the child's edit by the test's deadline";
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, &status, 0), child);

  enum class Phase { Offer, Restoring, Restored, Prompted, Done } phase = Phase::Offer;
  std::vector<std::thread> clicks;
  bool screenshot_lit = false;
  bool untitled = false;
  bool dirty = false;
  auto click_at = [&](const kit::AccessReport& r) {
    clicks.emplace_back([command = wintest::on_window("mousemove --window %1 " + wintest::centre(r) + " click 1")] {
      (void)std::system(command.c_str());
    });
  };
  // The enabled button, once it stands still (dialogs move in as they open).
  wintest::StillItem still;
  auto find = [&](app::Host& host, std::string_view label) { return still.find(host, kit::Role::Button, label); };
  app::shell::RunHooks hooks;
  hooks.inspect = [&](app::App& state) {
    if (phase == Phase::Restoring && state.model.document().bpm == 150) {
      untitled = !state.project_path;
      dirty = state.model.is_dirty();
      phase = Phase::Restored;
    }
  };
  const auto give_up = wintest::wait_end(std::chrono::minutes(2));
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
      if (frames == 1) kit::set_access_recording(true, host.context());
    if (std::chrono::steady_clock::now() > give_up) host.close();
    if (phase == Phase::Offer) {
      if (auto restore = find(host, "Restore")) {
        int w = 0, h = 0;
        const auto pixels = app::shell::read_window_pixels(w, h);
        std::size_t lit = 0;
        for (std::size_t i = 0; i < pixels.size(); i += 4)
          if (pixels[i] > 60) ++lit;
        screenshot_lit = lit > 1000;
        if (FILE* f = std::fopen(TAVRINO_BINARY_DIR "/tavrino/recovery-dialog.ppm", "wb")) {
          std::fprintf(f, "P6\n%d %d\n255\n", w, h);
          for (std::size_t i = 0; i < pixels.size(); i += 4) std::fwrite(&pixels[i], 1, 3, f);
          std::fclose(f);
        }
        click_at(*restore);
        phase = Phase::Restoring;
      }
    } else if (phase == Phase::Restored) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
      phase = Phase::Prompted;
    } else if (phase == Phase::Prompted) {
      if (auto discard = find(host, "Discard")) {
        click_at(*discard);
        phase = Phase::Done;
      }
    }
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  for (auto& t : clicks) t.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(screenshot_lit);
  EXPECT_EQ(phase, Phase::Done) << "the recovery dialogs were not through by the test's deadline";
  EXPECT_TRUE(untitled);
  EXPECT_TRUE(dirty);
  EXPECT_FALSE(has_thread(::getpid(), "tavrino-"));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

} // namespace
