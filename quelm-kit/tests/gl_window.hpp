#pragma once
// A real SDL2 window with an OpenGL 3 context and a Dear ImGui context on the
// SDL2 and OpenGL 3 back ends, for the tests that render and read back frames.
// Tests add their fonts after `open` (the back end builds the font texture on
// the first frame).
#include <SDL.h>

#include <cstddef>
#include <string>
#include <vector>

#include <imgui.h>

namespace kit::test {

class GlWindow {
public:
  GlWindow() = default;
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;
  ~GlWindow();

  // Empty once the window, its context and the toolkit are ready; otherwise why
  // not (no display, no video, no OpenGL), for the test to skip with.
  std::string open(const char* title, int width, int height, Uint32 extra_flags = 0,
                   int x = SDL_WINDOWPOS_CENTERED, int y = SDL_WINDOWPOS_CENTERED);

  SDL_Window* window() const noexcept { return window_; }
  SDL_GLContext gl() const noexcept { return gl_; }
  ImGuiContext* context() const noexcept { return ctx_; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

  // Hands pending SDL events to the toolkit and starts the back ends' frame
  // (the caller then calls ImGui::NewFrame).
  void begin_frame();
  // Clears to `colour` and draws the toolkit's current draw data.
  void clear(ImVec4 colour);
  void draw();
  // The back buffer, top row first, as RGBA bytes.
  std::vector<unsigned char> read_pixels();
  void swap();

  // Writes `image` (top row first) as <build>/quelm-kit/<name>; returns how many
  // distinct colours it holds, so a caller can tell a blank frame.
  std::size_t save_png(const std::vector<unsigned char>& image, const std::string& name) const;

private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
  bool sdl_ = false;
  bool backends_ = false;
  int width_ = 0;
  int height_ = 0;
};

} // namespace kit::test
