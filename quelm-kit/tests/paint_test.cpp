/*
 * Checks the kit's drawing helpers by the geometry they leave behind. The measure helper draws
 * once in a harness window, counts the vertices and indices added to its draw list and boxes them
 * in, and most drawing tests compare those numbers with edges worked out from the rectangle.
 * Colour mixing and shading are compared as plain values. Text fitting, and the gradient test that
 * reads single vertices, open their own harness frame because they need a live window or font.
 */
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "harness.hpp"
#include "kit/paint.hpp"
#include "kit/text.hpp"

namespace {

using kit::Colour;
using kit::CornerRadius;

// The box starts inverted, so the first vertex sets both corners. When nothing was drawn it stays
// inverted, and only the two counts mean anything.
struct Added {
  int vertices = 0, indices = 0;
  ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
};

// Runs `draw` on the harness window's draw list and measures what it added.
template <class F>
Added measure(F&& draw) {
  kit::test::Harness h;
  Added added;
  h.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Whatever the window has already put in the list is left out by starting from these sizes.
    const int v0 = dl->VtxBuffer.Size, i0 = dl->IdxBuffer.Size;
    draw(dl);
    added.vertices = dl->VtxBuffer.Size - v0;
    added.indices = dl->IdxBuffer.Size - i0;
    for (int i = v0; i < dl->VtxBuffer.Size; ++i) {
      added.min = ImMin(added.min, dl->VtxBuffer[i].pos);
      added.max = ImMax(added.max, dl->VtxBuffer[i].pos);
    }
  });
  return added;
}

TEST(Paint, LerpColourInterpolatesAlpha) {
  const Colour black = Colour::rgb(0, 0, 0);
  // Halfway between alpha 255 and 0 is 127.5, which is expected as 128.
  EXPECT_EQ(kit::paint::lerp_colour(black, Colour::transparent(), 0.5f), (Colour{0, 0, 0, 128}));
  EXPECT_EQ(kit::paint::lerp_colour(black, Colour::transparent(), 0.0f), black);
  // A factor above 1 is held at the end colour instead of running past it.
  EXPECT_EQ(kit::paint::lerp_colour(black, Colour::rgb(255, 255, 255), 7.0f), Colour::rgb(255, 255, 255));
  EXPECT_EQ(kit::paint::lerp_colour(Colour::rgb(10, 20, 30), Colour::rgb(20, 40, 60), 0.5f), Colour::rgb(15, 30, 45));
}

TEST(Paint, ShadeKeepsAlpha) {
  EXPECT_EQ(kit::paint::shade(Colour::transparent(), true, 0.1f), Colour::transparent());
  // Darkening by 0.1 keeps nine tenths of a channel: 100, 200, 50 become 90, 180, 45.
  EXPECT_EQ(kit::paint::shade(Colour::rgb(100, 200, 50), true, 0.1f), Colour::rgb(90, 180, 45));
  // Lightening moves each channel towards 255: 100 + 155 / 2 is 177.5, rounded to 178.
  EXPECT_EQ(kit::paint::shade(Colour::rgb(100, 200, 50), false, 0.5f), Colour::rgb(178, 228, 153));
  EXPECT_EQ(kit::paint::shade(Colour{100, 100, 100, 200}, true, 0.5f).a, 200);
}

TEST(Paint, VerticalGradientWithSquareCornersHas33Rows) {
  const Added a = measure([](ImDrawList* dl) {
    kit::paint::vertical_gradient(dl, ImRect(10, 10, 110, 50), {}, Colour::rgb(0, 0, 0), Colour::rgb(255, 255, 255));
  });
  // 33 rows of two vertices make 66, and the 32 strips between them take two triangles each, so 64
  // triangles of three indices.
  EXPECT_EQ(a.vertices, 66);
  EXPECT_EQ(a.indices, 64 * 3);
  EXPECT_FLOAT_EQ(a.min.y, 10);
  EXPECT_FLOAT_EQ(a.max.y, 50);
}

TEST(Paint, VerticalGradientRowsFollowRoundedCorners) {
  kit::test::Harness h;
  h.frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int v0 = dl->VtxBuffer.Size;
    kit::paint::vertical_gradient(dl, ImRect(0, 0, 100, 100), CornerRadius::same(10), Colour::rgb(0, 0, 0),
                                  Colour::rgb(200, 200, 200));
    const int n = dl->VtxBuffer.Size - v0;
    // 49 rows of two vertices, 98 in all: rounding needs more rows than the 33 of a square
    // gradient.
    EXPECT_EQ(n, 2 * (9 + 31 + 9));
    // The first row sits at the top, pinched to the centre by the corners.
    EXPECT_FLOAT_EQ(dl->VtxBuffer[v0].pos.y, 0);
    // A radius of 10 takes 10 points off each end of the top edge, leaving x from 10 to 90.
    EXPECT_FLOAT_EQ(dl->VtxBuffer[v0].pos.x, 10);
    EXPECT_FLOAT_EQ(dl->VtxBuffer[v0 + 1].pos.x, 90);
    EXPECT_EQ(dl->VtxBuffer[v0].col, IM_COL32(0, 0, 0, 255));
    EXPECT_EQ(dl->VtxBuffer[v0 + n - 1].col, IM_COL32(200, 200, 200, 255));
  });
}

