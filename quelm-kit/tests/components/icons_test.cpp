/*
 * Checks the icon drawings at two levels. The trace tests look at the primitives an icon code
 * yields, in design coordinates on a 20-unit grid, without any drawing. The paint tests run the
 * same codes through a real ImGui draw list and judge the vertices by count, extent and colour.
 * Codes are written as plain numbers, so renumbering the icons means changing the tests as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "harness.hpp"
#include "icons/pen.hpp"
#include "kit/icons.hpp"

namespace {

using kit::Colour;
using kit::IconKind;
using kit::icons::detail::P;
using kit::icons::detail::Prim;
using kit::icons::detail::Traced;

// The box starts inside out, so the first vertex sets both corners. If nothing is painted,
// `vertices` stays 0 and the box stays inverted, so the count has to be looked at before the
// extent.
struct Painted {
  int vertices = 0;
  ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
  bool one_colour = true;
};

// Paints one icon in a frame of its own and sums up only the vertices it added, by comparing the
// buffer size before and after. Everything is read inside the frame, while the draw list is still
// current.
Painted paint_one(kit::test::Harness& h, int code, ImRect rect, Colour colour) {
  Painted out;
  h.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int v0 = dl->VtxBuffer.Size;
    kit::icons::paint(static_cast<IconKind>(code), dl, rect, colour);
    out.vertices = dl->VtxBuffer.Size - v0;
    // Alpha is masked out because anti-aliasing fades the edge vertices to transparent while
    // keeping their red, green and blue.
    const ImU32 rgb = colour.imu32() & 0x00FFFFFFu;
    for (int i = v0; i < dl->VtxBuffer.Size; ++i) {
      out.min = ImMin(out.min, dl->VtxBuffer[i].pos);
      out.max = ImMax(out.max, dl->VtxBuffer[i].pos);
      if ((dl->VtxBuffer[i].col & 0x00FFFFFFu) != rgb) out.one_colour = false;
    }
  });
  return out;
}

void expect_point(const P& p, float x, float y) {
  EXPECT_FLOAT_EQ(p.x, x);
  EXPECT_FLOAT_EQ(p.y, y);
}

TEST(Icons, CloseIsTwoCrossedLines) {
  const std::vector<Traced> t = kit::icons::detail::trace(76);
  ASSERT_EQ(t.size(), 2u);
  for (const Traced& s : t) {
    EXPECT_EQ(s.prim, Prim::Line);
    EXPECT_FLOAT_EQ(s.values.at(0), 1.42f);
  }
  expect_point(t[0].points[0], 5, 5);
  expect_point(t[0].points[1], 15, 15);
  expect_point(t[1].points[0], 15, 5);
  expect_point(t[1].points[1], 5, 15);
}

TEST(Icons, CheckIsOneRoundedPolyline) {
  const std::vector<Traced> t = kit::icons::detail::trace(131);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].prim, Prim::Polyline);
  ASSERT_EQ(t[0].points.size(), 3u);
  expect_point(t[0].points[0], 4, 10.2f);
  expect_point(t[0].points[1], 8, 14.2f);
  expect_point(t[0].points[2], 16, 6);
  EXPECT_FLOAT_EQ(t[0].values[0], 0.38f);
}

TEST(Icons, InfoIsRingDotAndBar) {
  const std::vector<Traced> t = kit::icons::detail::trace(132);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].prim, Prim::CircleOutline);
  expect_point(t[0].points[0], 10, 10);
  EXPECT_FLOAT_EQ(t[0].values[0], 7.2f);
  EXPECT_EQ(t[1].prim, Prim::Disc);
  expect_point(t[1].points[0], 10, 6.6f);
  EXPECT_FLOAT_EQ(t[1].values[0], 0.9f);
  EXPECT_EQ(t[2].prim, Prim::Line);
  expect_point(t[2].points[0], 10, 9.4f);
  expect_point(t[2].points[1], 10, 14);
}

TEST(Icons, SaveIsBodyShutterAndLabel) {
  const std::vector<Traced> t = kit::icons::detail::trace(65);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].prim, Prim::Polygon);
  ASSERT_EQ(t[0].points.size(), 5u);
  expect_point(t[0].points[1], 14, 3.2f);
  expect_point(t[0].points[2], 16.8f, 6);
  EXPECT_FLOAT_EQ(t[0].values[0], 0.45f);
  EXPECT_EQ(t[1].prim, Prim::RectOutlineCentred);
  expect_point(t[1].points[0], 6.2f, 3.2f);
  expect_point(t[1].points[1], 12.8f, 7.8f);
  EXPECT_EQ(t[2].prim, Prim::RectOutlineCentred);
  expect_point(t[2].points[0], 5.8f, 11.8f);
  expect_point(t[2].points[1], 14.2f, 16.8f);
  EXPECT_FLOAT_EQ(t[2].values[0], 0.5f);
}

TEST(Icons, GearHasEightTeethAndAHub) {
  const std::vector<Traced> t = kit::icons::detail::trace(195);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].prim, Prim::Polygon);
  // Eight teeth of four points each. Tooth 2 therefore starts at index 8, and index 9 is the first
  // of its two tip corners.
  ASSERT_EQ(t[0].points.size(), 32u);
  EXPECT_FLOAT_EQ(t[0].values[0], 0.42f);
  // Tooth 2 points straight down: its tip corners at radius 7.35, ±0.145 rad.
  const P tip = t[0].points[9];
  // Screen y grows downwards, so the angle π/2 points down. The corner comes to about (11.06,
  // 17.27).
  EXPECT_NEAR(tip.x, 10 + 7.35 * std::cos(M_PI / 2 - 0.145), 1e-4);
  EXPECT_NEAR(tip.y, 10 + 7.35 * std::sin(M_PI / 2 - 0.145), 1e-4);
  EXPECT_EQ(t[1].prim, Prim::CircleOutline);
  expect_point(t[1].points[0], 10, 10);
  EXPECT_FLOAT_EQ(t[1].values[0], 2.4f);
}

TEST(Icons, CloudVariantsLeaveTheBaseOpenForTheArrow) {
  const std::vector<Traced> closed = kit::icons::detail::trace(207);
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed[0].prim, Prim::Polygon);
  // The outline is built from three runs of points, 37 in all. The open variant keeps the same
  // runs and adds one point at each end, 39 in all, leaving a gap from x 6.6 to 13.4 that is
  // centred on 10.
  EXPECT_EQ(closed[0].points.size(), 12u + 14u + 11u);
  const std::vector<Traced> up = kit::icons::detail::trace(208);
  EXPECT_EQ(up[0].prim, Prim::Polyline);
  ASSERT_EQ(up[0].points.size(), 2u + 12u + 14u + 11u);
  expect_point(up[0].points.front(), 6.6f, 14.2f);
  expect_point(up[0].points.back(), 13.4f, 14.2f);
}

TEST(Icons, EveryCodePaintsAndCodesFrom230PaintNothing) {
  kit::test::Harness h;
  const Colour c = Colour::hex(0x3366CC);
  for (int code = 0; code < 256; ++code) {
    // The square is 40 points wide, so a grid unit is 2 points. The limits of 8 and 52 below thus
    // allow an icon to pass the square by one grid unit.
    const Painted p = paint_one(h, code, ImRect(10, 10, 50, 50), c);
    if (code < kit::kIconCount) {
      EXPECT_GT(p.vertices, 0) << code;
      EXPECT_TRUE(p.one_colour) << code;
      // Everything stays near the icon square (strokes may reach half a pen past the grid).
      EXPECT_GE(p.min.x, 8.0f) << code;
      EXPECT_LE(p.max.x, 52.0f) << code;
      EXPECT_GE(p.min.y, 8.0f) << code;
      EXPECT_LE(p.max.y, 52.0f) << code;
    } else {
      // Codes past the last icon are still cast and passed to paint, which has to accept them and
      // add nothing.
      EXPECT_EQ(p.vertices, 0) << code;
    }
  }
}

TEST(Icons, PaintsIntoTheCentredSquare) {
  kit::test::Harness h;
  const Colour c = Colour::rgb(255, 255, 255);
  // Close spans design x 5..15: in a 20-point square centred on a 30 by 20
  // rectangle at (0, 0) that is 10..20, plus the capsule's radius.
  const Painted p = paint_one(h, 76, ImRect(0, 0, 30, 20), c);
  const float r = 1.42f / 2.0f;
  // The radius is 0.71, so the left edge is expected near 9.29; the tolerance of 0.6 takes in the
  // anti-aliasing fringe.
  EXPECT_NEAR(p.min.x, 10.0f - r, 0.6f);
  EXPECT_NEAR(p.max.x, 20.0f + r, 0.6f);
  EXPECT_NEAR(p.min.y, 5.0f - r, 0.6f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A zero side, a negative side and two NaN sides each give no usable square, so nothing may
  // reach the draw list.
  for (ImRect bad : {ImRect(0, 0, 0, 20), ImRect(0, 0, 20, -5), ImRect(0, 0, nan, nan)})
    EXPECT_EQ(paint_one(h, 76, bad, c).vertices, 0);
  // One NaN side is tolerated while the other is a usable length. Only the vertex count is checked
  // here, not where the vertices land.
  EXPECT_GT(paint_one(h, 76, ImRect(0, 0, nan, 20), c).vertices, 0);
}

TEST(Icons, TinyLinesKeepAMinimumThickness) {
  kit::test::Harness h;
  // Minus at a side of 2 points: the bar would be 0.142 thick, but stays 0.9.
  h.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Without anti-aliased fill the vertices lie on the true edge of the bar; the fringe would
    // otherwise add to the measured height.
    dl->Flags &= ~ImDrawListFlags_AntiAliasedFill;
    const int v0 = dl->VtxBuffer.Size;
    kit::icons::paint(IconKind::Minus, dl, ImRect(100, 100, 102, 102), Colour::rgb(255, 255, 255));
    float lo = 1e9f, hi = -1e9f;
    for (int i = v0; i < dl->VtxBuffer.Size; ++i) {
      lo = std::min(lo, dl->VtxBuffer[i].pos.y);
      hi = std::max(hi, dl->VtxBuffer[i].pos.y);
    }
    EXPECT_NEAR(hi - lo, 0.9f, 1e-3f);
  });
}

// Vertex counts stand in for the end discs: the same check mark in the same rectangle can only
// differ by its caps. On a translucent stroke a disc would blend a second time where it overlaps
// the line and show as a darker spot.
TEST(Icons, OpaqueOpenPathsGetEndDiscsTranslucentOnesDoNot) {
  kit::test::Harness h;
  const ImRect r(0, 0, 40, 40);
  const int opaque = paint_one(h, 131, r, Colour::rgb(255, 255, 255)).vertices;
  const int translucent = paint_one(h, 131, r, Colour{100, 100, 100, 100}).vertices;
  EXPECT_GT(opaque, translucent);
  // A closed figure (the gear's polygon and hub) has no ends to cap.
  EXPECT_EQ(paint_one(h, 195, r, Colour::rgb(255, 255, 255)).vertices,
            paint_one(h, 195, r, Colour{100, 100, 100, 100}).vertices);
  // A fully transparent colour adds no vertices at all, rather than invisible ones.
  EXPECT_EQ(paint_one(h, 131, r, Colour::transparent()).vertices, 0);
}

}  // namespace
