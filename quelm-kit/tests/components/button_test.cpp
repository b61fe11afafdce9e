/*
 * Draws buttons, toggles and medallions in test frames and checks their size, colours, input
 * handling and accessibility reports. Most tests share a pattern: a body lambda draws the widget,
 * themed_frame runs it for one frame, and record notes which vertices it added so that the draw
 * list can be examined afterwards. Input given to the harness is seen by the next frame, so a test
 * first runs a frame to learn the widget's rectangle and only then moves the mouse or presses a
 * key. A Response describes the latest frame only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "kit/components/button.hpp"
#include "kit/paint.hpp"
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

// Default is the size whose expected side changes with the comfortable flag here: 28 with it, 24
// without.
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
  // The dark danger base is pinned to a literal colour, whereas the light one has to follow the
  // theme's own danger field.
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Danger, false).base, Colour::hex(0xC42622));
  EXPECT_EQ(kit::ButtonColours::for_style(light, ButtonStyle::Danger, false).base, light.danger);
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Danger, false).content, Colour::rgb(255, 255, 255));
  // A ghost button has no fill of its own until the last argument is true; it then takes the soft
  // accent.
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Ghost, false).base, Colour::transparent());
  EXPECT_EQ(kit::ButtonColours::for_style(dark, ButtonStyle::Ghost, true).base, dark.accent_soft);
  EXPECT_EQ(kit::ButtonColours::for_style(light, ButtonStyle::Secondary, false).hover, light.surface_hover);
  EXPECT_FALSE(kit::ButtonColours::for_style(dark, ButtonStyle::Primary, false).outline);
}

TEST(Button, MetricsPaddingsAndWidths) {
  // Label and leading icon: left padding P - 2 (at least 6).
  auto m = kit::ButtonMetrics::measure(500, true, false, true, false, 40, false, 0, 16, 12, 0, false, 28);
  // The padding passed in is 12, and the icon side takes 2 off it.
  EXPECT_FLOAT_EQ(m.left_padding, 10);
  // The slot is the 16-unit icon plus 6.5; with the 14-unit icon below it becomes 20.5.
  EXPECT_FLOAT_EQ(m.leading_slot, 22.5f);
  // Slot, label, left padding and right padding add up to 84.5.
  EXPECT_FLOAT_EQ(m.width, 22.5f + 40 + 10 + 12);
  m = kit::ButtonMetrics::measure(500, true, false, true, true, 40, false, 0, 14, 7, 0, false, 24);
  // 7 - 2 would be 5, so the lower limit of 6 applies.
  EXPECT_FLOAT_EQ(m.left_padding, 6);
  EXPECT_FLOAT_EQ(m.width, 20.5f * 2 + 40 + 6 + 6);
  m = kit::ButtonMetrics::measure(500, true, true, false, false, 40, true, 30, 14, 9, 0, false, 24);
  EXPECT_FLOAT_EQ(m.content_width, 13 + 40 + 42);
  // A minimum width, a fill width, and a NaN minimum that gives way.
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(500, true, false, false, false, 10, false, 0, 14, 9, 120, false, 24).width, 120);
  // Fill takes the whole available width of 300, although the label and its padding need only 28.
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(300, true, false, false, false, 10, false, 0, 14, 9, 0, true, 24).width, 300);
  // With just 10 available, the width does not drop below the 24 given as the last argument.
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(10, false, false, false, false, 0, false, 0, 14, 9, 0, true, 24).width, 24);
  // NaN must not spread into the layout: the result is the natural width, a label of 10 with
  // padding of 9 on both sides.
  EXPECT_FLOAT_EQ(kit::ButtonMetrics::measure(500, true, false, false, false, 10, false, 0, 14, 9, NAN, false, 24).width, 28);
}

// The label is drawn with the inset it was measured with: for every mix of
// icons, sizes, labels and both themes its glyphs come out exactly as the
// unclipped text would, inside the button, and clear of the trailing icon.
TEST(Button, MeasuredLabelIsNeverClipped) {
  Harness h;
  const std::string_view labels[] = {"Delete", "W", "Export\u2026", "Settings and more"};
  const IconKind leads[] = {kit::kNoIcon, IconKind::Plus};
  const IconKind trails[] = {kit::kNoIcon, IconKind::Trash};
  const ControlSize sizes[] = {ControlSize::Default, ControlSize::Small, ControlSize::Medium, ControlSize::Large};
  for (const bool dark : {true, false}) {
    for (const bool comfortable : {true, false}) {
      Theme theme = dark ? Theme::dark_preset() : Theme::light_preset();
      theme.comfortable = comfortable;
      for (std::string_view label : labels) {
        for (IconKind lead : leads) {
          for (IconKind trail : trails) {
            for (ControlSize size : sizes) {
              // The reference text has to use the very font size the button picks, or the glyph
              // positions could not match.
              const float font_size = kit::ControlMetrics::of(size, comfortable).font_size;
              Response r;
              kit::test::Added button, plain;
              ImVec2 white;
              float label_width = 0;
              // Icon strokes then use the white pixel too: only glyphs sample the atlas.
              ImGui::GetStyle().AntiAliasedLinesUseTex = false;
              // The button and the reference text are drawn in the same frame, so both vertex
              // ranges lie in one draw list and can be compared directly.
              themed_frame(h, theme, [&] {
                // Solid shapes sample this one atlas pixel, which later separates them from
                // glyphs.
                white = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
                label_width = ImGui::GetFont()->CalcTextSizeA(font_size, FLT_MAX, 0.0f, label.data(),
                                                              label.data() + label.size()).x;
                button = kit::test::record([&] {
                  r = Button::ui({.label = label, .leading_icon = lead, .trailing_icon = trail, .size = size});
                });
                // The reference is placed 20 units below the button and needs its rectangle, so it
                // must come after the button.
                plain = kit::test::record([&] {
                  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), font_size, {r.rect.Min.x, r.rect.Max.y + 20},
                                                      0xFFFFFFFFu, label.data(), label.data() + label.size());
                });
              });
              const std::string what = std::string(label) + (lead != kit::kNoIcon ? " +lead" : "") +
                                       (trail != kit::kNoIcon ? " +trail" : "") + " size " +
                                       std::to_string(static_cast<int>(size)) + (dark ? " dark" : " light") +
                                       (comfortable ? " comfortable" : "");
              const ImDrawList* dl = h.draw_list();
              // The buttons here set no style, and the secondary content colour is the one their
              // labels are expected to have.
              const ImU32 ink = kit::ButtonColours::for_style(theme, ButtonStyle::Secondary, false).content.imu32();
              std::vector<ImVec2> glyphs;
              float icon_left = r.rect.Max.x;
              for (int i = button.v0; i < button.v1; ++i) {
                const ImDrawVert& v = dl->VtxBuffer[i];
                // A label vertex samples the atlas away from the white pixel and has the ink
                // colour. This leaves out fills, outlines and icon strokes.
                if ((v.uv.x != white.x || v.uv.y != white.y) && v.col == ink) glyphs.push_back(v.pos);
              }
              // The loop below pairs vertices by index, so a label that lost or gained a glyph has
              // to stop the test here.
              ASSERT_EQ(static_cast<int>(glyphs.size()), plain.v1 - plain.v0) << what;
              ASSERT_FALSE(glyphs.empty()) << what;
              // The shift from the reference text to the label, taken from the first vertex. The
              // remaining vertices must show the same shift.
              const ImVec2 offset(glyphs[0].x - dl->VtxBuffer[plain.v0].pos.x, glyphs[0].y - dl->VtxBuffer[plain.v0].pos.y);
              // The text rectangle ends at the origin plus the measured width;
              // a glyph's blank border beyond it may be cut, nothing inside it.
              const float text_right = std::floor(r.rect.Min.x) + offset.x + label_width;
              float label_right = r.rect.Min.x;
              for (std::size_t i = 0; i < glyphs.size(); ++i) {
                const ImVec2 want(dl->VtxBuffer[plain.v0 + static_cast<int>(i)].pos.x + offset.x,
                                  dl->VtxBuffer[plain.v0 + static_cast<int>(i)].pos.y + offset.y);
                // Vertices up to the end of the text must be exactly in place. Those beyond it may
                // have been cut back, but never to the left of that end.
                if (want.x <= text_right) {
                  EXPECT_FLOAT_EQ(glyphs[i].x, want.x) << what << " vertex " << i;
                } else {
                  EXPECT_GE(glyphs[i].x, text_right) << what << " vertex " << i;
                }
                EXPECT_FLOAT_EQ(glyphs[i].y, want.y) << what << " vertex " << i;
                EXPECT_TRUE(r.rect.Contains(glyphs[i])) << what;
                // Capping at the end of the text keeps a glyph's blank border from counting as a
                // collision with the icon.
                label_right = std::max(label_right, std::min(glyphs[i].x, text_right));
              }
              if (trail != kit::kNoIcon) {
                const float icon_side = kit::ControlMetrics::of(size, comfortable).icon_size;
                // Works back from the right edge: less the right padding, less the icon. The label
                // width passed is 0, because only right_padding is read from the result.
                icon_left = r.rect.Max.x - kit::ButtonMetrics::measure(0, true, false, lead != kit::kNoIcon, true, 0,
                                                                       false, 0, icon_side,
                                                                       kit::ControlMetrics::of(size, comfortable).padding,
                                                                       0, false, 0)
                                               .right_padding -
                            icon_side;
                // At least 6 units must stay free between label and icon.
                EXPECT_LE(label_right, icon_left - 6.0f) << what;
              }
            }
          }
        }
      }
    }
  }
}

// At rest a ghost button may add no background or outline, so its vertices must all have the text
// colour.
TEST(Button, GhostPaintsOnlyItsContentAtRest) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  kit::test::Added added;
  themed_frame(h, theme, [&] {
    added = kit::test::record([] { Button::ui({.label = "Quiet", .style = ButtonStyle::Ghost}); });
  });
  // An empty range would let the loop below pass without checking anything.
  ASSERT_GT(added.v1, added.v0);
  const ImDrawList* dl = h.draw_list();
  // The mask drops alpha, since anti-aliased edges use the same colour with alpha 0.
  for (int i = added.v0; i < added.v1; ++i)
    EXPECT_EQ(dl->VtxBuffer[i].col & 0x00FFFFFFu, theme.text.imu32() & 0x00FFFFFFu);
}

// Disabling has to swap the label colour for the muted one, not merely fade it, so the normal
// label colour must be absent altogether.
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

// Follows one focused button through key press, hold and release, with a second button present to
// show that the key does not reach it too.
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
    // Read after both buttons have been drawn, so false means that the first one used up the key.
    pending_after = kit::widget::activation_key_pending();
  };
  // The button's id is known only once it has been drawn, so focus is given at the end of this
  // frame and shows in the next.
  themed_frame(h, theme, [&] {
    body();
    kit::test::give_focus(first.id);
  });
  clicks = 0;
  // Focus alone must not click; this frame has no key down.
  themed_frame(h, theme, body);
  EXPECT_TRUE(first.has_focus);
  EXPECT_FALSE(first.clicked);
  // The key stays down until it is released explicitly, so the frame after the click tests
  // holding.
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
  // Space goes up and Enter goes down for the same frame. The second click shows that Enter
  // activates the button as well.
  h.key(ImGuiKey_Enter, true);
  themed_frame(h, theme, body);
  EXPECT_EQ(clicks, 2);
}

// Takes one frame each for layout, hover, press and release. The click is reported on release, not
// on the press.
TEST(Button, MouseClickAndAccessibilityReport) {
  Harness h;
  // Recording is switched on before the first frame so that the reports are collected.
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
  // One report after four frames shows that reports do not pile up from frame to frame.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].role, kit::Role::Button);
  EXPECT_EQ(reports[0].label, "Save");
  EXPECT_EQ(reports[0].selected, true);
}

// The knob is the white part of the drawing, so the extent of the white vertices gives its width.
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
  // While pressed the knob shrinks by 2, to a radius of 6: a diameter of 12, less 1 for the
  // fringe, is 11.
  EXPECT_NEAR(added.extent_of(h.draw_list(), IM_COL32_WHITE).GetWidth(), 11.0f, 0.6f);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  // The bound value changes in the release frame, the same one that reports changed.
  EXPECT_TRUE(value);
  EXPECT_TRUE(r.changed);
  const auto reports = kit::access_reports(h.ctx());
  ASSERT_EQ(reports.size(), 1u);
  // A toggle is announced as a checkbox, with its state in the selected field.
  EXPECT_EQ(reports[0].role, kit::Role::Checkbox);
  EXPECT_EQ(reports[0].selected, true);
  // With its label shown the toggle is 49 points wider than the label.
  themed_frame(h, theme, [&] { r = kit::Toggle::show({.label = "Loop", .value = &value}); });
  // A lower bound only: the width of the label depends on the font.
  EXPECT_GT(r.rect.GetWidth(), 49.0f);
}

// The knob must cover its full travel of 14 units in the single frame after the value changes,
// with no steps in between.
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
  // Set directly, not by a click, so the distance moved comes from the new value alone.
  value = true;
  themed_frame(h, theme, body);
  EXPECT_NEAR(added.extent_of(h.draw_list(), IM_COL32_WHITE).GetCenter().x - off, 14.0f, 0.01f);
}

// At size 20, danger has twice the corner radius of accent, 8 against 4. Neutral at size 100 gives
// 16, less than the 20 that accent's ratio would yield.
TEST(ToneMedallion, CornerRadiusByTone) {
  EXPECT_FLOAT_EQ(kit::ToneMedallion::corner_radius(20, kit::Tone::Accent), 4);
  EXPECT_FLOAT_EQ(kit::ToneMedallion::corner_radius(20, kit::Tone::Danger), 8);
  EXPECT_FLOAT_EQ(kit::ToneMedallion::corner_radius(100, kit::Tone::Neutral), 16);
  Harness h;
  const Theme theme = Theme::dark_preset();
  ImRect rect;
  // The rectangle returned is a square with the requested side.
  themed_frame(h, theme, [&] { rect = kit::ToneMedallion::show(40, kit::Tone::Success, theme, true, 0.25f, IconKind::Check); });
  EXPECT_FLOAT_EQ(rect.GetWidth(), 40);
  EXPECT_FLOAT_EQ(rect.GetHeight(), 40);
}

}  // namespace

namespace {

// The part after the double hash counts towards the id but is neither drawn, measured nor
// announced.
TEST(Button, TextAfterDoubleHashOnlyMakesTheIdUnique) {
  kit::test::Harness h;
  kit::set_access_recording(true, h.ctx());
  kit::Response a, b;
  kit::test::themed_frame(h, kit::Theme::dark_preset(), [&] {
    a = kit::Button::ui({.label = "Close##first"});
    b = kit::Button::ui({.label = "Close##second"});
  });
  EXPECT_NE(a.id, b.id);
  // "first" and "second" differ in length, so equal widths prove that the suffix is not measured.
  EXPECT_FLOAT_EQ(a.rect.GetWidth(), b.rect.GetWidth());
  EXPECT_EQ(kit::access_reports(h.ctx())[0].label, "Close");
}

}  // namespace

namespace {

// The pressed colour is the hover colour shifted by 8 percent, in a direction chosen by the
// theme's dark flag.
TEST(Button, PressingDarkensInTheDarkThemeAndLightensInTheLight) {
  for (const kit::Theme& theme : {kit::Theme::dark_preset(), kit::Theme::light_preset()}) {
    // Each theme gets a new harness because the mouse button is never released; the press would
    // otherwise carry over into the second round.
    kit::test::Harness h;
    kit::Response r;
    kit::test::Added a;
    auto body = [&] { a = kit::test::record([&] { r = kit::Button::ui({.label = "Play"}); }); };
    kit::test::themed_frame(h, theme, body);
    h.mouse_move(r.rect.GetCenter());
    // Move and press arrive before the same frame, and that one frame must already show the
    // pressed colour.
    h.mouse_button(0, true);
    kit::test::themed_frame(h, theme, body);
    const kit::ButtonColours set = kit::ButtonColours::for_style(theme, kit::ButtonStyle::Secondary, false);
    EXPECT_TRUE(a.any_of(h.draw_list(), kit::paint::shade(set.hover, theme.dark, 0.08f).imu32())) << theme.dark;
  }
}

}  // namespace
