/*
 * Checks the three window buttons and the resize zones along the window's edges against a fake
 * native window that records what it is asked to do. A frame draws the buttons first and handles
 * the edges second, because the buttons leave a record of their area that the edge handling
 * respects. Minimise, maximise, drag and resize go to the native window, while close is only
 * returned to the caller. The last tests check the zone geometry, hit codes and window options
 * without drawing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_window.hpp"
#include "harness.hpp"
#include "kit/window/controls.hpp"

namespace kit::window {
namespace {

// The context holds a pointer to `native`, so a test changes the window's state by setting its
// fields and the next frame sees it.
class ControlsTest : public ::testing::Test {
protected:
  ControlsTest() {
    install_native(h.ctx(), &native);
    set_access_recording(true, h.ctx());
  }
  // One frame with the controls at (100, 0) followed by the edge handling.
  bool frame(const std::function<void(ResizeDirection)>& resize = {}) {
    bool close = false;
    h.frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(100.0f, 0.0f));
      close = WindowControls::show(h.ctx(), Colour::hex(0x3366FF), native.is_maximised, true);
      handle_resize_edges(h.ctx(), resize);
    });
    return close;
  }
  // Ends with the release set but not yet drawn. The caller has to run one more frame() to get the
  // result, which is how the close test can read its return value.
  void click(ImVec2 at) {
    h.mouse_move(at);
    frame();
    h.mouse_button(0, true);
    frame();
    h.mouse_button(0, false);
  }
  const AccessReport* report(std::string_view label) {
    for (const AccessReport& a : access_reports(h.ctx()))
      if (a.label == label) return &a;
    return nullptr;
  }

  test::Harness h{{800, 600}};
  test::FakeWindow native;
};

// Centres are 21 apart and start 6.5 in, so the last is at 42 + 6.5 and the slots end at 42 + 13 =
// 55. The recorded area is wider, from 96.5 to 158.5, because each hit area reaches 10 to either
// side of its centre.
TEST_F(ControlsTest, ButtonsSitAtTheirSlotsInA55By26Area) {
  frame();
  const ControlsRecord* r = memory(h.ctx()).get<ControlsRecord>(controls_record_id());
  ASSERT_NE(r, nullptr);
  // The record carries the number of the pass that wrote it, which shows whether it is current.
  EXPECT_EQ(r->pass, pass_number(h.ctx()));
  // Hit areas of 20 x 26 around centres at left + 21j + 6.5.
  EXPECT_FLOAT_EQ(r->rect.Min.x, 100.0f + 6.5f - 10.0f);
  EXPECT_FLOAT_EQ(r->rect.Max.x, 100.0f + 42.0f + 6.5f + 10.0f);
  EXPECT_FLOAT_EQ(r->rect.Min.y, 0.0f);
  EXPECT_FLOAT_EQ(r->rect.Max.y, 26.0f);
  const char* labels[3] = {"Minimize", "Maximize", "Close"};
  for (int j = 0; j < 3; ++j) {
    const AccessReport* a = report(labels[j]);
    ASSERT_NE(a, nullptr) << labels[j];
    EXPECT_EQ(a->role, Role::Button);
    EXPECT_FLOAT_EQ((a->min.x + a->max.x) / 2, 100.0f + 21.0f * j + 6.5f);
    EXPECT_FLOAT_EQ((a->min.y + a->max.y) / 2, 13.0f);
  }
}

// Glyphs are recognised by their exact colour within 4 points of a button's centre. The pointer
// enters only the first button, yet all three must show theirs.
TEST_F(ControlsTest, AllGlyphsAppearWhenThePointerEntersTheArea) {
  const ImU32 glyph = Colour::black_alpha(145).imu32();
  auto glyphs_near = [&](int j) {
    const ImVec2 c = WindowControls::centre({100, 0}, j);
    int n = 0;
    for (const ImDrawVert& v : h.draw_list()->VtxBuffer)
      if (v.col == glyph && std::fabs(v.pos.x - c.x) < 4.0f && std::fabs(v.pos.y - c.y) < 4.0f) ++n;
    return n;
  };
  h.mouse_move({400, 300});
  frame();
  for (int j = 0; j < 3; ++j) EXPECT_EQ(glyphs_near(j), 0) << j;
  h.mouse_move(WindowControls::centre({100, 0}, 0));
  frame();
  for (int j = 0; j < 3; ++j) EXPECT_GT(glyphs_near(j), 0) << j;
}

// Minimise and maximise reach the native window and are counted there; close changes nothing
// itself and comes back as the frame's result.
TEST_F(ControlsTest, ClicksMinimiseMaximiseAndReportClose) {
  click(WindowControls::centre({100, 0}, 0));
  EXPECT_FALSE(frame());
  EXPECT_EQ(native.minimised, 1);
  click(WindowControls::centre({100, 0}, 1));
  frame();
  ASSERT_EQ(native.maximise_calls.size(), 1u);
  EXPECT_TRUE(native.maximise_calls[0]);
  click(WindowControls::centre({100, 0}, 2));
  EXPECT_TRUE(frame());
}

TEST_F(ControlsTest, AMaximisedWindowOffersRestoreAndGetsNoResizeCursor) {
  native.is_maximised = true;
  frame();
  EXPECT_NE(report("Restore"), nullptr);
  EXPECT_EQ(report("Maximize"), nullptr);
  click(WindowControls::centre({100, 0}, 1));
  frame();
  ASSERT_EQ(native.maximise_calls.size(), 1u);
  // The middle button asks for the opposite of the current state, so here it passes false.
  EXPECT_FALSE(native.maximise_calls[0]);

  // Two points from the left edge is inside the resize zone, but a maximised window must offer
  // none. The same pointer position gives the left edge as soon as the window is no longer
  // maximised.
  h.mouse_move({2, 300});
  frame();
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
  EXPECT_FALSE(native.offered.has_value());
  native.is_maximised = false;
  frame();
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
  EXPECT_EQ(native.offered, HitCode::Left);
}

TEST_F(ControlsTest, FullscreenGetsNoResize) {
  native.is_fullscreen = true;
  // The bottom-right corner, which would otherwise give a diagonal resize cursor.
  h.mouse_move({799, 599});
  frame();
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

TEST_F(ControlsTest, ButtonsNearTheEdgeWinOverTheResizeZone) {
  // Controls at the window's top-right corner.
  auto corner_frame = [&](bool draw_controls) {
    h.frame([&] {
      if (draw_controls) {
        ImGui::SetCursorScreenPos(ImVec2(800.0f - 55.0f, 0.0f));
        WindowControls::show(h.ctx(), Colour::hex(0x3366FF), false, true);
      }
      handle_resize_edges(h.ctx());
    });
  };
  // This point is in the 12-point corner zone and also in the close button, whose hit area runs
  // from 745 + 42 + 6.5 - 10 = 783.5 to 803.5. The button must win, or it could not be clicked
  // near the edge.
  h.mouse_move({795, 4});
  corner_frame(true);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
  // A record from an older pass is ignored.
  corner_frame(false);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeNESW);
}

TEST_F(ControlsTest, PressInAZoneStartsTheResize) {
  std::vector<ResizeDirection> seen;
  auto resize = [&](ResizeDirection d) { seen.push_back(d); };
  // 597 is within 7 points of the bottom edge at 600 and far from both corners.
  h.mouse_move({400, 597});
  frame(resize);
  h.mouse_button(0, true);
  frame(resize);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], ResizeDirection::South);
  h.mouse_button(0, false);
  // Without a resize function the press goes to the system.
  h.mouse_move({3, 3});
  // This frame delivers the release, so the following press counts as a new one.
  frame();
  h.mouse_button(0, true);
  frame();
  ASSERT_EQ(native.drags.size(), 1u);
  EXPECT_EQ(native.drags[0], HitCode::TopLeft);
}

// Both calls must do nothing while the window is in the background. The final list holds one
// entry, so the refused calls were not kept for later either.
TEST_F(ControlsTest, NothingIsHandedOverWhenAnotherWindowHasTheFocus) {
  native.foreground = false;
  begin_native_drag(h.ctx(), HitCode::Caption);
  begin_native_resize(h.ctx(), ResizeDirection::East);
  EXPECT_TRUE(native.drags.empty());
  native.foreground = true;
  begin_native_drag(h.ctx(), HitCode::Caption);
  EXPECT_EQ(native.drags, std::vector<HitCode>{HitCode::Caption});
}

// Corners reach 12 points along both edges and plain edges reach 7, limits included: 400 - 7 = 393
// is still East, while 7.5 is no zone. The cursor column counts only in rows that expect a zone.
TEST(ResizeZones, CornersEdgesAndTheirBoundaries) {
  const ImRect w(0, 0, 400, 300);
  struct Case {
    ImVec2 p;
    std::optional<ResizeDirection> d;
    ImGuiMouseCursor cursor;
  };
  const Case cases[] = {
      {{12, 12}, ResizeDirection::NorthWest, ImGuiMouseCursor_ResizeNWSE},
      {{12, 288}, ResizeDirection::SouthWest, ImGuiMouseCursor_ResizeNESW},
      {{388, 12}, ResizeDirection::NorthEast, ImGuiMouseCursor_ResizeNESW},
      {{390, 295}, ResizeDirection::SouthEast, ImGuiMouseCursor_ResizeNWSE},
      {{7, 150}, ResizeDirection::West, ImGuiMouseCursor_ResizeEW},
      {{7.5f, 150}, std::nullopt, ImGuiMouseCursor_None},
      {{393, 150}, ResizeDirection::East, ImGuiMouseCursor_ResizeEW},
      {{200, 7}, ResizeDirection::North, ImGuiMouseCursor_ResizeNS},
      {{200, 293}, ResizeDirection::South, ImGuiMouseCursor_ResizeNS},
      {{200, 150}, std::nullopt, ImGuiMouseCursor_None},
  };
  for (const Case& c : cases) {
    const auto zone = resize_zone(w, c.p);
    ASSERT_EQ(zone.has_value(), c.d.has_value()) << c.p.x << "," << c.p.y;
    if (zone) {
      EXPECT_EQ(zone->direction, *c.d) << c.p.x << "," << c.p.y;
      EXPECT_EQ(zone->cursor, c.cursor);
    }
  }
  // In a window narrower than 24 points the left-hand corners win.
  EXPECT_EQ(resize_zone(ImRect(0, 0, 20, 300), ImVec2(10, 5))->direction, ResizeDirection::NorthWest);
}

// The numbers equal the Win32 hit-test constants HTBOTTOMLEFT, HTTOPRIGHT and HTRIGHT, so changing
// the enum's values would break a plain cast.
TEST(ResizeZones, HitCodes) {
  EXPECT_EQ(hit_code(ResizeDirection::North), HitCode::Top);
  EXPECT_EQ(static_cast<int>(hit_code(ResizeDirection::SouthWest)), 16);
  EXPECT_EQ(static_cast<int>(hit_code(ResizeDirection::NorthEast)), 14);
  EXPECT_EQ(static_cast<int>(hit_code(ResizeDirection::East)), 11);
}

TEST(WindowOptions, UndecoratedAndOpaque) {
  const NativeOptions o = options_for_title("Tavrino");
  EXPECT_EQ(o.title, "Tavrino");
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.transparent);
  // One check covers all three: none of them may be set by the title alone.
  EXPECT_FALSE(o.app_id || o.resizable || o.min_width);
}

}  // namespace
}  // namespace kit::window