TEST(Paint, VerticalGradientOfEqualColoursIsAPlainFill) {
  const Added a = measure([](ImDrawList* dl) {
    kit::paint::vertical_gradient(dl, ImRect(0, 0, 100, 40), {}, Colour::rgb(9, 9, 9), Colour::rgb(9, 9, 9));
  });
  EXPECT_GT(a.vertices, 0);
  // A count of 66 would mean that the row-by-row gradient ran although both colours are equal.
  EXPECT_NE(a.vertices, 66);
  const Added none = measure([](ImDrawList* dl) {
    // The colours differ here, so it is the height of 0.4 that leaves nothing to draw.
    kit::paint::vertical_gradient(dl, ImRect(0, 0, 100, 0.4f), {}, Colour::rgb(0, 0, 0), Colour::rgb(9, 9, 9));
  });
  EXPECT_EQ(none.vertices, 0);
}

TEST(Paint, ShadowSkipsTinyRectanglesAndTransparentColours) {
  const kit::Shadow s{.offset_y = 1, .blur = 8, .colour = Colour::black_alpha(100)};
  EXPECT_EQ(measure([&](ImDrawList* dl) { kit::paint::shadow(dl, ImRect(0, 0, 1, 50), {}, s); }).vertices, 0);
  EXPECT_EQ(measure([&](ImDrawList* dl) { kit::paint::shadow(dl, ImRect(0, 0, 50, 1), {}, s); }).vertices, 0);
  // Only the colour differs from the shadow above, and the rectangle is large enough, so the empty
  // result comes from the alpha.
  kit::Shadow clear = s;
  clear.colour = Colour::transparent();
  EXPECT_EQ(measure([&](ImDrawList* dl) { kit::paint::shadow(dl, ImRect(0, 0, 50, 50), {}, clear); }).vertices, 0);
}

TEST(Paint, ShadowIsMovedByTheOffsetAndFeatheredByTheBlur) {
  const Added sharp = measure([](ImDrawList* dl) {
    kit::paint::shadow(dl, ImRect(10, 10, 60, 40), {}, {.offset_y = 1, .colour = Colour::black_alpha(90)});
  });
  // The offset moves the edges down by 1, from 10 to 11 and from 40 to 41. The tolerance leaves
  // room for a half-point anti-aliasing fringe.
  EXPECT_NEAR(sharp.min.x, 10, 0.6);
  EXPECT_NEAR(sharp.min.y, 11, 0.6);
  EXPECT_NEAR(sharp.max.y, 41, 0.6);
  const Added soft = measure([](ImDrawList* dl) {
    kit::paint::shadow(dl, ImRect(10, 10, 60, 40), CornerRadius::same(6),
                       {.offset_y = 10, .blur = 20, .spread = 2, .colour = Colour::black_alpha(90)});
  });
  // Spread 2 and the blur's fade of 20 points outside the shape.
  EXPECT_NEAR(soft.min.x, 10 - 2 - 20, 0.6);
  // Only the vertical edge takes the offset: 40 + 10 + 2 + 20 is 72, while the left edge lands at
  // -12.
  EXPECT_NEAR(soft.max.y, 40 + 10 + 2 + 20, 0.6);
}

TEST(Paint, InsetBorderRunsBetweenTheTopCorners) {
  const Added a = measure([](ImDrawList* dl) {
    kit::paint::inset_border(dl, ImRect(100, 100, 140, 120), {8, 8, 0, 0}, Colour::rgb(255, 255, 255));
  });
  // Stops here when nothing was drawn, since the inverted box would make the checks below
  // meaningless.
  ASSERT_GT(a.vertices, 0);
  EXPECT_NEAR(a.min.x, 108, 1.0);
  EXPECT_NEAR(a.max.x, 132, 1.0);
  // The line's middle lies one point below the rectangle's top edge at 100, so it runs inside the
  // shape.
  EXPECT_NEAR((a.min.y + a.max.y) / 2, 101, 0.01);
  EXPECT_EQ(measure([](ImDrawList* dl) {
              kit::paint::inset_border(dl, ImRect(0, 0, 4, 20), {}, Colour::rgb(255, 255, 255));
            }).vertices,
            0);
}

TEST(Text, WidthAndEllipsisFitting) {
  kit::test::Harness h;
  h.frame([&] {
    const ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float w = kit::text::width(font, size, "Hello");
    EXPECT_GT(w, 0);
    EXPECT_FLOAT_EQ(kit::text::width(font, size, "HelloHello"), 2 * w);
    auto whole = kit::text::fit_with_ellipsis(font, size, "Hello", w);
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.text, "Hello");
    auto cut = kit::text::fit_with_ellipsis(font, size, "Hello world, this is long", w * 1.5f);
    EXPECT_TRUE(cut.truncated);
    EXPECT_LE(cut.size.x, w * 1.5f + 0.5f);
    // The ellipsis takes three bytes in UTF-8, so the last three bytes are compared.
    EXPECT_EQ(cut.text.substr(cut.text.size() - 3), "…");
    // Even where the ellipsis itself does not fit, it is returned rather than an empty string.
    auto tiny = kit::text::fit_with_ellipsis(font, size, "Hello", 0.5f);
    EXPECT_EQ(tiny.text, "…");
    // Multi-byte characters are never split.
    auto cjk = kit::text::fit_with_ellipsis(font, size, "关闭关闭关闭关闭关闭", w);
    // These characters take three bytes each, like the ellipsis, so a remainder after removing it
    // would mean half a character was kept.
    EXPECT_EQ((cjk.text.size() - 3) % 3, 0u);
  });
}

}  // namespace
