/*
 * Opens an SDL2 window with an OpenGL and a Dear ImGui context, draws frames into it and reads
 * them back as images. `open` comes first. For each frame the caller runs begin_frame, builds and
 * renders its interface with ImGui, then calls clear and draw, and reads the pixels before swap.
 * The destructor releases whatever `open` managed to create.
 */
#include "gl_window.hpp"

#include <SDL_opengl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <stb_image_write.h>

#include "kit/layer.hpp"

namespace kit::test {

// Every step records its result in a member before the next one starts, so after an early return
// the destructor still knows what to release.
std::string GlWindow::open(const char* title, int width, int height, Uint32 extra_flags, int x, int y) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return "no display";
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::string("no video: ") + SDL_GetError();
  sdl_ = true;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  width_ = width;
  height_ = height;
  window_ = SDL_CreateWindow(title, x, y, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN | extra_flags);
  if (window_ == nullptr) return std::string("no window: ") + SDL_GetError();
  gl_ = SDL_GL_CreateContext(window_);
  if (gl_ == nullptr) return std::string("no OpenGL context: ") + SDL_GetError();
  SDL_GL_MakeCurrent(window_, gl_);
  ctx_ = ImGui::CreateContext();
  kit::attach(ctx_);
  ImGui::GetIO().IniFilename = nullptr;
  if (!ImGui_ImplSDL2_InitForOpenGL(window_, gl_) || !ImGui_ImplOpenGL3_Init("#version 130"))
    return "the toolkit's back ends did not start";
  backends_ = true;
  return {};
}

// The back ends go first because they still need the ImGui and OpenGL contexts; the OpenGL context
// goes before its window, and SDL last.
GlWindow::~GlWindow() {
  if (backends_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
  }
  if (ctx_ != nullptr) ImGui::DestroyContext(ctx_);
  if (gl_) SDL_GL_DeleteContext(gl_);
  if (window_) SDL_DestroyWindow(window_);
  if (sdl_) SDL_Quit();
}

void GlWindow::begin_frame() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) ImGui_ImplSDL2_ProcessEvent(&e);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
}

void GlWindow::clear(ImVec4 colour) {
  glViewport(0, 0, width_, height_);
  glClearColor(colour.x, colour.y, colour.z, colour.w);
  glClear(GL_COLOR_BUFFER_BIT);
}

void GlWindow::draw() { ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData()); }

// Must run before swap, after which the content of the back buffer is undefined.
std::vector<unsigned char> GlWindow::read_pixels() {
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  std::vector<unsigned char> pixels(row * static_cast<std::size_t>(height_));
  glFinish();
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL rows run bottom-up.
  std::vector<unsigned char> image(pixels.size());
  // Turns the rows over: with a height of 3, image row 0 is copied from OpenGL row 2.
  for (int y = 0; y < height_; ++y)
    std::copy_n(&pixels[static_cast<std::size_t>(height_ - 1 - y) * row], row, &image[static_cast<std::size_t>(y) * row]);
  return image;
}

void GlWindow::swap() { SDL_GL_SwapWindow(window_); }

// `image` must have the window's size at four bytes a pixel. A failed write returns 0, and a frame
// of one colour returns 1. Alpha is left out of the count.
std::size_t GlWindow::save_png(const std::vector<unsigned char>& image, const std::string& name) const {
  const std::string path = std::string(TAVRINO_BINARY_DIR) + "/quelm-kit/" + name;
  if (stbi_write_png(path.c_str(), width_, height_, 4, image.data(), width_ * 4) == 0) return 0;
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 3 < image.size(); i += 4)
    colours.insert(image[i] | image[i + 1] << 8 | image[i + 2] << 16);
  return colours.size();
}

} // namespace kit::test
