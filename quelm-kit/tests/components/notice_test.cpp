/*
 * Checks notices, progress bars and tone pills. Layout, icon choice, message shortening and
 * percent text are tested as plain function calls, without a frame. The drawing tests run in
 * harness frames and look at the returned rectangles, at exact colours among the recorded
 * vertices, and at the access reports, which also tell where a notice's inner buttons lie. Hover,
 * clicks and the moving fill carry state from frame to frame, so the order of the frames in those
 * tests matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "components/draw.hpp"
#include "kit/catalog.hpp"
#include "kit/components/notice.hpp"
#include "kit/theme.hpp"
#include "kit_frame.hpp"

namespace {

using kit::Colour;
using kit::Notice;
using kit::ProgressBar;
using kit::Response;
using kit::Theme;
using kit::Tone;
using kit::test::Harness;
using kit::test::themed_frame;

// The text gets what is left after 30 points, and a dismiss button takes 30 more: 100 - 30 = 70.
// The action is its text plus 22, but at least 76: a text of 40 would give 62 and is raised, while
// 100 gives 122. A width of 150 is already wide but still too small to put the action on the same
// line.
TEST(Notice, LayoutByWidth) {
  Notice::Layout l = Notice::layout(100, std::nullopt, false);
  EXPECT_FLOAT_EQ(l.rest, 70);
  EXPECT_FALSE(l.wide);
  l = Notice::layout(150, 40.0f, false);
  EXPECT_TRUE(l.wide);
  EXPECT_FALSE(l.action_inline);
  EXPECT_FLOAT_EQ(l.action_width, 76);
  l = Notice::layout(500, 100.0f, true);
  EXPECT_TRUE(l.action_inline);
  EXPECT_FLOAT_EQ(l.action_width, 122);
  // A negative width counts as 1, but the 60 points are still taken off, so `rest` can be
  // negative.
  EXPECT_FLOAT_EQ(Notice::layout(-5, std::nullopt, true).rest, 1 - 60);
}

TEST(Notice, IconsByTone) {
  EXPECT_EQ(Notice::icon_for(Tone::Success), kit::IconKind::Check);
  EXPECT_EQ(Notice::icon_for(Tone::Warning), kit::IconKind::Warning);
  EXPECT_EQ(Notice::icon_for(Tone::Danger), kit::IconKind::AlertCircle);
  EXPECT_EQ(Notice::icon_for(Tone::Neutral), kit::IconKind::Info);
  EXPECT_EQ(Notice::icon_for(Tone::Accent), kit::IconKind::Info);
}

// A long message is cut to a few lines, so what follows the notice stays in
// view; the whole message shows on hover.
TEST(Notice, ALongMessageIsCutAndShownWholeOnHover) {
  Harness h({800, 600});
  const Theme theme = Theme::dark_preset();
  // The 4000 letters have no space among them, so the message cannot be broken between words.
  const std::string whole = "invalid chord name: " + std::string(4000, 'x');
  EXPECT_EQ(Notice::shown_message("Saved"), "Saved");
  const std::string shown = Notice::shown_message(whole);
  // The limit is in bytes, since size() counts bytes, and the ellipsis is included in it.
  EXPECT_LE(shown.size(), Notice::kMessageLimit);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  // The ellipsis takes three bytes in UTF-8. Searching backwards from position 0 can only match at
  // the start, so this checks that the rest is an unchanged beginning of the message.
  EXPECT_EQ(whole.rfind(shown.substr(0, shown.size() - 3), 0), 0u);

  kit::NoticeResponse r;
  const auto frame = [&] { themed_frame(h, theme, [&] { r = Notice::show({.message = whole, .tone = Tone::Danger}); }); };
  frame();
  EXPECT_LT(r.response.rect.GetHeight(), 250.0f) << "the notice is as tall as the whole text";
  // Two frames follow the move: ImGui works out a window's ContentSize from what was laid out in
  // the frame before, so a tooltip that has just appeared does not have its size yet.
  h.mouse_move(r.response.rect.GetCenter());
  frame();
  frame();
  const ImGuiWindow* tip = nullptr;
  // ImGui keeps windows in this list after they stop being drawn, so the flag alone is not enough;
  // Active picks the tooltip of the current frame.
  for (const ImGuiWindow* w : h.ctx()->Windows)
    if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) tip = w;
  ASSERT_NE(tip, nullptr) << "no hover text";
  EXPECT_GT(tip->ContentSize.y, 200.0f) << "the hover text holds the whole message";
}

TEST(Notice, TintedCircleOnlyForTones) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  for (Tone tone : {Tone::Neutral, Tone::Success}) {
    kit::test::Added a;
    themed_frame(h, theme, [&] {
      a = kit::test::record([&] { Notice::show({.message = "Saved", .tone = tone}); });
    });
    const Colour tc = kit::draw::tone_colour(theme, tone);
    const Colour circle = Colour::from_unmultiplied(tc.r, tc.g, tc.b, 28);
    // The circle is looked for by its exact colour, the tone at alpha 28. Neutral must not produce
    // it, Success must.
    EXPECT_EQ(a.any_of(h.draw_list(), circle.imu32()), tone != Tone::Neutral);
  }
}

TEST(Notice, DismissAndActionClicks) {
  Harness h;
  const Theme theme = Theme::light_preset();
  kit::NoticeResponse r;
  ImRect action_rect, dismiss_rect;
  auto body = [&] {
    r = Notice::show({.action = "Retry", .message = "The download did not complete", .dismiss_label = "Dismiss",
                      .tone = Tone::Danger, .dismissible = true});
  };
  themed_frame(h, theme, body);
  // The response has one rectangle for the whole notice, so the buttons are found through their
  // access reports. Recording has to be on before the frame that is to be read.
  kit::set_access_recording(true, h.ctx());
  themed_frame(h, theme, body);
  for (const kit::AccessReport& rep : kit::access_reports(h.ctx())) {
    if (rep.label == "Retry") action_rect = ImRect(rep.min, rep.max);
    if (rep.label == "Dismiss") dismiss_rect = ImRect(rep.min, rep.max);
  }
  // A button that was not reported leaves its rectangle at zero size; stopping here keeps the
  // clicks below from going to the corner of the window.
  ASSERT_GT(action_rect.GetWidth(), 0);
  ASSERT_GT(dismiss_rect.GetWidth(), 0);
  EXPECT_LT(action_rect.Max.x, dismiss_rect.Min.x);  // the dismiss button sits at the far right
  EXPECT_LE(dismiss_rect.Max.x, r.response.rect.Max.x);
  // The notice is drawn again even after the dismiss click, as the body does not act on it. `r` is
  // replaced on every frame and holds only the result of the last release.
  for (ImRect target : {dismiss_rect, action_rect}) {
    h.mouse_move(target.GetCenter());
    themed_frame(h, theme, body);
    h.mouse_button(0, true);
    themed_frame(h, theme, body);
    h.mouse_button(0, false);
    themed_frame(h, theme, body);
  }
  // The last click was the action's; the dismiss click came before it.
  EXPECT_TRUE(r.action_clicked);
  EXPECT_FALSE(r.dismissed);
}

TEST(ProgressBar, PercentText) {
  // 42.6 percent rounds to 43, and a missing language formats like English. German and Russian put
  // a no-break space before the sign. Values below 0 and NaN both come out as 0.
  EXPECT_EQ(ProgressBar::percent_text(0.426f, std::nullopt), "43%");
  EXPECT_EQ(ProgressBar::percent_text(0.426f, kit::KitLanguage::En), "43%");
  EXPECT_EQ(ProgressBar::percent_text(0.426f, kit::KitLanguage::De), "43\u00A0%");
  EXPECT_EQ(ProgressBar::percent_text(0.426f, kit::KitLanguage::ZhCn), "43%");
  EXPECT_EQ(ProgressBar::percent_text(-3.0f, kit::KitLanguage::Ru), "0\u00A0%");
  EXPECT_EQ(ProgressBar::percent_text(NAN, std::nullopt), "0%");
}

TEST(ProgressBar, BusySegmentStandsStillUnderReducedMotion) {
  Harness h({400, 300});
  Theme theme = Theme::dark_preset();
  theme.reduced_motion = true;
  kit::test::Added a;
  Response r;
  themed_frame(h, theme, [&] { a = kit::test::record([&] { r = ProgressBar::show({.height = 8, .busy = true}); }); });
  const ImRect seg = a.extent_of(h.draw_list(), theme.accent.imu32());
  const float w = r.rect.GetWidth();
  // The resting segment is 30 percent of the bar and sits in its middle, from 0.35 to 0.65 of the
  // width.
  EXPECT_NEAR(seg.Min.x - r.rect.Min.x, 0.35f * w, 1.0f);
  EXPECT_NEAR(seg.Max.x - r.rect.Min.x, 0.65f * w, 1.0f);
}

TEST(ProgressBar, FillGlowAndReport) {
  Harness h({400, 300});
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::light_preset();
  kit::test::Added a;
  Response r;
  ProgressBar bar{.label = "Rendering", .fraction = 0.0f, .height = 8, .tone = Tone::Success, .show_value = true};
  auto body = [&] { a = kit::test::record([&] { r = ProgressBar::show(bar); }); };
  themed_frame(h, theme, body);
  EXPECT_FALSE(a.any_rgb(h.draw_list(), theme.success.imu32()));  // only the track at 0
  bar.fraction = 0.01f;  // shorter than the bar is high
  themed_frame(h, theme, body);
  // The frame before sets the new target; this one lets a whole second pass so that the animated
  // fill arrives before it is measured.
  themed_frame(h, theme, body, 1.0);  // the fill has moved there
  const ImRect fill = a.extent_of(h.draw_list(), theme.success.imu32());
  // One percent of a bar in a 400-point window is at most 4 points, so the fill is widened to the
  // bar's height of 8.
  EXPECT_NEAR(fill.GetWidth(), 8.0f, 1.01f);
  EXPECT_TRUE(a.any_of(h.draw_list(), kit::draw::scale(theme.success, 0.18f).imu32()));
  const auto reports = kit::access_reports(h.ctx());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].role, kit::Role::ProgressIndicator);
  EXPECT_EQ(reports[0].label, "Rendering");
  // The reported value is in percent: a fraction of 0.01 is reported as 1.
  EXPECT_EQ(reports[0].value, 1.0f);
  // A bar lower than 5 points has no glow.
  bar.height = 4;
  themed_frame(h, theme, body, 1.0);
  EXPECT_FALSE(a.any_of(h.draw_list(), kit::draw::scale(theme.success, 0.18f).imu32()));
}

TEST(TonePill, SizeAndTint) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  Response r;
  float w = 0, ht = 0;
  themed_frame(h, theme, [&] {
    r = kit::TonePill::show({.text = "v0.2.2", .tone = Tone::Accent});
    // Measured in the same frame and at the pill's text size of 11; the pill adds 14 to the width
    // and 6 to the height.
    const ImVec2 s = ImGui::GetFont()->CalcTextSizeA(11, FLT_MAX, 0, "v0.2.2");
    w = s.x;
    ht = s.y;
  });
  EXPECT_FLOAT_EQ(r.rect.GetWidth(), w + 14);
  EXPECT_FLOAT_EQ(r.rect.GetHeight(), ht + 6);
}

}  // namespace

namespace {

TEST(Notice, NarrowFrameStacksTheNotice) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  const Colour tc = theme.success;
  const Colour circle = Colour::from_unmultiplied(tc.r, tc.g, tc.b, 28);
  for (auto [width, wide] : {std::pair{100.0f, false}, std::pair{150.0f, true}}) {
    bool tinted = false;
    float avail = 0;
    themed_frame(h, theme, [&] {
      // A child without a border has no window padding, so the notice sees the full width; the
      // check on `avail` below confirms it. After 30 points are taken off, 70 remain in the narrow
      // case and 120 in the wide one.
      ImGui::BeginChild("frame", {width, 300});
      avail = ImGui::GetContentRegionAvail().x;
      const kit::test::Added a = kit::test::record([&] {
        Notice::show({.message = "Installed", .detail = "Restart to finish.", .tone = Tone::Success});
      });
      // A child window has a draw list of its own, and the recorded indices refer to that list, so
      // the search must happen before EndChild.
      tinted = a.any_of(ImGui::GetWindowDrawList(), circle.imu32());
      ImGui::EndChild();
    });
    EXPECT_FLOAT_EQ(avail, width);
    EXPECT_EQ(tinted, wide) << width;  // only the wide layout has the tinted circle
  }
}

}  // namespace
