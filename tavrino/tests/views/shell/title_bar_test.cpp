/*
 * Drives the title bar with simulated mouse input and checks its layout and the calls it makes on
 * the native window. Bar owns the harness, a fake window that records those calls, and the inputs
 * passed to the panel. Each frame refills the layout, which is why tests draw once before aiming
 * the mouse at a rectangle from it. The colour, width, subtitle and text-fitting helpers are
 * checked without a Bar.
 */
#include "app/views/shell/title_bar.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "kit/window/native.hpp"

namespace {

using app::title_bar::Layout;

class FakeWindow final : public kit::window::NativeWindow {
public:
  bool is_foreground() const override { return true; }
  bool maximised() const override { return max; }
  bool fullscreen() const override { return false; }
  void minimise() override {}
  // Changes only the fake's own flag and counts the call; a test that wants the bar to be told of
  // the new state sets title.maximised itself.
  void set_maximised(bool m) override {
    max = m;
    ++toggles;
  }
  void begin_move_resize(kit::window::HitCode code) override { moves.push_back(code); }
  void offer_hit(std::optional<kit::window::HitCode> code, ImVec2, ImVec2) override {
    // Offers without a code are not counted, so the total tells how often a real hit area was
    // reported.
    if (code) ++offers;
  }
  bool open_url(std::string_view) override { return false; }

  bool max = false;
  int toggles = 0, offers = 0;
  std::vector<kit::window::HitCode> moves;
};

const app::title_bar::TitleColours kTitleColours{{30, 30, 30, 255}, {60, 60, 60, 255}, {230, 230, 230, 255},
                                            {150, 150, 150, 255}, {0, 120, 255, 255}};

app::main_menu::MenuInput ready_menu() {
  app::main_menu::MenuInput in;
  in.preferences_loaded = true;
  return in;
}

// The context holds a pointer to the window member, so a Bar must not move. The destructor clears
// that pointer before the members are destroyed.
struct Bar {
  explicit Bar(ImVec2 display = {1200, 700}) : h(display) { kit::window::install_native(h.ctx(), &window); }
  ~Bar() { kit::window::install_native(h.ctx(), nullptr); }

  bool frame(double dt = 1.0 / 60.0) {
    bool close = false;
    h.frame([&] {
      close = app::title_bar::panel(h.ctx(), title, kTitleColours, ready_menu(), view, intents, {}, &layout);
      // The harness window lies under the whole display; the bar goes above it.
      ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName(app::title_bar::kPanelId));
    }, dt);
    return close;
  }
  void double_click(ImVec2 at) {
    h.mouse_move(at);
    frame(1.0); // well apart from any earlier click
    // Each press and release gets its own frame of 1/60 s, which puts the two presses about 0.03 s
    // apart, well inside Dear ImGui's default double-click time of 0.3 s.
    for (int i = 0; i < 2; ++i) {
      h.mouse_button(0, true);
      frame();
      h.mouse_button(0, false);
      frame();
    }
  }

  kit::test::Harness h;
  FakeWindow window;
  app::title_bar::TitleInput title;
  app::ViewState view = app::ViewState::create();
  std::vector<app::Intent> intents;
  Layout layout;
};

TEST(TitleBar, InsetBorderFollowsTheChromeFill) {
  // Only red decides: 127 gives the faint border although green and blue are high, and 128 gives
  // the strong one with both at zero. Equal channels are premultiplied white at that alpha.
  EXPECT_EQ(app::title_bar::inset_border_colour({127, 200, 200, 255}), (kit::Colour{14, 14, 14, 14}));
  EXPECT_EQ(app::title_bar::inset_border_colour({128, 0, 0, 255}), (kit::Colour{110, 110, 110, 110}));
}

TEST(TitleBar, LeftPartKeepsRoomForTheControls) {
  // 500 - 8 - 55 = 437, where 55 is the width of the controls. At 63 nothing is left, and at 20
  // the result is held at 0.
  EXPECT_FLOAT_EQ(app::title_bar::left_width(500, 8), 437);
  EXPECT_FLOAT_EQ(app::title_bar::left_width(63, 8), 0);
  EXPECT_FLOAT_EQ(app::title_bar::left_width(20, 8), 0);
}

