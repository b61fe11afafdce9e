// Draws Latin and Chinese text with the kit's fonts and theme in a real SDL2
// window with OpenGL 3, saves a screenshot into the build folder and checks
// that the frame shows the text. Skips when there is no display.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include "kit/catalog.hpp"
#include "kit/fonts.hpp"
#include "kit/layer.hpp"
#include "kit/paint.hpp"
#include "kit/theme.hpp"

namespace {

constexpr int kWidth = 640, kHeight = 360;

struct Window {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ~Window() {
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

TEST(KitWindow, LatinAndChineseTextRenders) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display";
  if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no video: " << SDL_GetError();
  Window w;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  w.window = SDL_CreateWindow("quelm-kit", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth, kHeight,
                              SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (w.window == nullptr) GTEST_SKIP() << "no window: " << SDL_GetError();
  w.gl = SDL_GL_CreateContext(w.window);
  if (w.gl == nullptr) GTEST_SKIP() << "no OpenGL context: " << SDL_GetError();
  SDL_GL_MakeCurrent(w.window, w.gl);

  ImGuiContext* ctx = ImGui::CreateContext();
  kit::attach(ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  ImFontConfig latin;
  latin.SizePixels = 24.0f;
  io.Fonts->AddFontDefault(&latin);
  const std::string_view extra[] = {"吉他和弦"};
  ASSERT_TRUE(kit::fonts::install_cjk_fallback(ctx, extra));
  ASSERT_TRUE(ImGui_ImplSDL2_InitForOpenGL(w.window, w.gl));
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));

  const kit::Catalog zh = kit::i18n::kit_chinese();
  ImVec2 chinese_min, chinese_max;
  std::vector<unsigned char> pixels(kWidth * kHeight * 4);
  for (int frame = 0; frame < 3; ++frame) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) ImGui_ImplSDL2_ProcessEvent(&e);
    kit::Theme::install(kit::Theme::dark_preset(), ctx);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    const kit::Theme theme = kit::Theme::current(ctx);
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("kit", nullptr, ImGuiWindowFlags_NoDecoration);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImRect card(24, 150, 616, 336);
    kit::paint::shadow(dl, card, kit::CornerRadius::same(10), kit::theme::extras(ctx).window_shadow);
    kit::paint::vertical_gradient(dl, card, kit::CornerRadius::same(10), theme.surface_raised, theme.surface);
    kit::paint::inset_border(dl, card, kit::CornerRadius::same(10), kit::Colour{40, 40, 40, 40});
    ImGui::TextUnformatted("Tavrino - guitar chords");
    ImGui::TextColored(theme.text_muted.vec4(), "Close / Settings / Pass 2 of 5");
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const std::string summary = kit::catalog_format::format(zh.lookup("page.summary"), {{"start", "1"}, {"end", "10"}, {"total", "42"}});
    const std::string line = std::string(zh.lookup("window.close")) + "  " + std::string(zh.lookup("settings.title")) + "  吉他和弦  " + summary;
    ImGui::TextUnformatted(line.c_str());
    chinese_min = at;
    chinese_max = {at.x + ImGui::CalcTextSize(line.c_str()).x, at.y + ImGui::GetTextLineHeight()};
    ImGui::SetCursorScreenPos({40, 170});
    ImGui::TextColored(theme.accent_text.vec4(), "%s", std::string(zh.lookup("transport.space")).c_str());
    ImGui::End();
    ImGui::Render();
    glViewport(0, 0, kWidth, kHeight);
    const ImVec4 bg = theme.background.vec4();
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    SDL_GL_SwapWindow(w.window);
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(ctx);

  // OpenGL rows run bottom-up.
  std::vector<unsigned char> image(pixels.size());
  for (int y = 0; y < kHeight; ++y)
    std::copy_n(&pixels[(kHeight - 1 - y) * kWidth * 4], kWidth * 4, &image[y * kWidth * 4]);
  const std::string path = std::string(TAVRINO_BINARY_DIR) + "/quelm-kit/kit_window.png";
  EXPECT_NE(stbi_write_png(path.c_str(), kWidth, kHeight, 4, image.data(), kWidth * 4), 0) << path;

  std::set<std::uint32_t> colours;
  for (int i = 0; i < kWidth * kHeight; ++i) colours.insert(image[i * 4] | image[i * 4 + 1] << 8 | image[i * 4 + 2] << 16);
  EXPECT_GT(colours.size(), 20u) << "the frame is blank";
  // Bright text pixels where the Chinese line was drawn.
  int ink = 0;
  for (int y = static_cast<int>(chinese_min.y); y < static_cast<int>(chinese_max.y) && y < kHeight; ++y)
    for (int x = static_cast<int>(chinese_min.x); x < static_cast<int>(chinese_max.x) && x < kWidth; ++x)
      ink += image[(y * kWidth + x) * 4] > 160;
  EXPECT_GT(ink, 300) << "no text in the Chinese line";
}

}  // namespace
