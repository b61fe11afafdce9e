/*
 * Checks the colours and shadow behind dialogs, which depend on a progress value and on the dark
 * or light theme. Shadow and colours are compared as returned values, and the scrim is drawn in a
 * frame to see whether it adds vertices.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kit/dialogs/surface.hpp"
#include "kit/paint.hpp"

namespace kit::dialogs {
namespace {

// Offset and alpha follow the lift while the blur stays fixed. In the dark theme half lift gives
// alpha 96 * 0.5 = 48 and an offset of 8 instead of 10. A lift of 7 is clamped to 1, and a tiny or
// NaN lift gives no shadow at all.
TEST(ElevationShadow, FollowsTheLiftAndTheTheme) {
  const ImRect r(10, 10, 110, 60);
  EXPECT_FALSE(elevation_shadow(r, 12, true, 0.01f).has_value());
  EXPECT_FALSE(elevation_shadow(r, 12, true, std::nanf("")).has_value());
  struct Case {
    bool dark;
    float p;
    int dy, blur, alpha;
  };
  const Case cases[] = {{true, 1.0f, 10, 28, 96}, {true, 0.5f, 8, 28, 48}, {false, 1.0f, 8, 24, 24},
                        {false, 0.5f, 6, 24, 12}, {true, 7.0f, 10, 28, 96}};
  for (const Case& c : cases) {
    const auto s = elevation_shadow(r, 12, c.dark, c.p);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->shadow.offset_x, 0);
    EXPECT_EQ(s->shadow.offset_y, c.dy) << c.dark << " " << c.p;
    EXPECT_EQ(s->shadow.blur, c.blur);
    EXPECT_EQ(s->shadow.spread, 0);
    EXPECT_EQ(s->shadow.colour, Colour::black_alpha(static_cast<std::uint8_t>(c.alpha)));
    EXPECT_EQ(s->radius, CornerRadius::same(12));
  }
}

// Only alpha changes: 128 * 0.5 = 64. Progress above 1 counts as 1, so 2.0 still gives 52.
TEST(ScrimColour, AlphaScalesWithProgress) {
  EXPECT_EQ(scrim_colour(true, 1.0f), Colour::from_unmultiplied(0x08, 0x0A, 0x0E, 128));
  EXPECT_EQ(scrim_colour(true, 0.5f), Colour::from_unmultiplied(0x08, 0x0A, 0x0E, 64));
  EXPECT_EQ(scrim_colour(false, 1.0f), Colour::from_unmultiplied(0x0F, 0x14, 0x1E, 52));
  EXPECT_EQ(scrim_colour(false, 2.0f), Colour::from_unmultiplied(0x0F, 0x14, 0x1E, 52));
}

TEST(ScrimPaint, NothingWhenFaintOrTiny) {
  test::Harness h;
  int added = 0;
  auto count = [&](const ImRect& r, float p) {
    h.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // The list may already hold vertices, so only the growth counts.
      const int before = dl->VtxBuffer.Size;
      paint_scrim_rect(dl, r, 0.0f, true, p);
      added = dl->VtxBuffer.Size - before;
    });
    return added;
  };
  // Progress 0.002 is too faint and a width of 2 too small, while 0.01 on a full-sized area is
  // painted.
  EXPECT_EQ(count(ImRect(0, 0, 100, 100), 0.002f), 0);
  EXPECT_EQ(count(ImRect(0, 0, 2, 100), 1.0f), 0);
  EXPECT_GT(count(ImRect(0, 0, 100, 100), 0.01f), 0);
}

TEST(SurfaceBorder, DarkAndLight) {
  const Theme dark = Theme::dark_preset(), light = Theme::light_preset();
  EXPECT_EQ(surface_border_colour(light), Colour::from_unmultiplied(0x0F, 0x17, 0x2A, 24));
  EXPECT_EQ(surface_border_colour(dark), paint::lerp_colour(dark.border, Colour::rgb(255, 255, 255), 0.07f));
  const DialogColours m = modal_colours(dark);
  EXPECT_EQ(m.header, paint::lerp_colour(dark.surface_raised, dark.surface, 0.24f));
  EXPECT_EQ(m.footer, paint::lerp_colour(dark.background, dark.surface, 0.48f));
  EXPECT_EQ(m.separator, paint::lerp_colour(dark.border, dark.surface_raised, 0.3f));
  // The sheet takes the theme's border unmixed, where the modal blends it towards the raised
  // surface.
  EXPECT_EQ(sheet_colours(dark).separator, dark.border);
  EXPECT_EQ(modal_colours(light).footer, light.surface);
}

}  // namespace
}  // namespace kit::dialogs
