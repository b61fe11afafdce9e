#include <gtest/gtest.h>

#include "kit/components/button.hpp"
#include "kit_frame.hpp"

namespace {

using kit::Button;
using kit::ButtonStyle;
using kit::Colour;
using kit::ControlSize;
using kit::IconKind;
using kit::Response;
using kit::Theme;
using kit::test::Harness;
using kit::test::themed_frame;

TEST(Button, IconOnlyButtonsAreSquare) {
  Harness h;
  struct Case {
    ControlSize size;
    bool comfortable;
    float side;
  } cases[] = {{ControlSize::Small, true, 24}, {ControlSize::Medium, false, 28}, {ControlSize::Large, true, 34},
               {ControlSize::Default, true, 28}, {ControlSize::Default, false, 24}};
  for (const Case& c : cases) {
    Theme theme = Theme::dark_preset();
    theme.comfortable = c.comfortable;
    Response r;
    themed_frame(h, theme, [&] { r = Button::ui({.leading_icon = IconKind::Close, .size = c.size}); });
    EXPECT_FLOAT_EQ(r.rect.GetWidth(), c.side);
    EXPECT_FLOAT_EQ(r.rect.GetHeight(), c.side);
  }
}

TEST(Button, ColourSets) {
  const Theme dark = Theme::dark_preset(), light = Theme::light_preset();
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Danger, false).base, Colour::hex(0xC42622));
  EXPECT_EQ(kit::ButtonColours::for_style(light, ButtonStyle::Danger, false).base, light.danger);
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Danger, false).content, Colour::rgb(255, 255, 255));
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Ghost, false).base, Colour::transparent());
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Ghost, true).base, dark.accent_soft);
  EXPECT_EQ(kit::ButtonColours::for_style(light, ButtonStyle::Secondary, false).hover, light.surface_hover);
  EXPECT_FALSE(kit::ButtonColours::for_style(dark, ButtonStyle::Primary, false).outline);
}

TEST(Button, MetricsPaddingsAndWidths) {
  // Label and leading icon: left padding P - 2 (at least 6).
  auto m = kit::ButtonMetrics::measure(500, true, false, true, false, 40, false, 0, 16, 12, 0, false, 28);
  EXPECT_FLOAT_EQ(m.left_padding, 10);
  EXPECT_FLOAT_EQ(m.leading_slot, 22.5f);
  EXPECT_FLOAT_EQ(m.width, 22.5f + 40 + 10 + 12);
  m = kit::ButtonMetrics::measure(500, true, false, true, true, 40, false, 0, 14, 7, 0, false, 24);
  EXPECT_FLOAT_EQ(m.left_padding, 6);
  EXPECT_FLOAT_EQ(m.width, 20.5f * 2 + 40 + 6 + 6);
  m = kit::ButtonMetrics::measure(500, true, true, false, false, 40, true, 30, 14, 9, 0, false, 24);
  EXPECT_FLOAT_EQ(m.content_width, 13 + 40 + 42);
  // A minimum width, a fill width, and a NaN minimum that gives way.
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(500, true, false, false, false, 10, false, 0, 14, 9, 120, false, 24).width, 120);
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(300, true, false, false, false, 10, false, 0, 14, 9, 0, true, 24).width, 300);
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(10, false, false, false, false, 0, false, 0, 14, 9, 0, true, 24).width, 24);
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(500, true, false, false, false, 10, false, 0, 14, 9, NAN, false, 24).width, 28);
}

TEST(Button, GhostPaintsOnlyItsContentAtRest) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  kit::test::Added added;
  themed_frame(h, theme, [&] {
    added = kit::test::record([] { Button::ui({.label = "Quiet", .style = ButtonStyle::Ghost}); });
  });
  ASSERT_GT(added.v1, added.v0);
  const ImDrawList* dl = h.draw_list();
  for (int i = added.v0; i < added.v1; ++i)
    EXPECT_EQ(dl->VtxBuffer[i].col & 0x00FFFFFFu, theme.text.imu32() & 0x00FFFFFFu);
}

TEST(Button, DisabledPrimaryShowsMutedLabelWithoutShadowOrHighlight) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  kit::test::Added added;
  themed_frame(h, theme, [&] {
    ImGui::BeginDisabled();
    added = kit::test::record([] { Button::ui({.label = "Go", .style = ButtonStyle::Primary}); });
    ImGui::EndDisabled();
  });
  const ImDrawList* dl = h.draw_list();
  EXPECT_TRUE(added.any_rgb(dl, theme.text_muted.imu32()));
  EXPECT_FALSE(added.any_rgb(dl, theme.on_accent.imu32()));
  EXPECT_FALSE(added.any_rgb(dl, IM_COL32(0, 0, 0, 255)));  // no shadow
}

