/*
 * Checks the modal dialog by drawing it in simulated frames and reading the returned result, the
 * context's memory, the access reports and the drawn vertices. Pointer, button and key changes are
 * made between frames and seen by the next one, so a click is spread over separate press and
 * release frames. Footer height and entrance time live in the context under ids derived from the
 * dialog's own, which is why several tests run a few frames before they measure. The fixtures for
 * scrim and Escape keep one harness per test and hide that frame stepping behind small helpers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "harness.hpp"
#include "kit/dialogs/modal.hpp"
#include "kit/theme.hpp"

namespace kit {
namespace {

// The name becomes the id under which the dialog keeps its state, so two dialogs shown in one
// frame need different names.
ModalOptions options(const char* name) {
  ModalOptions o;
  o.id = id_of(name);
  o.title = "Settings";
  o.close_label = "Close";
  o.width = 420.0f;
  return o;
}

// Runs one frame showing the dialog (with a footer unless told otherwise).
ModalResult show(test::Harness& h, const ModalOptions& o, bool with_footer = true, double dt = 1.0 / 60.0) {
  ModalResult r;
  h.frame(
      [&] {
        // An empty std::function is how a dialog without a footer is asked for.
        r = Modal::show(
            h.ctx(), o, [] { ImGui::TextUnformatted("Body text"); },
            with_footer ? std::function<void()>([] { ImGui::Button("OK"); }) : std::function<void()>());
      },
      dt);
  return r;
}

TEST(ModalLayout, UsableAreaAndMinimumSize) {
  struct Case {
    ImVec2 display;
    float width;
    std::optional<float> max_height;
    ImVec2 expected;
  };
  // A missing maximum height means the full usable height, which is the display less 8 at top and
  // bottom: 400 - 16 = 384. In the last row 20 - 24 would be negative, so both sides stop at 32,
  // below the usual minimum of 180 x 120.
  const Case cases[] = {
      {{150, 400}, 420, std::nullopt, {126, 384}},      // 150 - 2 * 12; the minimum never exceeds it
      {{1000, 800}, 100, 50.0f, {180, 120}},            // raised to the minimum
      {{1000, 800}, 600, 300.0f, {600, 300}},
      {{1000, 800}, std::nanf(""), std::nullopt, {976, 784}},  // NaN width: the whole usable width
      {{20, 20}, 420, std::nullopt, {32, 32}},          // the usable area never shrinks below 32
  };
  for (const Case& c : cases) {
    // A fresh harness for each row, because the display size is fixed when it is built.
    test::Harness h(c.display);
    h.frame([] {});
    const ImRect u = Modal::layout(h.ctx());
    const ImVec2 s = Modal::size_in(u, c.width, c.max_height);
    EXPECT_FLOAT_EQ(s.x, c.expected.x) << c.display.x;
    EXPECT_FLOAT_EQ(s.y, c.expected.y) << c.display.x;
  }
}

TEST(ModalLayout, UsableWidthOf150IsMarginedBy12) {
  test::Harness h({150, 300});
  h.frame([] {});
  const ImRect u = Modal::layout(h.ctx());
  EXPECT_FLOAT_EQ(u.Min.x, 12.0f);
  EXPECT_FLOAT_EQ(u.GetWidth(), 126.0f);
  EXPECT_FLOAT_EQ(u.Min.y, 8.0f);
}

TEST(ModalFooter, DefaultsTo54ThenRemembersTheMeasuredBand) {
  test::Harness h;
  const ModalOptions o = options("footer");
  // Must be derived with the same text as the dialog uses, since the test reads the stored height
  // straight from memory.
  const Id key = derive(o.id, "footer-height");
  EXPECT_EQ(memory(h.ctx()).get<float>(key), nullptr);
  // A one-button footer measures 12 + 28 + 12 + 1, raised to the 54 already assumed.
  show(h, o);
  // 53 is raised to 54, equal to the assumed height, so there is nothing new to store.
  EXPECT_EQ(memory(h.ctx()).get<float>(key), nullptr);
  // A taller footer is measured and remembered.
  h.frame([&] {
    Modal::show(h.ctx(), o, [] {}, [] { ImGui::Dummy(ImVec2(10, 80)); });
  });
  ASSERT_NE(memory(h.ctx()).get<float>(key), nullptr);
  EXPECT_FLOAT_EQ(*memory(h.ctx()).get<float>(key), 12.0f + 80.0f + 12.0f + 1.0f);
  // True only when `now` is set. The frame just drawn was laid out with 54 while the footer
  // measured 105, so another frame is needed at once to show the right layout.
  EXPECT_GT(repaint_request(h.ctx()).now, false);
}

TEST(ModalFooter, AGrowingFooterShortensTheBodyAndTheBodyNeverGoesNegative) {
  test::Harness h({600, 500});
  const ModalOptions o = options("growing");
  // The tallest the dialog may be here: 500 - 2 * 8 = 484.
  const float height = Modal::size_in(Modal::layout(h.ctx()), o.width, o.max_height).y;
  // A footer measured in one frame takes effect in the next, so four frames let the height come to
  // rest. The 2000-point body is taller than the display and takes whatever room is left.
  auto settle = [&](float footer) {
    ModalResult r;
    for (int i = 0; i < 4; ++i) {
      h.frame([&] {
        r = Modal::show(h.ctx(), o, [] { ImGui::Dummy(ImVec2(10, 2000)); }, [&] { ImGui::Dummy(ImVec2(10, footer)); });
      });
    }
    return r.rect.GetHeight();
  };
  // Header, separators, body margins and footer band always add up to the limit.
  EXPECT_NEAR(settle(40.0f), height - 2.0f, 0.5f);
  // The footer has grown by 80 points but the total is unchanged, so those 80 points came off the
  // body.
  EXPECT_NEAR(settle(120.0f), height - 2.0f, 0.5f);
  // This footer alone is taller than the display, so only the upper limit is checked.
  EXPECT_LE(settle(1000.0f), height);
}

// Steps one dialog through pointer input. `surface_point` is the middle of the 1000 x 800 display
// and `scrim_point` is near its top-left corner, well clear of a dialog 420 wide.
class ScrimTest : public ::testing::Test {
protected:
  test::Harness h{{1000, 800}};
  ModalOptions o = options("scrim");
  const ImVec2 scrim_point{30, 30};
  const ImVec2 surface_point{500, 400};

  // Gets past the first frame, in which the scrim never dismisses, with the pointer outside the
  // display. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void settle() {
    h.mouse_move({-FLT_MAX, -FLT_MAX});
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(show(h, o).dismissed);
  }
  // One frame with the pointer and left button in the given state; returns whether that frame
  // dismissed the dialog.
  bool step(ImVec2 pos, bool down) {
    h.mouse_move(pos);
    h.mouse_button(0, down);
    return show(h, o).dismissed;
  }
};

TEST_F(ScrimTest, PressAndReleaseOnTheScrimDismisses) {
  settle();
  EXPECT_FALSE(step(scrim_point, true));
  EXPECT_TRUE(step(scrim_point, false));
}

// A drag that starts inside, such as a text selection, must not close the dialog when it ends
// outside. The extra frame at the end catches a dismissal that comes late.
TEST_F(ScrimTest, PressOnTheSurfaceReleasedOnTheScrimDoesNot) {
  settle();
  EXPECT_FALSE(step(surface_point, true));
  EXPECT_FALSE(step(scrim_point, true));
  EXPECT_FALSE(step(scrim_point, false));
  EXPECT_FALSE(step(scrim_point, false));
}

// The reverse drag: a press on the scrim can still be taken back by releasing over the surface.
TEST_F(ScrimTest, PressOnTheScrimReleasedOnTheSurfaceDoesNot) {
  settle();
  EXPECT_FALSE(step(scrim_point, true));
  EXPECT_FALSE(step(surface_point, true));
  EXPECT_FALSE(step(surface_point, false));
}

// Leaves out settle() on purpose, so the press falls in the very first frame.
TEST_F(ScrimTest, FirstFrameNeverDismisses) {
  // The press that opens the dialog lands on the scrim in its first frame.
  EXPECT_FALSE(step(scrim_point, true));
  // That first press was not taken as the start of a scrim click, so its release has nothing to
  // complete.
  EXPECT_FALSE(step(scrim_point, false));
  EXPECT_FALSE(step(scrim_point, false));
}

// The same press and release that dismisses by default, with the option cleared before the dialog
// is first shown.
TEST_F(ScrimTest, ScrimDismissalCanBeSwitchedOff) {
  o.dismiss_on_scrim = false;
  settle();
  EXPECT_FALSE(step(scrim_point, true));
  EXPECT_FALSE(step(scrim_point, false));
}

class EscapeTest : public ::testing::Test {
protected:
  test::Harness h;
  // Escape stays down until release_keys(); the dialog sees either change only when the next frame
  // runs.
  void press_escape(bool ctrl = false) {
    h.key(ImGuiKey_Escape, true);
    h.io().KeyCtrl = ctrl;
  }
  void release_keys() {
    h.key(ImGuiKey_Escape, false);
    h.io().KeyCtrl = false;
  }
};

// The dialog shown later in the frame is the upper one, and it alone takes the key.
TEST_F(EscapeTest, DismissesOnlyTheTopmostModal) {
  ModalOptions a = options("lower"), b = options("upper");
  ModalResult ra, rb;
  auto both = [&] {
    h.frame([&] {
      ra = Modal::show(h.ctx(), a, [] {});
      rb = Modal::show(h.ctx(), b, [] {});
    });
  };
  // Both dialogs have been open for two frames before the key arrives.
  both();
  both();
  press_escape();
  both();
  EXPECT_FALSE(ra.dismissed);
  EXPECT_TRUE(rb.dismissed);
  release_keys();
  both();
  // One press closes one dialog: with the key up again, the lower one must not follow in the next
  // frame.
  EXPECT_FALSE(ra.dismissed || rb.dismissed);
}

TEST_F(EscapeTest, ModifiersPopupsAndTheOptionPreventIt) {
  ModalOptions o = options("escape");
  show(h, o);
  press_escape(true);
  EXPECT_FALSE(show(h, o).dismissed);
  release_keys();
  show(h, o);

  // A popup is open.
  bool dismissed = false;
  // OpenPopup is called once, and BeginPopup in the later frames keeps the menu alive. `dismissed`
  // is overwritten each time, so the final check concerns the frame with Escape down.
  auto with_popup = [&](bool open_now) {
    h.frame([&] {
      if (open_now) ImGui::OpenPopup("menu");
      if (ImGui::BeginPopup("menu")) {
        ImGui::TextUnformatted("item");
        ImGui::EndPopup();
      }
      dismissed = Modal::show(h.ctx(), o, [] {}).dismissed;
    });
  };
  with_popup(true);
  with_popup(false);
  press_escape();
  with_popup(false);
  EXPECT_FALSE(dismissed);
}

TEST_F(EscapeTest, OptionOffKeepsTheDialog) {
  ModalOptions o = options("no-escape");
  o.dismiss_on_escape = false;
  show(h, o);
  press_escape();
  EXPECT_FALSE(show(h, o).dismissed);
}

// Times are absolute seconds. The entrance starts at 1.0 with a clear scrim and a 12-point offset,
// is under way at 1.1 and has reached the default ModalMotion, its rest state, by 1.3. A single
// pass without the call is enough to make it start over at 1.5.
TEST(ModalEntrance, KeepsItsClockAcrossPassesAndReplaysAfterAGap) {
  test::Harness h;
  const Id id = id_of("entrance");
  ModalMotion m;
  h.frame_at(1.0, [&] { m = Modal::enter(h.ctx(), id, false); });
  EXPECT_FLOAT_EQ(m.scrim, 0.0f);
  EXPECT_FLOAT_EQ(m.offset, 12.0f);
  h.frame_at(1.1, [&] { m = Modal::enter(h.ctx(), id, false); });
  EXPECT_GT(m.scrim, 0.5f);
  EXPECT_LT(m.lift, 1.0f);
  h.frame_at(1.3, [&] { m = Modal::enter(h.ctx(), id, false); });
  EXPECT_EQ(m, ModalMotion{});
  h.frame_at(1.4, [] {});  // one pass without the dialog
  h.frame_at(1.5, [&] { m = Modal::enter(h.ctx(), id, false); });
  EXPECT_FLOAT_EQ(m.scrim, 0.0f);
  EXPECT_FLOAT_EQ(m.offset, 12.0f);
}

TEST(ModalEntrance, StartupAndReducedMotionShowTheRestState) {
  test::Harness h;
  ModalMotion m;
  // Even the first pass is at rest when the startup argument is true.
  h.frame_at(1.0, [&] { m = Modal::enter(h.ctx(), id_of("s"), true); });
  EXPECT_EQ(m, ModalMotion{});
  Theme t = Theme::dark_preset();
  t.reduced_motion = true;
  // A new id, so without reduced motion this first pass would begin at scrim 0 and offset 12.
  h.frame_at(1.0, [&] {
    Theme::install(t, h.ctx());
    m = Modal::enter(h.ctx(), id_of("r"), false);
  });
  EXPECT_EQ(m, ModalMotion{});
}

// Finds the title by its vertex colour and compares its extent with the close button's left edge.
// This works only at full opacity, because a fading title would be drawn in another colour.
TEST(ModalHeader, ALongTitleWrapsInsideItsColumn) {
  test::Harness h({800, 600});
  Theme::install(Theme::dark_preset(), h.ctx());
  set_access_recording(true, h.ctx());
  ModalOptions o = options("long-title");
  o.width = 300.0f;
  o.tone = Tone::Accent;
  o.title = "A title far too long to stand on one line of a three hundred point dialog";
  o.startup = true;  // at rest: the content at full opacity
  ModalResult r;
  for (int i = 0; i < 3; ++i) {
    h.frame([&] {
      Theme::install(Theme::dark_preset(), h.ctx());
      r = Modal::show(h.ctx(), o, [] {});
    });
  }
  const AccessReport* close = nullptr;
  for (const AccessReport& a : access_reports(h.ctx()))
    if (a.label == "Close") close = &a;
  ASSERT_NE(close, nullptr);
  const ImU32 title = Theme::dark_preset().text.imu32();
  float right = 0.0f, bottom = 0.0f;
  for (int l = 0; l < h.draw_data()->CmdListsCount; ++l)
    for (const ImDrawVert& v : h.draw_data()->CmdLists[l]->VtxBuffer)
      if (v.col == title && v.pos.y < r.rect.Min.y + 120.0f && v.pos.y > r.rect.Min.y) {
        right = std::fmax(right, v.pos.x);
        bottom = std::fmax(bottom, v.pos.y);
      }
  // Proves that some title vertices were matched; with none, `right` would stay 0 and the next
  // check would pass for nothing.
  EXPECT_GT(right, 0.0f);
  EXPECT_LT(right, close->min.x);
  EXPECT_GT(bottom - r.rect.Min.y, 15.0f + 2.0f * 15.0f);  // more than one line
}

TEST(ModalHeader, CloseButtonDismissesByPointerAndIsReported) {
  test::Harness h;
  set_access_recording(true, h.ctx());
  const ModalOptions o = options("close");
  ModalResult r;
  for (int i = 0; i < 3; ++i) r = show(h, o);
  const AccessReport* close = nullptr;
  for (const AccessReport& a : access_reports(h.ctx()))
    if (a.label == "Close" && a.role == Role::Button) close = &a;
  ASSERT_NE(close, nullptr);
  // The centre is worked out before more frames run, so the clicks don't depend on the pointer
  // into the reports.
  const ImVec2 c((close->min.x + close->max.x) / 2, (close->min.y + close->max.y) / 2);
  EXPECT_GT(c.x, r.rect.Max.x - 50.0f);
  EXPECT_LT(c.y, r.rect.Min.y + 50.0f);
  // The pointer rests on the button for one frame before the press, and the dismissal comes with
  // the release, not the press.
  h.mouse_move(c);
  show(h, o);
  h.mouse_button(0, true);
  EXPECT_FALSE(show(h, o).dismissed);
  h.mouse_button(0, false);
  EXPECT_TRUE(show(h, o).dismissed);
}

}  // namespace
}  // namespace kit
