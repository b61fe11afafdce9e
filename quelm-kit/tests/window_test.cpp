// Draws Latin and Chinese text with the kit's fonts and theme in a real SDL2
// window with OpenGL 3, saves a screenshot into the build folder and checks
// that the frame shows the text. Skips when there is no display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gl_window.hpp"
#include "kit/catalog.hpp"
#include "kit/fonts.hpp"
#include "kit/layer.hpp"
#include "kit/paint.hpp"
#include "kit/theme.hpp"

namespace {

// The width is also the row length used to index the screenshot below, so the pixels read back
// must have exactly this size.
constexpr int kWindowWidth = 640, kWindowHeight = 360;

TEST(KitWindow, LatinAndChineseTextRenders) {
  kit::test::GlWindow w;
  // An empty string means the window opened; otherwise it holds the reason, which becomes the skip
  // message.
  if (const std::string why = w.open("quelm-kit", kWindowWidth, kWindowHeight); !why.empty()) GTEST_SKIP() << why;
  ImGuiContext* ctx = w.context();
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig latin;
  latin.SizePixels = 24.0f;
  io.Fonts->AddFontDefault(&latin);
  // This text is written in the test and does not come from the catalog, so it is handed over
  // explicitly for the fallback font to cover.
  const std::string_view extra[] = {"吉他和弦"};
  ASSERT_TRUE(kit::fonts::install_cjk_fallback(ctx, extra));

  const kit::Catalog zh = kit::i18n::kit_chinese();
  ImVec2 chinese_min, chinese_max;
  std::vector<unsigned char> image;
  // Each pass overwrites the image and the text's position, so the checks after the loop see both
  // from the same, last frame.
  for (int frame = 0; frame < 3; ++frame) {
    kit::Theme::install(kit::Theme::dark_preset(), ctx);
    w.begin_frame();
    ImGui::NewFrame();
    const kit::Theme theme = kit::Theme::current(ctx);
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("kit", nullptr, ImGuiWindowFlags_NoDecoration);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImRect card(24, 150, 616, 336);
    // Painted back to front: the shadow first, then the fill that covers its middle, then the
    // border on top.
    kit::paint::shadow(dl, card, kit::CornerRadius::same(10), kit::theme::extras(ctx).window_shadow);
    kit::paint::vertical_gradient(dl, card, kit::CornerRadius::same(10), theme.surface_raised, theme.surface);
    kit::paint::inset_border(dl, card, kit::CornerRadius::same(10), kit::Colour{40, 40, 40, 40});
    ImGui::TextUnformatted("Tavrino - guitar chords");
    ImGui::TextColored(theme.text_muted.vec4(), "Close / Settings / Pass 2 of 5");
    // Taken right before the line is drawn, while the cursor still marks its top left corner.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const std::string summary = kit::catalog_format::format(zh.lookup("page.summary"), {{"start", "1"}, {"end", "10"}, {"total", "42"}});
    const std::string line = std::string(zh.lookup("window.close")) + "  " + std::string(zh.lookup("settings.title")) + "  吉他和弦  " + summary;
    ImGui::TextUnformatted(line.c_str());
    chinese_min = at;
    chinese_max = {at.x + ImGui::CalcTextSize(line.c_str()).x, at.y + ImGui::GetTextLineHeight()};
    ImGui::SetCursorScreenPos({40, 170});
    // The temporary string lives until the call ends, long enough for the format to read it.
    ImGui::TextColored(theme.accent_text.vec4(), "%s", std::string(zh.lookup("transport.space")).c_str());
    ImGui::End();
    ImGui::Render();
    const ImVec4 bg = theme.background.vec4();
    w.clear({bg.x, bg.y, bg.z, 1.0f});
    w.draw();
    // Read before the swap, because the back buffer's contents are undefined afterwards.
    image = w.read_pixels();
    w.swap();
  }

  EXPECT_GT(w.save_png(image, "kit_window.png"), 20u) << "the frame is blank";
  // Bright text pixels where the Chinese line was drawn.
  int ink = 0;
  // Clipped to the window so the index stays inside the image, should the line run past the edge.
  // Pixels take four bytes, of which the first is tested: x 10, y 2 is byte (2 * 640 + 10) * 4 =
  // 5160.
  for (int y = static_cast<int>(chinese_min.y); y < static_cast<int>(chinese_max.y) && y < kWindowHeight; ++y)
    for (int x = static_cast<int>(chinese_min.x); x < static_cast<int>(chinese_max.x) && x < kWindowWidth; ++x)
      ink += image[(y * kWindowWidth + x) * 4] > 160;
  EXPECT_GT(ink, 300) << "no text in the Chinese line";
}

}  // namespace