TEST(Button, SpaceOnAFocusedButtonClicksOnceAndIsConsumed) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  int clicks = 0;
  bool pending_after = true;
  Response first, second;
  auto body = [&] {
    first = Button::ui({.label = "First"});
    second = Button::ui({.label = "Second"});
    clicks += first.clicked;
    pending_after = kit::widget::activation_key_pending();
  };
  themed_frame(h, theme, [&] {
    body();
    kit::test::give_focus(first.id);
  });
  clicks = 0;
  themed_frame(h, theme, body);
  EXPECT_TRUE(first.has_focus);
  EXPECT_FALSE(first.clicked);
  h.key(ImGuiKey_Space, true);
  themed_frame(h, theme, body);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(first.keyboard_activated);
  EXPECT_FALSE(second.clicked);
  EXPECT_FALSE(pending_after);
  // Held down, the key does not click again.
  themed_frame(h, theme, body);
  EXPECT_EQ(clicks, 1);
  h.key(ImGuiKey_Space, false);
  h.key(ImGuiKey_Enter, true);
  themed_frame(h, theme, body);
  EXPECT_EQ(clicks, 2);
}

TEST(Button, MouseClickAndAccessibilityReport) {
  Harness h;
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::light_preset();
  Response r;
  auto body = [&] { r = Button::ui({.label = "Save", .selected = true}); };
  themed_frame(h, theme, body);
  h.mouse_move(r.rect.GetCenter());
  themed_frame(h, theme, body);
  EXPECT_TRUE(r.hovered);
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  EXPECT_TRUE(r.held);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  EXPECT_TRUE(r.clicked);
  const auto reports = kit::access_reports(h.ctx());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].role, kit::Role::Button);
  EXPECT_EQ(reports[0].label, "Save");
  EXPECT_EQ(reports[0].selected, true);
}

TEST(Toggle, SizeKnobAndClick) {
  Harness h;
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::dark_preset();
  bool value = false;
  Response r;
  kit::test::Added added;
  auto body = [&] {
    added = kit::test::record([&] { r = kit::Toggle::show({.label = "Loop", .value = &value, .show_label = false}); });
  };
  themed_frame(h, theme, body);
  EXPECT_FLOAT_EQ(r.rect.GetWidth(), 38);
  EXPECT_FLOAT_EQ(r.rect.GetHeight(), 28);
  const ImRect knob = added.extent_of(h.draw_list(), IM_COL32_WHITE);
  EXPECT_NEAR(knob.GetWidth(), 13.0f, 0.6f);  // radius 7, less the anti-aliasing fringe
  h.mouse_move(r.rect.GetCenter());
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  EXPECT_NEAR(added.extent_of(h.draw_list(), IM_COL32_WHITE).GetWidth(), 11.0f, 0.6f);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  EXPECT_TRUE(value);
  EXPECT_TRUE(r.changed);
  const auto reports = kit::access_reports(h.ctx());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].role, kit::Role::Checkbox);
  EXPECT_EQ(reports[0].selected, true);
  // With its label shown the toggle is 49 points wider than the label.
  themed_frame(h, theme, [&] { r = kit::Toggle::show({.label = "Loop", .value = &value}); });
  EXPECT_GT(r.rect.GetWidth(), 49.0f);
}

TEST(Toggle, KnobJumpsUnderReducedMotion) {
  Harness h;
  Theme theme = Theme::dark_preset();
  theme.reduced_motion = true;
  bool value = false;
  kit::test::Added added;
  Response r;
  auto body = [&] { added = kit::test::record([&] { r = kit::Toggle::show({.label = "A", .value = &value}); }); };
  themed_frame(h, theme, body);
  const float off = added.extent_of(h.draw_list(), IM_COL32_WHITE).GetCenter().x;
  value = true;
  themed_frame(h, theme, body);
  EXPECT_NEAR(added.extent_of(h.draw_list(), IM_COL32_WHITE).GetCenter().x - off, 14.0f, 0.01f);
}

TEST(ToneMedallion, CornerRadiusByTone) {
  EXPECT_FLOAT_EQ(kit::ToneMedallion::corner_radius(20, kit::Tone::Accent), 4);
  EXPECT_FLOAT_EQ(kit::ToneMedallion::corner_radius(20, kit::Tone::Danger), 8);
  EXPECT_FLOAT_EQ(kit::ToneMedallion::corner_radius(100, kit::Tone::Neutral), 16);
  Harness h;
  const Theme theme = Theme::dark_preset();
  ImRect rect;
  themed_frame(h, theme, [&] { rect = kit::ToneMedallion::show(40, kit::Tone::Success, theme, true, 0.25f, IconKind::Check); });
  EXPECT_FLOAT_EQ(rect.GetWidth(), 40);
  EXPECT_FLOAT_EQ(rect.GetHeight(), 40);
}

}  // namespace
