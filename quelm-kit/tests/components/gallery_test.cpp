// Draws every icon and one of each component in the dark and the light theme
// in a real SDL2 window with OpenGL 3 and saves the frame as
// build/quelm-kit/kit_components.png. Skips when there is no display.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gallery.hpp"
#include "gl_window.hpp"
#include "kit/icons.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace {

constexpr int kWidth = 1280, kHeight = 900;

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
  kit::test::GlWindow w;
  if (const std::string why = w.open("quelm-kit components", kWidth, kHeight); !why.empty()) GTEST_SKIP() << why;
  ImGuiContext* ctx = w.context();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->AddFontDefault();

  std::vector<unsigned char> image;
  const kit::Theme themes[] = {kit::Theme::dark_preset(), kit::Theme::light_preset()};
  for (int frame = 0; frame < 3; ++frame) {
    w.begin_frame();
    io.MousePos = {-1000.0f, -1000.0f};
    w.clear({0, 0, 0, 1});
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
      w.draw();
    }
    image = w.read_pixels();
    w.swap();
  }
  EXPECT_GT(w.save_png(image, "kit_components.png"), 0u);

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
