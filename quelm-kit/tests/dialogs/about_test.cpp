/*
 * Checks the diagnostics text, the dialog texts, the about sheet with its header and footer
 * layout, and the latch that carries an answer over a discarded pass. AboutTest joins a Harness to
 * a FakeWindow and switches access recording on, so its tests find buttons by label in the last
 * frame's reports and click where they were drawn. Each frame shows the sheet once and yields that
 * frame's outcome. A frame must therefore run before anything can be found, which is why the tests
 * settle first.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cmath>

#include "fake_window.hpp"
#include "harness.hpp"
#include "kit/dialogs/about.hpp"
#include "kit/window/native.hpp"

namespace kit {
namespace {

using test::find_report;

ImVec2 centre_of(const AccessReport& a) { return (a.min + a.max) * 0.5f; }

// Sets the name, version and id only. Tests add the rows, path, buttons or addresses they need.
AboutInfo tavrino() {
  AboutInfo info;
  info.name = "Tavrino";
  info.version = "0.2.2";
  info.id = id_of("tavrino-about");
  return info;
}

TEST(Diagnostics, WithoutRowsGivesThreeLines) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  if (std::string_view(u.machine) != "x86_64") GTEST_SKIP() << "the expected text is that of an x86_64 machine";
  const std::string text = diagnostics::text(tavrino(), DialogTexts::english());
  EXPECT_EQ(text, "Tavrino v0.2.2\nBuild: Official Direct Release\nPlatform: Linux \u00B7 x86_64\n");
  // Equal capacity and size show that the text was built in a buffer of exactly its final length.
  EXPECT_EQ(text.capacity(), text.size());
}

// The rows follow the platform line in their given order and the path comes last. A row's flag,
// false for Audio and true for Renderer, does not alter its line, and the path button's label is
// left out.
TEST(Diagnostics, RowsThenThePathUnshortened) {
  if (dialogs::platform_text() != "Linux \u00B7 x86_64") GTEST_SKIP() << "the expected text is that of an x86_64 machine";
  AboutInfo info = tavrino();
  info.rows = {{"Audio", "ALSA default", false}, {"Renderer", "OpenGL 3.3", true}};
  info.path_row = PathRow{"Preferences", "/home/ana/.config/tavrino", "Open", ""};
  const std::string text = diagnostics::text(info, DialogTexts::english());
  EXPECT_EQ(text,
            "Tavrino v0.2.2\nBuild: Official Direct Release\nPlatform: Linux \u00B7 x86_64\n"
            "Audio: ALSA default\nRenderer: OpenGL 3.3\nPreferences: /home/ana/.config/tavrino\n");
}

TEST(DialogTextsTest, FollowTheActiveKitLanguage) {
  test::Harness h;
  EXPECT_EQ(DialogTexts::current(h.ctx())[DialogTexts::kClose], "Close");
  i18n::select_kit_language(h.ctx(), KitLanguage::ZhCn);
  EXPECT_EQ(DialogTexts::current(h.ctx())[DialogTexts::kClose], "关闭");
  EXPECT_TRUE(DialogTexts::current(h.ctx())[DialogTexts::kCopyright].empty());
  dialogs::set_maker_settings(h.ctx(), {"", "", "\u00A9 2026 Maker"});
  EXPECT_EQ(DialogTexts::current(h.ctx())[DialogTexts::kCopyright], "\u00A9 2026 Maker");
}

// The kit is handed a pointer to native, so native is a member and lasts through every frame of
// the test.
class AboutTest : public ::testing::Test {
protected:
  AboutTest() {
    set_access_recording(true, h.ctx());
    window::install_native(h.ctx(), &native);
  }
  // The time step is a parameter so that a test can jump ahead in time without waiting.
  AboutOutcome frame(double dt = 1.0 / 60.0) {
    AboutOutcome out = AboutOutcome::Nothing;
    h.frame([&] { out = AboutSheet::show({&info, id_of("tavrino-about"), 424.0f}, h.ctx()); }, dt);
    return out;
  }
  // Moves to the item, presses and releases it; returns the outcome of the release frame.
  AboutOutcome click(std::string_view label) {
    // The report is used only before the next frame runs, as that frame may replace the list it
    // points into. ASSERT_NE cannot be used in a function that returns a value, hence the
    // expectation followed by an explicit return.
    const AccessReport* a = find_report(h.ctx(), label);
    EXPECT_NE(a, nullptr) << label;
    if (a == nullptr) return AboutOutcome::Nothing;
    h.mouse_move(centre_of(*a));
    frame();
    h.mouse_button(0, true);
    frame();
    h.mouse_button(0, false);
    return frame();
  }
  // Twenty frames of 1/60 s make about 0.33 s, enough for the sheet's entrance motion to end.
  void settle() {
    for (int i = 0; i < 20; ++i) frame();
  }

  test::Harness h{{1000, 800}};
  test::FakeWindow native;
  AboutInfo info = tavrino();
};

// Widths below 240 are raised to it, 424 passes unchanged, and infinity or NaN gives 520.
TEST(AboutWidth, RequestedWidthIsRaisedAndNonFiniteFallsBack) {
  EXPECT_FLOAT_EQ(AboutSheet::sheet_width(200.0f), 240.0f);
  EXPECT_FLOAT_EQ(AboutSheet::sheet_width(424.0f), 424.0f);
  EXPECT_FLOAT_EQ(AboutSheet::sheet_width(INFINITY), 520.0f);
  EXPECT_FLOAT_EQ(AboutSheet::sheet_width(std::nanf("")), 520.0f);
}

TEST_F(AboutTest, EscapeDismissesOnce) {
  settle();
  h.key(ImGuiKey_Escape, true);
  EXPECT_EQ(frame(), AboutOutcome::Dismissed);
  h.key(ImGuiKey_Escape, false);
  // The sheet is still being shown here, since hiding it after a dismissal is the caller's job.
  // The outcome must not repeat.
  EXPECT_EQ(frame(), AboutOutcome::Nothing);
}

TEST_F(AboutTest, CopyInfoCopiesTheDiagnosticsAndShowsCopiedFor1_8Seconds) {
  settle();
  EXPECT_EQ(click("Copy Info"), AboutOutcome::Secondary);
  EXPECT_STREQ(ImGui::GetClipboardText(), diagnostics::text(info, DialogTexts::english()).c_str());
  // The new label is looked for in the frame after the click. About 1.02 s have passed after the
  // one-second step, still within 1.8 s, and about 1.92 s after the next, when the old label is
  // back.
  frame();
  EXPECT_NE(find_report(h.ctx(), "Copied"), nullptr);
  frame(1.0);
  EXPECT_NE(find_report(h.ctx(), "Copied"), nullptr);
  frame(0.9);
  EXPECT_EQ(find_report(h.ctx(), "Copied"), nullptr);
  EXPECT_NE(find_report(h.ctx(), "Copy Info"), nullptr);
}

TEST_F(AboutTest, FooterButtonsAndPathRowGiveTheirOutcomes) {
  info.show_notices = true;
  info.show_shortcuts = true;
  info.path_row = PathRow{"Preferences", "/home/ana/.config/tavrino", "Show", ""};
  settle();
  // Both positions are compared before the clicks below, whose frames may replace the reports.
  const AccessReport* notices = find_report(h.ctx(), "Notices");
  const AccessReport* shortcuts = find_report(h.ctx(), "Shortcuts");
  ASSERT_TRUE(notices && shortcuts);
  EXPECT_LT(shortcuts->max.x, notices->min.x);  // Shortcuts, Notices from left to right
  EXPECT_EQ(click("Notices"), AboutOutcome::Notices);
  EXPECT_EQ(click("Shortcuts"), AboutOutcome::Shortcuts);
  EXPECT_EQ(click("Show"), AboutOutcome::Primary);
}

TEST_F(AboutTest, LinksOpenTheirAddressesAndEmptyAddressesHideTheirLinks) {
  settle();
  EXPECT_EQ(find_report(h.ctx(), "Website"), nullptr);
  EXPECT_EQ(find_report(h.ctx(), "Privacy Policy"), nullptr);

  dialogs::set_maker_settings(h.ctx(), {"https://maker.example/", "https://maker.example/privacy", "\u00A9 Maker"});
  settle();
  ASSERT_NE(find_report(h.ctx(), "Website"), nullptr);
  EXPECT_EQ(find_report(h.ctx(), "Website")->role, Role::Link);
  click("Website");
  click("Privacy Policy");
  EXPECT_EQ(native.opened, (std::vector<std::string>{"https://maker.example/", "https://maker.example/privacy"}));

  // The product's own page replaces the maker's; an address that is not a web address is not opened.
  info.website = "file:///etc/passwd";
  settle();
  click("Website");
  // click() fails the test if the link is missing, so a count still at 2 means the link was shown
  // and clicked but its address was not passed on.
  EXPECT_EQ(native.opened.size(), 2u);
}

// Without buttons the footer stays in one row even at a width of 10. With Notices the width
// decides: it stacks at 100 and fits at 2000.
TEST(AboutFooter, WithoutButtonsNeverStacks) {
  test::Harness h;
  h.frame([] {});
  AboutInfo info = tavrino();
  const MakerSettings maker{"https://a.example/", "https://a.example/p", "\u00A9 A very long copyright line"};
  EXPECT_FALSE(InfoPanel::footer_stacks(info, DialogTexts::english(), maker, 10.0f));
  info.show_notices = true;
  EXPECT_TRUE(InfoPanel::footer_stacks(info, DialogTexts::english(), maker, 100.0f));
  EXPECT_FALSE(InfoPanel::footer_stacks(info, DialogTexts::english(), maker, 2000.0f));
}

TEST(InfoHeader, AVersionRowWiderThanThePanelStartsAtItsLeftEdge) {
  test::Harness h({220, 400});
  AboutInfo info = tavrino();
  info.version = "0.2.2-nightly-build-with-a-very-long-identifier";
  float left = 0.0f;
  int first = 0;
  h.frame([&] {
    left = ImGui::GetCursorScreenPos().x;
    // Vertices already in the list are skipped, so the minimum below covers only what the header
    // draws. If it drew nothing, min_x would stay at FLT_MAX and the upper bound would fail.
    first = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    InfoPanel::header(h.ctx(), Theme::dark_preset(), info, DialogTexts::english());
  });
  float min_x = FLT_MAX;
  const ImDrawList* dl = h.draw_list();
  for (int i = first; i < dl->VtxBuffer.Size; ++i) min_x = std::fmin(min_x, dl->VtxBuffer[i].pos.x);
  EXPECT_GE(min_x, left - 1.0f);  // the anti-aliasing fringe of the chip's outline
  EXPECT_LT(min_x, left + 1.0f);
}

// An answer of 1 given in a discarded pass is held under the id: that call returns 0, the next
// returns 1 although it passes 0, and the one after returns 0 again. Starting from 9 shows that
// the first 0 was really written.
TEST(LatchResult, AnAnswerInADiscardedPassArrivesInTheNextKeptPass) {
  test::Harness h;
  const Id id = id_of("latch");
  std::uint8_t out = 9;
  h.frame([&] {
    request_discard(h.ctx());
    out = dialogs::latch_result(h.ctx(), id, 0, 1);
  });
  EXPECT_EQ(out, 0);
  h.frame([&] { out = dialogs::latch_result(h.ctx(), id, 0, 0); });
  EXPECT_EQ(out, 1);
  h.frame([&] { out = dialogs::latch_result(h.ctx(), id, 0, 0); });
  EXPECT_EQ(out, 0);
}

}  // namespace
}  // namespace kit
