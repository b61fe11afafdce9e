#pragma once
// Helpers for the tests that draw in the real window on a display of their
// own and save what they drew as PNG files in the build folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <png.h>

#include "app/platform/host.hpp"
#include "app/shell/window.hpp"
#include "file_fakes.hpp"
#include "kit/layer.hpp"
#include "support/x_screen.hpp"
#include "test_support/deadline.hpp"
#include "test_support/threads.hpp"

namespace wintest {

using test_support::test_deadline;
using test_support::wait_end;

// Waits until process `pid` has ended, its status into `status`; false when
// it is still running at `until`, after which it is killed and reaped.
inline bool reaped(pid_t pid, std::chrono::steady_clock::time_point until, int& status) {
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return ended == pid;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// Starts `args` (the program looked up on PATH unless it has a slash) with
// exactly the environment `env`; its standard output and error go to `log`
// where one is named. Its pid, 0 when it could not be started.
inline pid_t spawn_with(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& log = {}) {
  std::vector<std::string> arg_text = args, env_text = env;
  std::vector<char*> argv, envp;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  }
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// This process's environment without the variables `drop` names (each "NAME=").
inline std::vector<std::string> environment_without(std::initializer_list<std::string_view> drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(drop.begin(), drop.end(), [&](std::string_view d) { return entry.starts_with(d); }))
      env.emplace_back(entry);
  }
  return env;
}

