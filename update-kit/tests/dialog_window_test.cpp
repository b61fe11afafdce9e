// The update dialog in a real SDL2 window with OpenGL 3: screenshots of it
// downloading and downloaded with an error, saved under update-kit/ in the
// build folder. Skips when there is no display.
#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <imgui.h>
#include <stb_image_write.h>

#include "gl_window.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"
#include "update/ui/dialog.hpp"
#include "update/ui/texts.hpp"

namespace {

namespace st = kit::update::state;

// Both tests draw through this fixture and then read what the last frame left behind: its pixels
// in the saved picture, its access reports in the window's context.
class UpdateDialogWindow : public ::testing::Test {
protected:
  void SetUp() override {
    // An empty string means the window opened. Any other text is the reason it did not, and
    // skipping in SetUp keeps the test body from running without a context.
    const std::string why = window_.open("Tavrino update dialog", 800, 560);
    if (!why.empty()) GTEST_SKIP() << why;
    ImFontConfig font;
    font.SizePixels = 15.0f;
    ImGui::GetIO().Fonts->AddFontDefault(&font);
    // This has to be on before the first frame, because the tests look for the bar and the button
    // in the recorded reports.
    kit::set_access_recording(true, window_.context());
  }

  void frame(const std::function<void()>& ui, std::vector<unsigned char>* pixels = nullptr) {
    ImGuiContext* ctx = window_.context();
    kit::Theme::install(kit::Theme::dark_preset(), ctx);
    window_.begin_frame();
    ImGui::NewFrame();
    ui();
    ImGui::Render();
    const ImVec4 bg = kit::Theme::current(ctx).background.vec4();
    window_.clear({bg.x, bg.y, bg.z, 1.0f});
    window_.draw();
    // The read comes before the swap, since OpenGL leaves the back buffer undefined after it.
    if (pixels != nullptr) *pixels = window_.read_pixels();
    window_.swap();
  }

  // Frames until the entrance motion has ended, then one read back, saved.
  void screenshot(const kit::update::UpdateState& status, const std::string& name) {
    ImGuiContext* ctx = window_.context();
    const auto ui = [&] {
      (void)update::update_dialog::draw(ctx, update::update_dialog::texts(ctx), status, true, "0.2.2");
    };
    const Uint32 start = SDL_GetTicks();
    // At least 3 frames are drawn and at most 120. Between those limits the loop ends once 400 ms
    // have passed, so at 16 ms a frame it stops after about 25.
    for (int i = 0; i < 120 && (i < 3 || SDL_GetTicks() - start < 400); ++i) frame(ui);
    std::vector<unsigned char> pixels;
    frame(ui, &pixels);
    const std::string path = std::string(TAVRINO_BINARY_DIR) + "/update-kit/" + name;
    ASSERT_NE(stbi_write_png(path.c_str(), window_.width(), window_.height(), 4, pixels.data(), window_.width() * 4), 0);
    std::set<std::uint32_t> colours;
    // Red, green and blue are packed into one number and alpha is left out, so a picture of one
    // flat colour gives a set of size 1.
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
      colours.insert(pixels[i] | pixels[i + 1] << 8 | pixels[i + 2] << 16);
    EXPECT_GT(colours.size(), 20u) << name << " is blank";
  }

  kit::test::GlWindow window_;
};

kit::update::Download release() {
  kit::update::Download d;
  d.version = "0.3.0";
  d.file_name = "tavrino-0.3.0-linux-x64.AppImage";
  d.size = 12'345'678;
  return d;
}

TEST_F(UpdateDialogWindow, Downloading) {
  screenshot(st::Downloading{4'200'000, 12'345'678}, "update_dialog_downloading.png");
  bool bar = false;
  // 4,200,000 of 12,345,678 is 34.02 percent. The comparison is exact, so the bar has to report a
  // whole percent.
  for (const kit::AccessReport& r : kit::access_reports(window_.context()))
    if (r.role == kit::Role::ProgressIndicator && r.label == "Downloading") bar = r.value == 34.0f;
  EXPECT_TRUE(bar);
}

TEST_F(UpdateDialogWindow, DownloadedWithAnError) {
  screenshot(st::Downloaded{release(), "/home/player/.cache/bravik-software/tavrino/updates/gone.AppImage",
                            "desktop delivery path does not exist: "
                            "/home/player/.cache/bravik-software/tavrino/updates/gone.AppImage"},
             "update_dialog_downloaded_error.png");
  bool install = false;
  for (const kit::AccessReport& r : kit::access_reports(window_.context()))
    install = install || (r.role == kit::Role::Button && r.label == "Install update");
  EXPECT_TRUE(install);
}

} // namespace
