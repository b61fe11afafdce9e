#pragma once
// Helpers for the tests that draw in the real window on a display of their
// own and save what they drew as PNG files in the build folder.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

namespace wintest {

// Runs this test again on an Xvfb display of its own; true in that copy.
inline bool on_private_display() {
  if (std::getenv("TAVRINO_PRIVATE_DISPLAY") != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  app::test::TempDir dir;
  const std::string log = (dir.path / "log").string();
  // Tests run in parallel, and two `xvfb-run -a` started together can pick
  // the same free display: each process starts its search at a display of
  // its own.
  const std::string first_display = std::to_string(1000 + ::getpid() % 20000);
  const std::string command = "xvfb-run -a -n " + first_display +
                              " -s '-screen 0 1600x1000x24' env TAVRINO_PRIVATE_DISPLAY=1 /proc/" +
                              std::to_string(::getpid()) + "/exe --gtest_filter=" + filter + " >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "on its own display:\n" << output;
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

// Whether the process has a thread whose name begins with `prefix`.
inline bool has_thread(pid_t pid, std::string_view prefix) {
  bool found = false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* tasks = ::opendir(dir.c_str())) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream comm(dir + "/" + task->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind(prefix, 0) == 0) found = true;
    }
    ::closedir(tasks);
  }
  return found;
}

#ifdef TAVRINO_EXECUTABLE
// Starts the built program with a home of its own, on this process's display
// and with its PulseAudio server where one is named; its pid, 0 on failure.
inline pid_t spawn_program(const std::filesystem::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> env_text = {"HOME=" + home.string()};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "PULSE_SERVER"})
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {TAVRINO_EXECUTABLE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, TAVRINO_EXECUTABLE, nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : 0;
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

// An xdotool command run on the program's window, found by its class; the
// pointer is moved onto it first where the actions say so, so that keys go
// to it without a window manager.
inline std::string on_window(const std::string& actions) {
  return "timeout 20 xdotool search --sync --onlyvisible --class com.braviksoftware.tavrino " + actions +
         " >/dev/null 2>&1";
}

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
