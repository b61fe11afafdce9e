// Opens the update dialog and the about sheet in a real SDL2 window with
// OpenGL 3 under the kit's own title-bar controls, saves a screenshot of each
// into the build folder, and closes each with a click on its close control
// delivered through the X server (xdotool), or through SDL's event queue when
// xdotool cannot reach the window. Skips when there is no display.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gl_window.hpp"
#include "kit/dialogs/about.hpp"
#include "kit/dialogs/modal.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"
#include "kit/update/dialog_content.hpp"
#include "kit/window/controls.hpp"
#include "kit/window/sdl_window.hpp"

// After the kit: the X11 headers it pulls in define names such as Success.
#include <SDL_syswm.h>

namespace kit {
namespace {

constexpr int kDialogWidth = 800, kDialogHeight = 560;

class DialogWindow : public ::testing::Test {
protected:
  void SetUp() override {
    const window::NativeOptions options = window::options_for_title("Tavrino dialogs");
    const std::string why = gl_window_.open(options.title.c_str(), kDialogWidth, kDialogHeight,
                                            window::SdlWindow::window_flags(options), 40, 40);
    if (!why.empty()) GTEST_SKIP() << why;
    window_ = gl_window_.window();
    ctx_ = gl_window_.context();
    ImFontConfig font;
    font.SizePixels = 15.0f;
    ImGui::GetIO().Fonts->AddFontDefault(&font);
    native_ = std::make_unique<window::SdlWindow>(window_);
    window::install_native(ctx_, native_.get());
    set_access_recording(true, ctx_);
  }

  void TearDown() override { native_.reset(); }

  // One frame: the title bar with the window controls, then `ui`.
  void frame(const std::function<void()>& ui, std::vector<unsigned char>* pixels = nullptr) {
    Theme::install(Theme::dark_preset(), ctx_);
    gl_window_.begin_frame();
    ImGui::NewFrame();
    const Theme theme = Theme::current(ctx_);
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("workspace", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(kDialogWidth, 38), theme.surface.imu32());
    ImGui::SetCursorScreenPos(ImVec2(16, 11));
    ImGui::TextUnformatted("Tavrino");
    ImGui::SetCursorScreenPos(ImVec2(kDialogWidth - 55 - 14, 6));
    if (window::WindowControls::show(ctx_, theme.accent, native_->maximised(), true)) window_close_ = true;
    ImGui::SetCursorScreenPos(ImVec2(16, 60));
    ImGui::TextColored(theme.text_muted.vec4(), "C  Am  F  G7  -  the workspace behind the dialog");
    if (ui) ui();
    ImGui::End();
    window::handle_resize_edges(ctx_);
    ImGui::Render();
    const ImVec4 bg = theme.background.vec4();
    gl_window_.clear({bg.x, bg.y, bg.z, 1.0f});
    gl_window_.draw();
    if (pixels != nullptr) *pixels = gl_window_.read_pixels();
    gl_window_.swap();
  }

  // Frames until the entrance motion has ended (0.23 s), then one read back.
  void settle(const std::function<void()>& ui, std::vector<unsigned char>& pixels) {
    const Uint32 start = SDL_GetTicks();
    for (int i = 0; i < 120 && (i < 3 || SDL_GetTicks() - start < 300); ++i) frame(ui);
    frame(ui, &pixels);
  }

  void save(const std::vector<unsigned char>& image, const std::string& name) {
    EXPECT_GT(gl_window_.save_png(image, name), 20u) << name << " is blank";
  }

  std::optional<ImVec2> report_centre(std::string_view label, Role role) {
    std::optional<ImVec2> out;
    for (const AccessReport& a : access_reports(ctx_))
      if (a.label == label && a.role == role) out = (a.min + a.max) * 0.5f;
    return out;
  }

  // A primary click at a point of the window: through the X server when it
  // can be reached, else through SDL's queue.
  void click(ImVec2 at) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    bool sent = false;
    if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11 &&
        std::system("command -v xdotool >/dev/null 2>&1") == 0) {
      const std::string cmd = "xdotool mousemove --sync --window " + std::to_string(info.info.x11.window) + " " +
                              std::to_string(static_cast<int>(at.x)) + " " + std::to_string(static_cast<int>(at.y)) +
                              " && sleep 0.1 && xdotool click 1";
      sent = std::system(cmd.c_str()) == 0;
      via_xdotool_ = sent;
    }
    if (!sent) {
      SDL_Event e{};
      e.type = SDL_MOUSEMOTION;
      e.motion.windowID = SDL_GetWindowID(window_);
      e.motion.x = static_cast<int>(at.x);
      e.motion.y = static_cast<int>(at.y);
      SDL_PushEvent(&e);
      SDL_Event d{};
      d.type = SDL_MOUSEBUTTONDOWN;
      d.button.windowID = SDL_GetWindowID(window_);
      d.button.button = SDL_BUTTON_LEFT;
      d.button.state = SDL_PRESSED;
      d.button.clicks = 1;
      d.button.x = e.motion.x;
      d.button.y = e.motion.y;
      SDL_PushEvent(&d);
      pending_release_ = d;
    }
  }
  // The release of an SDL-queued click goes one frame after its press.
  void release_if_queued() {
    if (!pending_release_) return;
    SDL_Event u = *pending_release_;
    u.type = SDL_MOUSEBUTTONUP;
    u.button.state = SDL_RELEASED;
    SDL_PushEvent(&u);
    pending_release_.reset();
  }

  test::GlWindow gl_window_;
  SDL_Window* window_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<window::SdlWindow> native_;
  bool window_close_ = false;
  bool via_xdotool_ = false;
  std::optional<SDL_Event> pending_release_;
};

