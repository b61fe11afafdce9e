// The quiet window in the real program: a list opened by a click is drawn
// without further input, the idle program uses next to no processor time, and
// shortcuts pressed as soon as the window shows, or while a text field is
// edited, reach it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/frame_loop/app.hpp"
#include "app/platform/host.hpp"
#include "app/shell/window.hpp"
#include "file_fakes.hpp"
#include "kit/layer.hpp"
#include "support/window_shots.hpp"
#include "support/x_screen.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool tools_present() {
  return std::system("command -v Xvfb >/dev/null") == 0 && std::system("command -v xdotool >/dev/null") == 0;
}

void xdotool(unsigned long window, const std::string& actions) {
  (void)std::system(wintest::on_window(window, actions).c_str());
}

// Keys pressed through the X server's test extension, as a keyboard presses
// them (xdotool's chord: each key down in turn, then up in reverse, 12 ms
// apart), to the window under the pointer.
void press(const std::string& keys) { (void)std::system(("xdotool key " + keys + " >/dev/null 2>&1").c_str()); }

// A box in window coordinates: where to click, and the part of the window
// the click itself may change (the box is drawn pressed).
struct Target {
  ImVec2 centre;
  ImVec2 min, max;
};

// Pixels that differ between two pictures outside a box.
std::size_t changed_outside(const wintest::Picture& a, const wintest::Picture& b, const Target& box) {
  if (a.width != b.width || a.height != b.height) return static_cast<std::size_t>(a.width) * a.height;
  std::size_t changed = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      if (x >= box.min.x && x <= box.max.x && y >= box.min.y && y <= box.max.y) continue;
      const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
      for (int c = 0; c < 3; ++c)
        if (std::abs(int{a.rgb[i + c]} - int{b.rgb[i + c]}) > 24) {
          ++changed;
          break;
        }
    }
  return changed;
}

// What the window's loop and the test's driving thread share.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> wake;
  wintest::ShownWindow shown;    // when the window first showed, and its X window
  std::uint64_t idle = 0;        // times the loop has gone idle
  ImVec2 mouse{-1.0f, -1.0f};    // the pointer in the last frame
  ImVec2 size{};                 // the window's
  std::optional<Target> scope;   // the playback scope box, once drawn
  std::optional<Target> output;  // the settings' output device box, once drawn
  std::optional<Target> chord;   // the chord field
  bool list_open = false;        // a combo box's list, in the last frame
  bool typing = false;           // a text field is being edited, in the last frame
  bool export_open = false;      // the export dialog, in the last frame
  bool loaded = false;           // the preferences, in the last frame
  bool open_settings = false, close = false, ended = false;

  // Waits until the loop has gone idle since now with `ready` holding,
  // waking it first so that an idle loop draws once more; the bound, two
  // minutes or the test's deadline, is for a hang. Where the caller does not
  // report the outcome itself, `missing` says what did not come.
  template <class Ready> bool settled(Ready ready, std::string_view missing = {}) {
    std::unique_lock lock(mutex);
    const std::uint64_t from = idle;
    if (wake) wake();
    const bool came = changed.wait_until(lock, wintest::wait_end(std::chrono::minutes(2)),
                                         [&] { return ended || (idle > from && ready()); });
    if (!came && !missing.empty()) ADD_FAILURE() << missing << " by the test's deadline";
    return came && !ended;
  }

  ImVec2 copy_size() {
    std::lock_guard lock(mutex);
    return size;
  }

  // A box as the last frame drew it (one that was drawn, after `settled`).
  Target copy(std::optional<Target> Shared::*box) {
    std::lock_guard lock(mutex);
    return (this->*box).value_or(Target{});
  }
};