// An Xvfb server of the test's own, on a display it picks itself
// (-displayfd: it tries numbers until one is free and writes that number once
// it accepts clients, so two tests never share one and nothing waits a fixed
// time), reached only with a cookie of its own. It does not reset when its
// last client leaves, as a desktop's display does not: a test that closes
// its window and opens another connects to a server that is up.
class PrivateDisplay {
public:
  explicit PrivateDisplay(const std::filesystem::path& dir) : auth_(dir / "Xauthority") {
    if (!write_cookie()) {
      error_ = "no cookie could be written to " + auth_.string();
      return;
    }
    int ready[2];
    if (::pipe(ready) != 0) {
      error_ = "no pipe";
      return;
    }
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const std::string log = (dir / "xvfb.log").string();
    server_ = spawn_with({"Xvfb", "-displayfd", std::to_string(ready[1]), "-auth", auth_.string(), "-nolisten", "tcp",
                          "-noreset", "-screen", "0", "1600x1000x24"},
                         environment_without({}), log);
    ::close(ready[1]);
    if (server_ == 0) error_ = "Xvfb could not be started";
    else number_ = read_number(ready[0]);
    ::close(ready[0]);
    if (server_ != 0 && number_.empty()) {
      std::ifstream in(log);
      error_ = "Xvfb did not start: " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  ~PrivateDisplay() {
    if (server_ == 0) return;
    ::kill(server_, SIGTERM);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& error() const { return error_; }
  // DISPLAY and XAUTHORITY for its clients.
  std::string display() const { return ":" + number_; }
  const std::filesystem::path& auth() const { return auth_; }

private:
  // One entry for any host and display, so it serves whatever number the
  // server picks: MIT-MAGIC-COOKIE-1 with 16 random bytes.
  bool write_cookie() const {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string cookie(16, '\0');
    if (!random.read(cookie.data(), static_cast<std::streamsize>(cookie.size()))) return false;
    std::string entry = {'\xff', '\xff'}; // FamilyWild
    for (const std::string& field : {std::string(), std::string(), std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
      entry += static_cast<char>(field.size() >> 8);
      entry += static_cast<char>(field.size() & 0xff);
      entry += field;
    }
    std::ofstream out(auth_, std::ios::binary | std::ios::trunc);
    out << entry;
    out.close();
    return static_cast<bool>(out);
  }

  // The number Xvfb writes once it accepts clients; empty when it ends
  // first, or after two minutes (a hang, not a slow start) or at the test's
  // deadline.
  static std::string read_number(int fd) {
    std::string text;
    const auto deadline = wait_end(std::chrono::minutes(2));
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return {};
      char buffer[32];
      const ssize_t got = (p.revents & (POLLIN | POLLHUP)) != 0 ? ::read(fd, buffer, sizeof buffer) : -1;
      if (got == 0) return {};
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    text.resize(text.find('\n'));
    return text.find_first_not_of("0123456789") == std::string::npos ? text : std::string();
  }

  std::filesystem::path auth_;
  pid_t server_ = 0;
  std::string number_;
  std::string error_;
};

// Runs this test again on a display of its own; true in that copy.
inline bool on_private_display() {
  if (std::getenv("TAVRINO_PRIVATE_DISPLAY") != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  app::test::TempDir dir;
  PrivateDisplay display(dir.path);
  if (!display.error().empty()) {
    ADD_FAILURE() << "no display of its own: " << display.error();
    return false;
  }
  std::vector<std::string> env = environment_without({"DISPLAY=", "XAUTHORITY="});
  env.push_back("DISPLAY=" + display.display());
  env.push_back("XAUTHORITY=" + display.auth().string());
  env.push_back("TAVRINO_PRIVATE_DISPLAY=1");
  const auto copy_deadline = test_deadline() - std::chrono::seconds(20);
  env.push_back("TAVRINO_TEST_DEADLINE=" +
                std::to_string(std::chrono::nanoseconds(copy_deadline.time_since_epoch()).count()));
  const std::string log = (dir.path / "log").string();
  const pid_t copy = spawn_with({"/proc/self/exe", "--gtest_filter=" + filter}, env, log);
  const bool spawned = copy != 0;
  int status = 0;
  const bool ended = spawned && reaped(copy, test_deadline(), status);
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!spawned)
    ADD_FAILURE() << "the test could not be started on its own display (" << display.display() << ")";
  else if (!ended)
    ADD_FAILURE() << "on its own display (" << display.display()
                  << ") the test was still running at its deadline and was killed:\n" << output;
  else
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "on its own display (" << display.display() << "):\n" << output;
  return false;
}

// Config and data folders under a temporary home for the length of a test.
struct TempHome {
  app::test::TempDir home;
  TempHome() {
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
  }
  ~TempHome() {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
};

// Whether the process has a thread whose name begins with `prefix`; one
// that is ending (joined, or about to be) is not counted.
inline bool has_thread(pid_t pid, std::string_view prefix) { return test_support::live_threads_named(pid, prefix) > 0; }

// Whether the process is still running (not ended, nor a zombie left to
// reap).
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

#ifdef TAVRINO_EXECUTABLE
// Starts the built program with a home of its own, on this process's display
// and with its PulseAudio server where one is named; its pid, 0 on failure.
inline pid_t spawn_program(const std::filesystem::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> env_text = {"HOME=" + home.string()};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "PULSE_SERVER"})
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  std::vector<std::string> argv_text = {TAVRINO_EXECUTABLE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  return spawn_with(argv_text, env_text);
}
#endif

// Writes an RGBA picture as an opaque PNG.
inline bool save_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> opaque = rgba;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, opaque.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

struct Shot {
  int w, h;
  const char* name;
};

// An after-frame hook that sizes the window to each shot in turn, lets it
// settle for six frames, counts the bright pixels into `lit`, saves the frame
// under the shot's name in the build folder (its path into `saved`) and
// closes the window after the last.
inline std::function<void(app::Host&, std::uint64_t)> shot_series(std::span<const Shot> shots,
                                                                  std::vector<std::string>& saved,
                                                                  std::vector<std::size_t>& lit) {
  return [shots, &saved, &lit, shot = std::size_t{0}, shot_started = std::uint64_t{0}](
             app::Host& host, std::uint64_t frames) mutable {
    if (shot >= shots.size()) return;
    // The window draws only when asked; the series needs its frames.
    kit::request_repaint(host.context());
    if (shot_started == 0) {
      SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), shots[shot].w, shots[shot].h);
      shot_started = frames;
      return;
    }
    if (frames < shot_started + 6) return;
    int w = 0, h = 0;
    const auto pixels = app::shell::read_window_pixels(w, h);
    std::size_t bright = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4)
      if (pixels[i] > 150 || pixels[i + 1] > 150 || pixels[i + 2] > 150) ++bright;
    lit.push_back(bright);
    const std::string path = std::string(TAVRINO_BINARY_DIR "/tavrino/") + shots[shot].name;
    if (save_png(path, pixels, w, h)) saved.push_back(path);
    ++shot;
    shot_started = 0;
    if (shot == shots.size()) host.close();
  };
}

// An xdotool command on an X window: each "%1" in the actions names it.
// The pointer is moved onto it first where the actions say so, so that keys
// go to it without a window manager.
inline std::string on_window(unsigned long window, std::string actions) {
  const std::string id = std::to_string(window);
  for (std::size_t at = actions.find("%1"); at != std::string::npos; at = actions.find("%1", at + id.size()))
    actions.replace(at, 2, id);
  return "xdotool " + actions + " >/dev/null 2>&1";
}

// The same on the loop's own window: called on the loop's thread (in a hook),
// where the window is up.
inline std::string on_window(const std::string& actions) {
  return on_window(x_window(SDL_GL_GetCurrentWindow()), actions);
}

// The moment the loop's window first showed (its first frame presented) and
// its X window, for a thread that drives it; `install` adds the hook, `ended`
// is called once the loop has returned. A driving thread starts no process
// before then: one started while SDL starts can inherit the pipe that SDL's
// D-Bus set-up reads to its end, and if it waits for the window the two wait
// for each other.
class ShownWindow {
public:
  using Clock = std::chrono::steady_clock;
  struct Shown {
    unsigned long window;
    Clock::time_point at;
  };

