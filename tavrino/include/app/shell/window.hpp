#pragma once
// The program's one window: SDL2 with OpenGL 3 and Dear ImGui through the
// kit, and the run loop that drives the application state.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/window/native.hpp"

namespace app {
class Host;
struct App;
}

namespace app::shell {

struct WindowOptions {
  kit::window::NativeOptions native;
  int width = 1400;
  int height = 900;
  double settings_interval_seconds = 30.0;
};

// "Tavrino", undecorated and opaque, class "com.braviksoftware.tavrino",
// 1400 x 900 with a minimum of 800 x 640.
WindowOptions window_options();

// The clear colour's four normalized components: (12, 12, 12) at alpha 180,
// premultiplied.
std::array<float, 4> clear_colour();

// The glyph ranges of the text faces (pairs, zero-terminated): Latin, Greek,
// Cyrillic and the punctuation and symbols the interface writes.
std::span<const std::uint16_t> text_glyph_ranges();

// Where the toolkit's settings live: "ui-memory.ini" beside the preferences
// file; none without a configuration folder.
std::optional<std::filesystem::path> ui_memory_path();

// Test seams of the run loop.
struct RunHooks {
  // After every frame is drawn, just before it is presented, on the UI
  // thread, with the frame count (from 1).
  std::function<void(Host& host, std::uint64_t frames)> after_frame;
  // Once a frame's picture has been handed to the screen, with its count.
  std::function<void(std::uint64_t frames)> presented;
  // Inside every layout pass, after the application's update.
  std::function<void()> draw;
  // After every layout pass, with the application state.
  std::function<void(App& app)> inspect;
  // Before the loop blocks idle (no frame due within 0.1 s), with the frame count so far.
  std::function<void(std::uint64_t frames)> before_wait;
};

// Why no window can be opened with these environment values (nullptr:
// unset): no X or Wayland display is named and no video driver is forced.
std::optional<std::string> missing_display(const char* display, const char* wayland_display,
                                           const char* video_driver);

// Opens the window and runs until it closes; the toolkit's text on failure.
std::expected<void, std::string> run_window(const std::optional<std::string>& project, const RunHooks& hooks = {});

// The window's pixels as RGBA rows from the top; empty outside run_window.
std::vector<std::uint8_t> read_window_pixels(int& width, int& height);

} // namespace app::shell