TEST(TitleBar, ExactlyFortyFourPointsHigh) {
  Bar bar;
  bar.title.subtitle = "• Unsaved";
  bar.frame();
  const ImGuiWindow* window = ImGui::FindWindowByName(app::title_bar::kPanelId);
  ASSERT_NE(window, nullptr);
  EXPECT_FLOAT_EQ(window->Size.y, 44.0f);
  EXPECT_FLOAT_EQ(bar.layout.row.GetHeight(), 26.0f);
  EXPECT_FLOAT_EQ(bar.layout.row.Min.x, 14.0f);
  // The row is centred: 9 above, 26 for the row and 9 below make 44.
  EXPECT_FLOAT_EQ(bar.layout.row.Min.y, 9.0f);
  EXPECT_GT(bar.layout.menu.Min.x, bar.layout.title_group.Max.x);
}

TEST(TitleBar, DoubleClickOnAnEmptyPartTogglesMaximise) {
  Bar bar;
  bar.frame();
  const ImVec2 empty((bar.layout.menu.Max.x + bar.layout.menu.Min.x) * 0.5f + 200, 20);
  bar.double_click(empty);
  EXPECT_EQ(bar.window.toggles, 1);
  EXPECT_TRUE(bar.window.max);
  EXPECT_GT(bar.window.offers, 0);
  bar.title.maximised = true;
  bar.double_click(empty);
  EXPECT_EQ(bar.window.toggles, 2);
  EXPECT_FALSE(bar.window.max) << "a maximised window is restored";

  // On the File menu title nothing toggles.
  const ImVec2 file(bar.layout.menu.Min.x + 12, bar.layout.menu.Min.y + 13);
  bar.double_click(file);
  EXPECT_EQ(bar.window.toggles, 2);
  EXPECT_TRUE(bar.intents.empty());
}

TEST(TitleBar, DragFromAnEmptyPartMovesTheWindow) {
  Bar bar;
  bar.frame();
  const ImVec2 empty(bar.layout.menu.Max.x - 20, 20);
  bar.h.mouse_move(empty);
  bar.frame();
  bar.h.mouse_button(0, true);
  bar.frame();
  // A shift of 40 is far beyond Dear ImGui's default drag threshold of 6 pixels, so this counts as
  // a drag and not a click.
  bar.h.mouse_move(ImVec2(empty.x + 40, empty.y + 5));
  bar.frame();
  bar.frame();
  bar.h.mouse_button(0, false);
  bar.frame();
  // The button stays down for two frames after the move, yet the window move must begin only once.
  ASSERT_EQ(bar.window.moves.size(), 1u);
  EXPECT_EQ(bar.window.moves[0], kit::window::HitCode::Caption);
}

TEST(TitleBar, NarrowWindowKeepsTheControls) {
  Bar bar({70, 300});
  bar.frame();
  EXPECT_FLOAT_EQ(bar.layout.row.GetWidth(), 0.0f);
  EXPECT_FLOAT_EQ(bar.layout.menu.GetWidth(), 0.0f);
  EXPECT_FLOAT_EQ(bar.layout.controls.GetWidth(), 55.0f);
  EXPECT_LE(bar.layout.controls.Max.x, 70.0f);
}

TEST(TitleBar, UnsavedMarkOnlyWhileDirty) {
  kit::test::Harness h;
  h.frame([&] {
    EXPECT_EQ(app::title_bar::subtitle(h.ctx(), true), "• Unsaved");
    EXPECT_EQ(app::title_bar::subtitle(h.ctx(), false), "");
  });
}

TEST(StatusBar, LongTextIsCutWithAnEllipsisOnOneLine) {
  // Measures one unit per byte, so widths in the table are byte counts and need no font.
  const auto bytes = [](std::string_view s) { return static_cast<float>(s.size()); };
  // A width equal to the text's still fits. In the Chinese row one character and the ellipsis take
  // 6 of 7, and a second character would need 9. In the last row the ellipsis is returned although
  // its 3 bytes exceed the width of 1.
  const struct {
    const char* text;
    float width;
    const char* expected;
  } cases[] = {
      {"Ready", 10, "Ready"},
      {"Ready", 5, "Ready"},
      {"Saved project.tavrino", 10, "Saved p\xE2\x80\xA6"}, // 7 bytes + the 3-byte ellipsis
      {"two\nlines", 20, "two lines"},
      {"正在播放", 7, "正\xE2\x80\xA6"},                  // never cut inside a character
      {"abc", 1, "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::status_bar::fit(c.text, c.width, bytes), c.expected) << c.text;
}

} // namespace