TEST_F(DialogWindow, UpdateDialogAndAboutSheetOpenAndCloseByTheirCloseControls) {
  const update::UpdateTexts& texts = update::UpdateTexts::english();
  update::Download offered;
  offered.version = "0.3.0";
  offered.size = 12'345'678;
  const update::UpdateState state = update::state::Available{offered};
  bool automatic = true;
  std::vector<update::UpdateAction> actions;

  bool modal_open = true;
  auto update_dialog = [&] {
    if (!modal_open) return;
    ModalOptions o;
    o.id = id_of("tavrino-update");
    o.title = texts.title;
    o.close_label = "Close";
    o.width = 420.0f;
    o.tone = Tone::Accent;
    o.icon = IconKind::Download;
    bool close = false;
    const Theme theme = Theme::current(ctx_);
    const ModalResult r = Modal::show(
        ctx_, o,
        [&] {
          update_dialog::available_body(texts, theme.text, theme.text_muted, update::size_label(offered.size), "v0.2.2",
                                        update::version_label(offered.version));
          ImGui::Dummy(ImVec2(0, 14));
          // The automatic-check row: clock, text, and the switch at the row's end.
          const ImVec2 row = ImGui::GetCursorScreenPos();
          ImGui::SetCursorScreenPos(row + ImVec2(0, 2.5f));
          update_dialog::paint_icon(IconKind::Clock, 15.0f, theme.accent_text);
          ImGui::SetCursorScreenPos(row + ImVec2(25, 2));
          ImGui::TextUnformatted(texts.automatic.data(), texts.automatic.data() + texts.automatic.size());
          ImGui::SetCursorScreenPos(row);
          update_dialog::automatic_toggle(automatic, actions);
        },
        [&] { update_dialog::footer_buttons(state, texts.check, texts.download, texts.install, actions, "Close", close); });
    if (r.dismissed || close) modal_open = false;
  };

  std::vector<unsigned char> pixels;
  settle(update_dialog, pixels);
  save(pixels, "kit_dialog_update.png");
  ASSERT_TRUE(modal_open);
  // Both the header's close control and the footer's Close button report "Close":
  // take the header's, the upper one.
  std::optional<ImVec2> close_at;
  for (const AccessReport& a : access_reports(ctx_))
    if (a.label == "Close" && a.role == Role::Button && a.min.y > 40.0f && (!close_at || a.min.y < close_at->y))
      close_at = (a.min + a.max) * 0.5f;
  ASSERT_TRUE(close_at.has_value());
  click(*close_at);
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       modal_open && std::chrono::steady_clock::now() < give_up;) {
    frame(update_dialog);
    release_if_queued();
    if (via_xdotool_) SDL_Delay(10);
  }
  EXPECT_FALSE(modal_open) << "the close control did not close the dialog";
  EXPECT_TRUE(actions.empty());
  EXPECT_FALSE(window_close_);

  // The about sheet.
  AboutInfo info;
  info.name = "Tavrino";
  info.version = "0.2.2";
  info.id = id_of("tavrino-about");
  info.description = "Chord symbols, playable shapes, voice-leading and a built-in guitar synthesizer.";
  info.rows = {{"Audio output", "ALSA default", false}, {"Renderer", "OpenGL 3 (Mesa)", true}};
  info.path_row = PathRow{"Preferences", "/home/player/.config/tavrino/preferences.json", "Show", ""};
  info.show_notices = true;
  info.show_shortcuts = true;
  dialogs::set_maker_settings(ctx_, {"https://maker.example/", "https://maker.example/privacy", "\u00A9 2026 Maker"});
  bool about_open = true;
  AboutOutcome last = AboutOutcome::Nothing;
  auto about = [&] {
    if (!about_open) return;
    last = AboutSheet::show({&info, id_of("tavrino-about"), 424.0f}, ctx_);
    if (last == AboutOutcome::Dismissed) about_open = false;
  };
  settle(about, pixels);
  save(pixels, "kit_dialog_about.png");
  ASSERT_TRUE(about_open);
  const std::optional<ImVec2> sheet_close = report_centre("Close", Role::Button);
  ASSERT_TRUE(sheet_close.has_value());
  click(*sheet_close);
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       about_open && std::chrono::steady_clock::now() < give_up;) {
    frame(about);
    release_if_queued();
    if (via_xdotool_) SDL_Delay(10);
  }
  EXPECT_FALSE(about_open) << "the close control did not close the about sheet";
  std::printf("clicks delivered through %s\n", via_xdotool_ ? "xdotool" : "SDL's event queue");

  // The hit test hands edges and the caption to the window manager only for
  // the zone offered in the last frame, only for a press inside it, and only
  // while the window has the focus.
  const bool focused = native_->is_foreground();
  native_->offer_hit(window::HitCode::Left, {0, 0}, {800, 600});
  EXPECT_EQ(native_->hit_test(2, 300), focused ? SDL_HITTEST_RESIZE_LEFT : SDL_HITTEST_NORMAL);
  EXPECT_EQ(native_->hit_test(400, 300), SDL_HITTEST_NORMAL);
  native_->offer_hit(window::HitCode::Caption, {0, 0}, {800, 40});
  EXPECT_EQ(native_->hit_test(400, 20), focused ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL);
  EXPECT_EQ(native_->hit_test(400, 300), SDL_HITTEST_NORMAL) << "the pointer left the caption before the press";
  native_->offer_hit(std::nullopt, {0, 0}, {800, 600});
  EXPECT_EQ(native_->hit_test(2, 300), SDL_HITTEST_NORMAL);
  EXPECT_TRUE(native_->hit_test_installed());
}

}  // namespace
}  // namespace kit