// Runs the program's window while `drive` acts on it from a thread of its
// own, `inspect` reading the state after each layout pass; the window closes
// once `drive` returns.
std::expected<void, std::string> run_driven(Shared& shared, const std::function<void(app::App&)>& inspect,
                                            const std::function<void()>& drive) {
  std::thread driver([&] {
    drive();
    std::lock_guard lock(shared.mutex);
    shared.close = true;
    if (shared.wake) shared.wake();
  });
  app::shell::RunHooks hooks;
  hooks.inspect = [&](app::App& state) {
    std::lock_guard lock(shared.mutex);
    shared.export_open = state.view.export_dialog.open;
    shared.loaded = state.preferences.loaded;
    inspect(state);
  };
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    std::lock_guard lock(shared.mutex);
    if (frames == 1) {
      kit::set_access_recording(true, host.context());
      shared.wake = host.repaint_hook();
    }
    const ImGuiIO& io = ImGui::GetIO();
    shared.mouse = io.MousePos;
    shared.size = io.DisplaySize;
    shared.typing = io.WantTextInput;
    shared.list_open = false;
    for (const ImGuiPopupData& popup : GImGui->OpenPopupStack)
      if (popup.Window != nullptr && std::strncmp(popup.Window->Name, "##Combo_", 8) == 0) shared.list_open = true;
    if (shared.close) host.close();
  };
  hooks.before_wait = [&](std::uint64_t) {
    std::lock_guard lock(shared.mutex);
    ++shared.idle;
    shared.changed.notify_all();
  };
  shared.shown.install(hooks);
  auto ran = app::shell::run_window(std::nullopt, hooks);
  shared.shown.ended();
  {
    std::lock_guard lock(shared.mutex);
    shared.ended = true;
    shared.wake = nullptr;
    shared.changed.notify_all();
  }
  driver.join();
  return ran;
}

// Moves the pointer to a point of the window and waits until the window has
// seen it there and gone idle. xdotool moves the pointer by warping it, which
// the toolkit reads only once the device itself acts: the last pixel is a
// moving step.
bool point_at(Shared& shared, unsigned long window, int x, int y) {
  xdotool(window, "mousemove --window %1 " + std::to_string(x - 1) + " " + std::to_string(y) + " mousemove_relative 1 0");
  const std::string missing = "the window did not see the pointer at " + std::to_string(x) + ", " + std::to_string(y);
  return shared.settled(
      [&] { return static_cast<int>(shared.mouse.x) == x && static_cast<int>(shared.mouse.y) == y; }, missing);
}

