/*
 * Checks menu rows: their size, the colours of caution, destructive and disabled items, and what
 * they report. Rows are drawn in harness frames, and their paint is judged by searching the
 * recorded vertices for a colour. Hover and click tests draw once to learn the row's rectangle,
 * then move the mouse there and draw again.
 */
#include <gtest/gtest.h>

#include "components/draw.hpp"
#include "kit/components/menu.hpp"
#include "kit/theme.hpp"
#include "kit_frame.hpp"

namespace {

using kit::Colour;
using kit::MenuItem;
using kit::Response;
using kit::Theme;
using kit::test::Harness;
using kit::test::themed_frame;

MenuItem item(std::string_view label) {
  MenuItem m(label);
  m.icon = kit::IconKind::Save;
  return m;
}

TEST(MenuItem, HeightAndWidth) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  MenuItem shortish = item("Save");
  MenuItem longer = item("Export the whole progression as a practice sheet for the band");
  longer.shortcut = kit::Shortcut{{.ctrl = true, .shift = true}, kit::Key::E};
  Response a, b, c;
  float label = 0, shortcut = 0;
  themed_frame(h, theme, [&] {
    a = MenuItem::show(true, shortish);
    b = MenuItem::show(true, longer);
    // The order of the three rows matters: the first is measured before the long row has widened
    // the content, the third after it.
    c = MenuItem::show(true, shortish);
    // The text is measured inside the frame with the current font, at 13 points for the label and
    // 12 for the shortcut. The row adds a fixed 64 to their sum.
    label = ImGui::GetFont()->CalcTextSizeA(13, FLT_MAX, 0, longer.label.c_str()).x;
    const std::string s = kit::shortcut_label(nullptr, *longer.shortcut);
    shortcut = ImGui::GetFont()->CalcTextSizeA(12, FLT_MAX, 0, s.c_str()).x;
  });
  EXPECT_FLOAT_EQ(a.rect.GetHeight(), 28);
  EXPECT_FLOAT_EQ(a.rect.GetWidth(), 200);
  EXPECT_FLOAT_EQ(b.rect.GetWidth(), label + shortcut + 64);
  // A later row is at least as wide as the content before it.
  EXPECT_FLOAT_EQ(c.rect.GetWidth(), b.rect.GetWidth());
}

TEST(MenuItem, CautionHighlightAtFullHover) {
  Harness h;
  Theme theme = Theme::dark_preset();
  // With reduced motion the highlight is at full strength in the first hovered frame, so its alpha
  // can be compared exactly.
  theme.reduced_motion = true;
  MenuItem m = item("Reset audio");
  m.caution = true;
  m.destructive = true;
  Response r;
  kit::test::Added a;
  auto body = [&] { a = kit::test::record([&] { r = MenuItem::show(true, m); }); };
  themed_frame(h, theme, body);
  h.mouse_move(r.rect.GetCenter());
  themed_frame(h, theme, body);
  // Amber at alpha 34 (the kit's premultiplied colour costs a few steps of red, green and blue).
  bool amber = false;
  for (int i = a.v0; i < a.v1; ++i) {
    const ImU32 c = h.draw_list()->VtxBuffer[i].col;
    const int red = c & 0xFF, green = (c >> 8) & 0xFF, blue = (c >> 16) & 0xFF;
    // At alpha 34, one premultiplied step is worth 255 / 34 = 7.5 steps of the plain colour, so
    // rounding to nearest can move a channel by up to 3.75. Blue 0x0B, which is 11, becomes 1.47,
    // rounds to 1 and comes back as 7.5, within the tolerance of 4.
    amber |= (c >> 24) == 34 && std::abs(red - 0xF5) <= 4 && std::abs(green - 0x9E) <= 4 && std::abs(blue - 0x0B) <= 4;
  }
  EXPECT_TRUE(amber);
  // Destructive wins over caution for the label and icon.
  EXPECT_TRUE(a.any_rgb(h.draw_list(), theme.danger.imu32()));
  // any_rgb ignores the alpha, so the caution text colour must not appear at any visible strength.
  EXPECT_FALSE(a.any_rgb(h.draw_list(), Colour::hex(0xFB923C).imu32()));
}

TEST(MenuItem, CheckedDisabledAndReport) {
  Harness h;
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::light_preset();
  MenuItem m = item("Loop");
  m.checked = true;
  m.enabled = false;
  m.shortcut = kit::Shortcut{{.ctrl = true}, kit::Key::L};
  Response r;
  kit::test::Added a;
  auto body = [&] { a = kit::test::record([&] { r = MenuItem::show(m.enabled, m); }); };
  themed_frame(h, theme, body);
  h.mouse_move(r.rect.GetCenter());
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  EXPECT_FALSE(r.clicked);
  // The disabled row uses the muted text colour at half strength; the normal text colour must be
  // absent at every visible alpha.
  const Colour faded = kit::draw::scale(theme.text_muted, 0.5f);
  EXPECT_TRUE(a.any_of(h.draw_list(), faded.imu32()));
  EXPECT_FALSE(a.any_rgb(h.draw_list(), theme.text.imu32()));
  const auto reports = kit::access_reports(h.ctx());
  ASSERT_EQ(reports.size(), 1u);
  // The report joins the label and the shortcut text with a space, and a checked item is reported
  // as selected.
  EXPECT_EQ(reports[0].label, "Loop Ctrl+L");
  EXPECT_EQ(reports[0].selected, true);
  EXPECT_FALSE(reports[0].enabled);
}

}  // namespace