  void install(app::shell::RunHooks& hooks) {
    hooks.presented = [this](std::uint64_t) {
      std::lock_guard lock(mutex_);
      if (shown_) return;
      shown_ = Shown{x_window(SDL_GL_GetCurrentWindow()), Clock::now()};
      changed_.notify_all();
    };
  }
  void ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // Until the first frame is on the screen; nullopt if the loop ended first,
  // or, with a failure said, at the test's deadline (a hang: the window
  // starts in seconds even on a busy machine).
  std::optional<Shown> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, test_deadline(), [&] { return shown_ || ended_; }))
      ADD_FAILURE() << "the window's first frame was not presented by the test's deadline";
    return shown_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Shown> shown_;
  bool ended_ = false;
};

// The centre of an item, as xdotool's window coordinates.
inline std::string centre(const kit::AccessReport& r) {
  return std::to_string(static_cast<int>((r.min.x + r.max.x) / 2)) + " " +
         std::to_string(static_cast<int>((r.min.y + r.max.y) / 2));
}

// The enabled item of a role and label, once it stands still between two
// frames (dialogs move in as they open); asks for the next frame meanwhile.
class StillItem {
public:
  std::optional<kit::AccessReport> find(app::Host& host, kit::Role role, std::string_view label) {
    std::optional<kit::AccessReport> seen;
    for (const auto& r : kit::access_reports(host.context()))
      if (r.role == role && r.label == label && r.enabled) seen = r;
    const bool still = seen && last_ && last_->min.x == seen->min.x && last_->min.y == seen->min.y &&
                       last_->max.x == seen->max.x && last_->max.y == seen->max.y;
    last_ = seen;
    kit::request_repaint(host.context());
    if (!still) return std::nullopt;
    last_.reset();
    return seen;
  }

private:
  std::optional<kit::AccessReport> last_;
};

// PNG by hand: a chunk's CRC-32 (ISO 3309), a big-endian 32-bit word, and a
// whole chunk (length, type, data, CRC).
inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc32(typed.data(), typed.size()));
}

// Whether a window belongs to one of the kit's dialogs.
inline bool in_dialog(const ImGuiWindow* w) {
  return w != nullptr && w->RootWindow != nullptr && std::strncmp(w->RootWindow->Name, "##quelm-dialog-", 15) == 0;
}

// The dialogs' grids drawn this frame, top to bottom.
inline std::vector<ImGuiTable*> dialog_tables(ImGuiContext* ctx) {
  std::vector<ImGuiTable*> out;
  for (int i = 0; i < ctx->Tables.GetMapSize(); ++i)
    if (ImGuiTable* t = ctx->Tables.TryGetMapData(i))
      if (t->LastFrameActive == ctx->FrameCount && in_dialog(t->OuterWindow)) out.push_back(t);
  std::sort(out.begin(), out.end(), [](ImGuiTable* a, ImGuiTable* b) { return a->OuterRect.Min.y < b->OuterRect.Min.y; });
  return out;
}

// The combo box in the first row of a grid's second column.
inline ImVec2 first_control(ImGuiContext* ctx, const ImGuiTable* t) {
  const float frame = ctx->FontSize + ctx->Style.FramePadding.y * 2.0f;
  return {t->Columns[1].WorkMinX + 60.0f, t->OuterRect.Min.y + t->CellPaddingY + frame * 0.5f};
}

} // namespace wintest
