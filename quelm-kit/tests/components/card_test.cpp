/*
 * Checks the card's colours, size limits, ids, input handling and selection halo. Colour rules are
 * tested as plain function calls on a theme, without a frame. The other tests draw through a
 * harness that keeps its ImGui context between frames, so a rectangle returned by one frame can
 * serve as the mouse target of the next. Where paint matters, the vertices added by one card are
 * recorded and searched for an exact colour.
 */
#include <gtest/gtest.h>

#include "kit/components/card.hpp"
#include "kit_frame.hpp"

namespace {

using kit::Card;
using kit::Colour;
using kit::Response;
using kit::Theme;
using kit::test::Harness;
using kit::test::themed_frame;

TEST(Card, BorderIsInvisibleAtRestUnlessBorderedOrSelected) {
  const Theme t = Theme::dark_preset();
  EXPECT_EQ(Card::colours(t, false, false, false, 0.0f).border.a, 0);
  EXPECT_EQ(Card::colours(t, false, true, false, 0.0f).border, kit::theme::mix(t.surface, t.border, 0.42f));
  EXPECT_EQ(Card::colours(t, false, false, true, 0.0f).border, kit::theme::mix(t.border, t.accent, 0.78f));
  EXPECT_EQ(Card::colours(t, true, false, false, 0.0f).fill, t.surface_raised);
  // Half-way through the hover fade the border is half there.
  const Colour half = Card::colours(t, false, false, false, 0.5f).border;
  // An opaque border at half fade has an alpha near 127; the wide band from 100 to 160 leaves room
  // for rounding.
  EXPECT_GT(half.a, 100);
  EXPECT_LT(half.a, 160);
}

TEST(Card, ContentWidthLimits) {
  Harness h({600, 600});
  const Theme theme = Theme::dark_preset();  // comfortable: Small margins 12, 12, 10, 10
  Response narrow, wide, tall;
  themed_frame(h, theme, [&] {
    narrow = Card::show({.width = 20.0f, .margin = kit::CardMargin::Small}, {}, false, [] {});
    wide = Card::show({.width = 5000.0f, .margin = kit::CardMargin::Small}, {}, false, [] {});
    tall = Card::show({.min_height = 0.0f, .margin = kit::CardMargin::Small}, {}, false, [] {});
  });
  // The requested 20 is raised to a content minimum of 40. The side margins add 12 + 12 and 2 more
  // points remain, which gives 66.
  EXPECT_FLOAT_EQ(narrow.rect.GetWidth(), 40 + 26);
  // A width of 5000 is cut to what the window offers, so the expected value comes from the window
  // padding in force, not from a fixed number.
  const float avail = 600 - 2 * ImGui::GetStyle().WindowPadding.x;
  EXPECT_FLOAT_EQ(wide.rect.GetWidth(), avail);
  // With an empty body and no minimum height, the content still counts as 16 high; margins of 10 +
  // 10 and 2 more points make 38.
  EXPECT_FLOAT_EQ(tall.rect.GetHeight(), 16 + 22);
}

TEST(Card, NoHeaderGapWithoutAHeader) {
  Harness h;
  const Theme theme = Theme::light_preset();
  Response with_gap, without;
  themed_frame(h, theme, [&] {
    with_gap = Card::show({}, {}, true, [] { ImGui::Dummy({10, 30}); });
    without = Card::show({}, {}, false, [] { ImGui::Dummy({10, 30}); });
  });
  // Both cards have the same body of 30 points and differ only in the third argument, so equal
  // heights show that asking for the gap has no effect without a title.
  EXPECT_FLOAT_EQ(with_gap.rect.GetHeight(), without.rect.GetHeight());
  Response titled;
  themed_frame(h, theme, [&] { titled = Card::show({.title = "Audition"}, {}, true, [] { ImGui::Dummy({10, 30}); }); });
  EXPECT_GT(titled.rect.GetHeight(), without.rect.GetHeight() + 10);
}

// Ids must differ between cards with equal descriptions in one frame, yet repeat in the next frame
// for the same call order. That is why `again` comes from the first call of its frame, as `a` did.
TEST(Card, AutomaticIdsDiffer) {
  Harness h;
  kit::Id a = 0, b = 0, c = 0, d = 0, e = 0;
  themed_frame(h, Theme::dark_preset(), [&] {
    a = Card::make_id({});
    b = Card::make_id({});
    c = Card::make_id({.title = "Output device"});
    d = Card::make_id({.title = "Output device"});
    e = Card::make_id({.id = 7u});
  });
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  EXPECT_NE(e, a);
  kit::Id again = 0;
  themed_frame(h, Theme::dark_preset(), [&] { again = Card::make_id({}); });
  EXPECT_EQ(again, a);  // stable from frame to frame
}

TEST(Card, InteractiveCardClicksHoversAndReports) {
  Harness h;
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::dark_preset();
  Response r;
  auto body = [&] { r = Card::show({.interactive = true}, {}, false, [] { ImGui::Dummy({100, 40}); }); };
  // This frame only finds out where the card lies. Press and release then get a frame each,
  // because the click is reported on the frame that sees the release.
  themed_frame(h, theme, body);
  h.mouse_move(r.rect.GetCenter());
  themed_frame(h, theme, body);
  EXPECT_TRUE(r.hovered);
  EXPECT_TRUE(kit::repaint_request(h.ctx()).now);  // the hover fade starts next frame
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  EXPECT_TRUE(r.clicked);
  const auto reports = kit::access_reports(h.ctx());
  // Four frames were drawn, yet one report is expected: the list does not pile up over frames. A
  // card without a title is reported as "Card".
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].role, kit::Role::Button);
  EXPECT_EQ(reports[0].label, "Card");
}

TEST(Card, SelectedCardPaintsItsHalo) {
  Harness h;
  const Theme theme = Theme::light_preset();
  kit::test::Added a;
  Response r;
  themed_frame(h, theme, [&] {
    a = kit::test::record([&] { r = Card::show({.selected = true, .corner_radius = 255}, {}, false, [] { ImGui::Dummy({50, 20}); }); });
  });
  const Colour halo = Colour::from_unmultiplied(theme.accent.r, theme.accent.g, theme.accent.b, 26);
  // The recorded range holds vertex indices, so it has to be read before another frame rebuilds
  // the draw list. Matching the exact colour leaves out the fringe vertices, whose alpha differs.
  const ImRect e = a.extent_of(h.draw_list(), halo.imu32());
  // A 2.5-point stroke outside the card grown by 1.5; its solid core stops
  // half a point short of the outer edge, where the anti-aliasing fringe lies.
  EXPECT_NEAR(e.Min.x, r.rect.Min.x - 1.5f - 2.5f + 0.5f, 0.01f);
}

TEST(ToneBadge, IsA34PointSquare) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  ImRect rect;
  themed_frame(h, theme, [&] { rect = kit::ToneBadge::show(theme, kit::IconKind::Warning, kit::Tone::Warning); });
  EXPECT_FLOAT_EQ(rect.GetWidth(), 34);
  EXPECT_FLOAT_EQ(rect.GetHeight(), 34);
}

}  // namespace
