// Draws every icon and one of each component in the dark and the light theme
// in a real SDL2 window with OpenGL 3 and saves the frame as
// build/quelm-kit/kit_components.png. Skips when there is no display.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include "gallery.hpp"
#include "kit/icons.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace {

constexpr int kWidth = 1280, kHeight = 900;

struct Window {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ~Window() {
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

void icon_grid(const kit::Theme& theme, ImVec2 origin) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  constexpr float kCell = 30.0f, kSide = 22.0f;
  for (int code = 0; code < kit::kIconCount; ++code) {
    const float x = origin.x + static_cast<float>(code % 20) * kCell;
    const float y = origin.y + static_cast<float>(code / 20) * kCell;
    kit::icons::paint(static_cast<kit::IconKind>(code), dl, ImRect(x, y, x + kSide, y + kSide), theme.text);
  }
}

TEST(KitComponentsWindow, EveryIconAndComponentInBothThemes) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display";
  if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no video: " << SDL_GetError();
  Window w;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  w.window = SDL_CreateWindow("quelm-kit components", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth, kHeight,
                              SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (w.window == nullptr) GTEST_SKIP() << "no window: " << SDL_GetError();
  w.gl = SDL_GL_CreateContext(w.window);
  if (w.gl == nullptr) GTEST_SKIP() << "no OpenGL context: " << SDL_GetError();
  SDL_GL_MakeCurrent(w.window, w.gl);

  ImGuiContext* ctx = ImGui::CreateContext();
  kit::attach(ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.Fonts->AddFontDefault();
  ASSERT_TRUE(ImGui_ImplSDL2_InitForOpenGL(w.window, w.gl));
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));

  std::vector<unsigned char> pixels(kWidth * kHeight * 4);
  const kit::Theme themes[] = {kit::Theme::dark_preset(), kit::Theme::light_preset()};
  for (int frame = 0; frame < 3; ++frame) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) ImGui_ImplSDL2_ProcessEvent(&e);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    io.MousePos = {-1000.0f, -1000.0f};
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // One frame per theme, each drawn into its half of the window.
    for (int half = 0; half < 2; ++half) {
      kit::Theme::install(themes[half], ctx);
      ImGui::NewFrame();
      ImGui::SetNextWindowPos({half * kWidth / 2.0f, 0.0f});
      ImGui::SetNextWindowSize({kWidth / 2.0f, static_cast<float>(kHeight)});
      ImGui::Begin(half == 0 ? "dark" : "light", nullptr, ImGuiWindowFlags_NoDecoration);
      const ImVec2 origin = ImGui::GetCursorScreenPos();
      icon_grid(themes[half], origin);
      ImGui::SetCursorScreenPos({origin.x, origin.y + 12.0f * 30.0f + 8.0f});
      kit::test::gallery(themes[half]);
      ImGui::End();
      ImGui::Render();
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    glFinish();
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    SDL_GL_SwapWindow(w.window);
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(ctx);

  std::vector<unsigned char> image(pixels.size());
  for (int y = 0; y < kHeight; ++y)
    std::copy_n(&pixels[(kHeight - 1 - y) * kWidth * 4], kWidth * 4, &image[y * kWidth * 4]);
  const std::string path = std::string(TAVRINO_BINARY_DIR) + "/quelm-kit/kit_components.png";
  EXPECT_NE(stbi_write_png(path.c_str(), kWidth, kHeight, 4, image.data(), kWidth * 4), 0) << path;

  // Each icon cell of the dark half has some bright ink.
  int empty = 0;
  for (int code = 0; code < kit::kIconCount; ++code) {
    const int x0 = 8 + (code % 20) * 30, y0 = 8 + (code / 20) * 30;
    int ink = 0;
    for (int y = y0; y < y0 + 22; ++y)
      for (int x = x0; x < x0 + 22; ++x) ink += image[(y * kWidth + x) * 4] > 128;
    if (ink < 8) ++empty;
  }
  EXPECT_EQ(empty, 0);
}

}  // namespace
