/*
 * Checks the icon button's size table, its status dot and its click and accessibility results.
 * Each test draws the button in harness frames with a theme installed, then reads the returned
 * response, the recorded vertices or the access reports. Input tests need an earlier frame, since
 * the button's rectangle is known only once it has been drawn.
 */
#include <gtest/gtest.h>

#include "kit/components/icon_button.hpp"
#include "kit/theme.hpp"
#include "kit_frame.hpp"

namespace {

using kit::IconButton;
using kit::Response;
using kit::Theme;
using kit::test::Harness;
using kit::test::themed_frame;

TEST(IconButton, SizeVariants) {
  Harness h;
  struct Case {
    std::uint8_t size;
    bool comfortable;
    // Size 0 is the one that is tried in both densities: 28 points when comfortable, 24 when not.
    // Size 3 is not square, so width and height are listed apart.
    float w, h, radius;
  } cases[] = {{0, true, 28, 28, 6}, {0, false, 24, 24, 6}, {1, true, 24, 24, 6}, {2, false, 28, 28, 6},
               {3, true, 30, 26, 6}, {4, false, 34, 34, 7}};
  for (const Case& c : cases) {
    Theme theme = Theme::light_preset();
    theme.comfortable = c.comfortable;
    Response r;
    themed_frame(h, theme, [&] { r = IconButton::show({.hover_text = "Close", .size = c.size}); });
    // The cast makes a failure print a number; a std::uint8_t would be streamed as a character.
    EXPECT_FLOAT_EQ(r.rect.GetWidth(), c.w) << int(c.size);
    EXPECT_FLOAT_EQ(r.rect.GetHeight(), c.h) << int(c.size);
    EXPECT_FLOAT_EQ(IconButton::box(c.size, c.comfortable).radius(), c.radius);
  }
}

TEST(IconButton, DotOnlyWhenSet) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  // Neutral is a tone like the others and gets a dot; only kNoTone leaves it out. The surface
  // colour among the button's vertices tells the two cases apart.
  for (auto [dot, expect] : {std::pair{kit::kNoTone, false}, std::pair{kit::Tone::Neutral, true}}) {
    kit::test::Added a;
    themed_frame(h, theme, [&] { a = kit::test::record([&] { IconButton::show({.icon = kit::IconKind::Bell, .dot = dot}); }); });
    EXPECT_EQ(a.any_of(h.draw_list(), theme.surface.imu32()), expect);
  }
}

TEST(IconButton, DisabledNeverHoversAndClickAndReport) {
  Harness h;
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::dark_preset();
  Response r;
  bool disabled = false;
  // The body reads `disabled` by reference, so the later frames draw the same button inside a
  // disabled block without a second lambda.
  auto body = [&] {
    if (disabled) ImGui::BeginDisabled();
    r = IconButton::show({.hover_text = "Remove step", .icon = kit::IconKind::Trash, .selected = true});
    if (disabled) ImGui::EndDisabled();
  };
  themed_frame(h, theme, body);
  h.mouse_move(r.rect.GetCenter());
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  EXPECT_TRUE(r.clicked);
  const auto reports = kit::access_reports(h.ctx());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].label, "Remove step");
  EXPECT_EQ(reports[0].selected, true);
  disabled = true;
  // The pointer still rests on the button from before, so this repeats the press and release that
  // clicked it, now with the button disabled.
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  EXPECT_FALSE(r.clicked);
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(kit::access_reports(h.ctx())[0].enabled);
}

}  // namespace