// The time from a click on the box (the window idle) until the window's
// picture changes outside the box; nullopt when it has not within a second.
// With `seen` the window has seen the pointer on the box before the click;
// without, it learns where the pointer is from the click itself, as with a
// tap on a touch screen: the pointer rests on an empty strip at the window's
// foot and is then warped onto the box.
std::optional<double> click_and_watch(Shared& shared, unsigned long window, const Target& box, bool seen) {
  const int x = static_cast<int>(box.centre.x), y = static_cast<int>(box.centre.y);
  if (seen) {
    if (!point_at(shared, window, x, y)) return std::nullopt;
  } else {
    const ImVec2 size = shared.copy_size();
    if (!point_at(shared, window, static_cast<int>(size.x / 2), static_cast<int>(size.y) - 4)) return std::nullopt;
    xdotool(window, "mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y));
    if (!shared.settled([] { return true; }, "the window did not go idle after the pointer was warped"))
      return std::nullopt;
  }
  const wintest::Picture before = wintest::grab(window);
  (void)std::system("xdotool click 1");
  const auto clicked = Clock::now();
  while (Clock::now() - clicked < std::chrono::seconds(1)) {
    if (changed_outside(before, wintest::grab(window), box) > 300)
      return std::chrono::duration<double>(Clock::now() - clicked).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The playback scope box and the settings' output device box, each clicked
// once with nothing else after it: the list is on the screen within a second.
TEST(QuietSoloWindow, AClickedListIsDrawnWithoutFurtherInput) {
  if (!tools_present()) GTEST_SKIP() << "no Xvfb or xdotool";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;
  Shared shared;
  struct Case {
    const char* box;
    std::optional<Target> Shared::*where;
    bool seen;
    std::optional<double> shown{};
  } cases[] = {
      {"playback scope", &Shared::scope, true},
      {"playback scope", &Shared::scope, false},
      {"output device", &Shared::output, true},
      {"output device", &Shared::output, false},
  };
  const auto drive = [&] {
    const auto shown = shared.shown.wait();
    if (!shown) return;
    for (Case& c : cases) {
      if (c.where == &Shared::output) {
        std::lock_guard lock(shared.mutex);
        shared.open_settings = true;
      }
      if (!shared.settled([&] { return (shared.*c.where).has_value() && !shared.list_open; },
                          std::string("the ") + c.box + " box was not drawn with no list open"))
        return;
      c.shown = click_and_watch(shared, shown->window, shared.copy(c.where), c.seen);
      press("Escape");
    }
  };
  const auto inspect = [&](app::App& state) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    const float frame = ctx->FontSize + ctx->Style.FramePadding.y * 2.0f;
    shared.scope.reset();
    shared.output.reset();
    if (!state.preferences.loaded) return;
    // The scope box, 150 wide, stands just before the Play button.
    for (const kit::AccessReport& r : kit::access_reports(ctx))
      if (r.role == kit::Role::Button && (r.label == "Play" || r.label == "Stop")) {
        const float right = r.min.x - ctx->Style.ItemSpacing.x;
        shared.scope = Target{{right - 75.0f, r.min.y + frame * 0.5f}, {right - 156.0f, r.min.y - 6.0f},
                              {right + 6.0f, r.min.y + frame + 6.0f}};
      }
    if (shared.open_settings) state.view.settings_open = true;
    // The output device box, 280 wide, heads the settings' fourth grid.
    const auto tables = wintest::dialog_tables(ctx);
    if (state.view.settings_open && tables.size() >= 4) {
      const ImVec2 at = wintest::first_control(ctx, tables[3]);
      const float left = tables[3]->Columns[1].WorkMinX;
      shared.output = Target{at, {left - 6.0f, at.y - frame * 0.5f - 6.0f}, {left + 286.0f, at.y + frame * 0.5f + 6.0f}};
    }
  };
  const auto ran = run_driven(shared, inspect, drive);
  ASSERT_TRUE(ran) << ran.error();
  for (const Case& c : cases)
    EXPECT_TRUE(c.shown) << "the " << c.box << " list was not drawn within a second of the click"
                         << (c.seen ? "" : " that brought the pointer");
}

// Ctrl+E pressed 0.3 s after the window first showed, while the program may
// still be starting (a press before the preferences have loaded is held until
// they have), opens the export dialog; so does Ctrl+E while the chord field
// is being edited. A busy machine can start xdotool late: the press is then
// later than 0.3 s, and the test says how late, and whether the preferences
// were still loading.
TEST(ShortcutsWindow, ShortcutsActJustAfterTheWindowShowsAndInATextField) {
  if (!tools_present()) GTEST_SKIP() << "no Xvfb or xdotool";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;
  Shared shared;
  bool early = false, in_field = false, field_focused = false, showed = false, loading = false;
  double pressed_after = 0.0;
  const auto drive = [&] {
    const auto shown = shared.shown.wait();
    if (!shown) return;
    showed = true;
    xdotool(shown->window, "mousemove --window %1 700 40");
    // The scenario's own delay, not a wait for a condition.
    std::this_thread::sleep_until(shown->at + std::chrono::milliseconds(300));
    {
      std::lock_guard lock(shared.mutex);
      loading = !shared.loaded;
    }
    const auto pressing = Clock::now();
    press("ctrl+e");
    pressed_after = std::chrono::duration<double>(pressing - shown->at).count();
    early = shared.settled([&] { return shared.export_open; });
    press("Escape");
    if (!shared.settled([&] { return !shared.export_open && shared.chord.has_value(); },
                        "the export dialog did not close to the chord field"))
      return;
    const Target chord = shared.copy(&Shared::chord);
    if (!point_at(shared, shown->window, static_cast<int>(chord.centre.x), static_cast<int>(chord.centre.y))) return;
    (void)std::system("xdotool click 1");
    field_focused = shared.settled([&] { return shared.typing; });
    if (!field_focused) return;
    press("ctrl+e");
    in_field = shared.settled([&] { return shared.export_open; });
  };
  const auto inspect = [&](app::App&) {
    shared.chord.reset();
    for (const kit::AccessReport& r : kit::access_reports(ImGui::GetCurrentContext()))
      if (r.role == kit::Role::TextEditor && r.label == "Chord") shared.chord = Target{(r.min + r.max) * 0.5f, r.min, r.max};
  };
  const auto ran = run_driven(shared, inspect, drive);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(showed) << "the window's first frame was never presented";
  std::printf("Ctrl+E went %.3f s after the window showed, %s\n", pressed_after,
              loading ? "while the preferences were loading" : "with the preferences loaded");
  EXPECT_TRUE(early) << "Ctrl+E " << pressed_after << " s after the window showed did not open the export dialog";
  ASSERT_TRUE(field_focused) << "the chord field did not take the click";
  EXPECT_TRUE(in_field) << "Ctrl+E in the chord field did not open the export dialog";
}

// The processor time the process has used, its ended threads' too, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0.0;
  // After the name: state, then eleven fields before utime and stime.
  std::istringstream fields(text.substr(name_end + 1));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() < 13) return 0.0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one core the process uses over the next `span`.
double share_of_core(pid_t pid, std::chrono::duration<double> span) {
  const double used = cpu_seconds(pid);
  const auto from = Clock::now();
  std::this_thread::sleep_for(span);
  return (cpu_seconds(pid) - used) / std::chrono::duration<double>(Clock::now() - from).count();
}

// Waits until a second passes with at most one clock tick of work; the bound
// is for a program that never goes quiet.
bool gone_quiet(pid_t pid, Clock::time_point until) {
  while (Clock::now() < until)
    if (share_of_core(pid, std::chrono::seconds(1)) <= 0.011) return true;
  return false;
}

// Waits until the process has, or no longer has, a thread; false at `until`.
bool thread_is(pid_t pid, std::string_view name, bool present, Clock::time_point until) {
  while (Clock::now() < until) {
    if (wintest::has_thread(pid, name) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The program left alone uses under 1 % of a core, measured over 10 s: once
// it has started, and once a chord it played has ended and its output has
// closed (with the PulseAudio test server).
TEST(QuietWindow, AnIdleProgramUsesUnderOnePercentOfACore) {
  if (!tools_present()) GTEST_SKIP() << "no Xvfb or xdotool";
  if (!wintest::on_private_display()) return;
  app::test::TempDir home;
  std::ofstream(home.path / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  const pid_t pid = wintest::spawn_program(home.path, {});
  ASSERT_NE(pid, 0);
  // Every wait leaves the test the time of what follows it at most: two 10 s
  // measurements, the last second of a wait for quiet, and the program's end.
  const auto till = [](std::chrono::seconds limit) { return wintest::wait_end(limit, std::chrono::seconds(35)); };
  int status = 0;
  const auto window =
      wintest::wait_for_window(pid, till(std::chrono::minutes(2)), [&] { return !wintest::running(pid); });
  if (!window) {
    const bool ended = wintest::reaped(pid, Clock::now(), status);
    FAIL() << (ended ? "the program ended before its window was up"
                     : "the program's window was not up by the test's deadline");
  }
  EXPECT_TRUE(thread_is(pid, "tavrino-file-wo", true, till(std::chrono::minutes(2))))
      << "the file worker did not start";
  EXPECT_TRUE(gone_quiet(pid, till(std::chrono::minutes(2)))) << "the program did not go quiet after it started";
  const double after_start = share_of_core(pid, std::chrono::seconds(10));
  EXPECT_LT(after_start, 0.01) << "after start";
  if (std::getenv("PULSE_SERVER") != nullptr) {
    // Space plays the current chord: the output opens (the bound is for a hang).
    xdotool(*window, "mousemove --window %1 400 300");
    press("space");
    EXPECT_TRUE(thread_is(pid, "audio-core outp", true, till(std::chrono::minutes(2)))) << "Space did not play";
    EXPECT_TRUE(thread_is(pid, "audio-core outp", false, till(std::chrono::seconds(90)))) << "the output stayed open";
    EXPECT_TRUE(gone_quiet(pid, till(std::chrono::minutes(2)))) << "the program did not go quiet after playing";
    const double after_playing = share_of_core(pid, std::chrono::seconds(10));
    EXPECT_LT(after_playing, 0.01) << "after playback";
  }
  kill(pid, SIGTERM);
  ASSERT_TRUE(wintest::reaped(pid, wintest::wait_end(std::chrono::seconds(10)), status))
      << "the program was still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
