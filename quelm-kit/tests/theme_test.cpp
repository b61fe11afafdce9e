/*
 * Checks the theme in both directions. Installing a theme writes it into the ImGui style and the
 * kit's extra style values, and reading the current theme lays later edits of that style over the
 * stored entry. Several tests therefore install first, then edit the style, then read, because an
 * edit only shows against what was installed. Without an installed theme, the result is derived
 * from the style alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <imgui_internal.h>

#include "harness.hpp"
#include "kit/theme.hpp"

namespace {

using kit::Colour;
using kit::Theme;

TEST(Theme, MixRoundsHalfAwayFromZero) {
  // Half of 255 is 127.5, which goes up to 128, or 0x80.
  EXPECT_EQ(kit::theme::mix(Colour::hex(0x000000), Colour::hex(0xFFFFFF), 0.5f), Colour::hex(0x808080));
  // Alpha is not mixed: the result is opaque even at factor 0, where the colour is wholly that of
  // a transparent input.
  EXPECT_EQ(kit::theme::mix(Colour{10, 10, 10, 0}, Colour::hex(0xFFFFFF), 0.0f), (Colour{10, 10, 10, 255}));
}

TEST(Theme, PresetsDeriveTheSoftAccent) {
  // Written out as literals, so a change to the mixing or to the colours it starts from shows up
  // here.
  EXPECT_EQ(Theme::dark_preset().accent_soft, Colour::hex(0x1D213B));
  EXPECT_EQ(Theme::light_preset().accent_soft, Colour::hex(0xE2E5F8));
  EXPECT_TRUE(Theme::dark_preset().dark);
  EXPECT_FALSE(Theme::light_preset().dark);
}

TEST(Theme, InstallingTheSameThemeTwiceRebuildsOnce) {
  kit::test::Harness h;
  const Theme dark = Theme::dark_preset();
  Theme::install(dark, h.ctx());
  const kit::InstalledTheme* first = Theme::load(h.ctx());
  ASSERT_NE(first, nullptr);
  // Taken before the second install, so the comparison does not rely on the earlier pointer still
  // being good.
  const auto style = first->style;
  Theme::install(dark, h.ctx());
  EXPECT_EQ(Theme::load(h.ctx())->style, style);
  EXPECT_EQ(Theme::current(h.ctx()), dark);

  Theme compact = dark;
  // One changed flag is enough to make the theme count as new and the style be built again.
  compact.comfortable = false;
  Theme::install(compact, h.ctx());
  EXPECT_NE(Theme::load(h.ctx())->style, style);
  EXPECT_EQ(ImGui::GetStyle().ItemSpacing.y, 4.0f);
  EXPECT_EQ(kit::theme::extras(h.ctx()).interact_height, 24.0f);
}

TEST(Theme, InstallWritesTheStyleAndReadsItBack) {
  kit::test::Harness h;
  const Theme light = Theme::light_preset();
  Theme::install(light, h.ctx());
  const auto colours = kit::theme::style_colours(h.ctx());
  // The colours come back in a fixed order: background, text, muted text, accent, border.
  EXPECT_EQ(colours[0], light.background);
  EXPECT_EQ(colours[1], light.text);
  EXPECT_EQ(colours[2], light.text_muted);
  EXPECT_EQ(colours[3], light.accent);
  EXPECT_EQ(colours[4], light.border);
  EXPECT_EQ(ImGui::GetStyle().WindowRounding, 10.0f);
  EXPECT_EQ(ImGui::GetStyle().FrameRounding, 6.0f);
  EXPECT_EQ(kit::theme::extras(h.ctx()).window_shadow, (kit::Shadow{0, 10, 30, 0, Colour::black_alpha(38)}));
  // Deriving from the style built for a preset gives the preset back.
  EXPECT_EQ(Theme::from_style(kit::theme::current_style(h.ctx())).surface, light.surface);
  // The soft accent is re-derived by laying the scaled accent over the surface,
  // which may differ from the preset's mix by one step.
  EXPECT_NEAR(Theme::from_style(kit::theme::current_style(h.ctx())).accent_soft.g, light.accent_soft.g, 1);
}

TEST(Theme, LightInstallOverridesADarkSystemPreference) {
  kit::test::Harness h;
  // Until a theme is installed the preference follows the system, so this alone makes the context
  // dark.
  kit::theme::set_system_dark(h.ctx(), true);
  EXPECT_EQ(kit::theme::preference(h.ctx()), kit::theme::Preference::System);
  EXPECT_TRUE(kit::theme::is_dark(h.ctx()));
  // Installing pins the preference to the theme's own mode, and the system setting no longer
  // decides.
  Theme::install(Theme::light_preset(), h.ctx());
  EXPECT_EQ(kit::theme::preference(h.ctx()), kit::theme::Preference::Light);
  EXPECT_FALSE(kit::theme::is_dark(h.ctx()));
  EXPECT_FALSE(kit::theme::extras(h.ctx()).dark);
}

TEST(Theme, ChangedStyleIsCarriedIntoTheCurrentTheme) {
  kit::test::Harness h;
  Theme dark = Theme::dark_preset();
  // Differs from the preset, so finding it later proves that it came from the stored entry and was
  // not derived anew.
  dark.success = Colour::hex(0x123456);
  Theme::install(dark, h.ctx());
  kit::theme::extras(h.ctx()).hyperlink = Colour::hex(0xABCDEF);
  Theme expected = dark;
  expected.accent_text = Colour::hex(0xABCDEF);
  EXPECT_EQ(Theme::current(h.ctx()), expected);
  EXPECT_EQ(Theme::load(h.ctx())->theme, dark);  // the stored entry is untouched

  // A new selection fill moves the accent and its soft tint.
  ImGui::GetStyle().Colors[ImGuiCol_TextSelectedBg] = Colour::hex(0xFF0000).vec4();
  const Theme now = Theme::current(h.ctx());
  EXPECT_EQ(now.accent, Colour::hex(0xFF0000));
  EXPECT_EQ(now.accent_soft, kit::theme::mix(dark.surface, Colour::hex(0xFF0000), 0.14f));
  // The selection edit leaves unrelated colours alone, so the custom value survives.
  EXPECT_EQ(now.success, Colour::hex(0x123456));

  // Switching the style's mode derives everything from it.
  kit::theme::extras(h.ctx()).dark = false;
  // The custom success colour is given up here, since the stored dark entry no longer matches the
  // style's mode.
  EXPECT_EQ(Theme::current(h.ctx()).success, Theme::light_preset().success);
}

TEST(Theme, NewPanelFillMovesOnlyTheBackgroundOverAnOpaqueFaintFill) {
  kit::test::Harness h;
  const Theme dark = Theme::dark_preset();
  Theme::install(dark, h.ctx());
  ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = Colour::hex(0x202020).vec4();
  Theme t = Theme::current(h.ctx());
  EXPECT_EQ(t.background, Colour::hex(0x202020));
  // The surface comes from the faint fill, which is opaque here, so the panel behind it does not
  // show through.
  EXPECT_EQ(t.surface, dark.surface);
  EXPECT_EQ(t.accent_soft, dark.accent_soft);
  // A translucent faint fill is laid over the new panel and re-tints the accent.
  ImGui::GetStyle().Colors[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, 0.5f);
  t = Theme::current(h.ctx());
  // The panel's 0x20 is 32; half-transparent white over it gives about (32 + 255) / 2 = 143.5,
  // rounded to 144, and the result is opaque.
  EXPECT_EQ(t.surface, (Colour{144, 144, 144, 255}));
  EXPECT_EQ(t.accent_soft, kit::theme::mix(t.surface, dark.accent, 0.14f));
}

TEST(Theme, WithoutInstallTheThemeComesFromTheStyle) {
  kit::test::Harness h;
  kit::Style style = kit::theme::current_style(h.ctx());
  style.extras.interact_height = 28.0f;
  kit::theme::set_style(style, h.ctx());
  const Theme t = Theme::current(h.ctx());
  EXPECT_EQ(t.success, Theme::dark_preset().success);
  EXPECT_EQ(t.background, Colour::from_vec4(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]));
  EXPECT_TRUE(t.comfortable);
  // The limit is inclusive: a height of 28 still reads as comfortable, 27.9 no longer does.
  style.extras.interact_height = 27.9f;
  kit::theme::set_style(style, h.ctx());
  EXPECT_FALSE(Theme::current(h.ctx()).comfortable);
}

TEST(Theme, ReducedMotionStopsAnimationAndScrolling) {
  kit::test::Harness h;
  Theme t = Theme::dark_preset();
  t.reduced_motion = true;
  Theme::install(t, h.ctx());
  const kit::StyleExtras& x = kit::theme::extras(h.ctx());
  EXPECT_EQ(x.animation_time, 0.0f);
  EXPECT_EQ(x.scroll_duration_max, 0.0f);
  // At infinite speed a scroll reaches its target at once, whatever the distance.
  EXPECT_TRUE(std::isinf(x.scroll_speed));
  EXPECT_TRUE(Theme::from_style(kit::theme::current_style(h.ctx())).reduced_motion);
  t.reduced_motion = false;
  // The zero left by reduced motion must not stick: installing again brings the normal time back.
  Theme::install(t, h.ctx());
  EXPECT_FLOAT_EQ(kit::theme::extras(h.ctx()).animation_time, 0.14f);
}

}  // namespace
