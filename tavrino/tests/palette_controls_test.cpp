/*
 * These tests pin down fixed values and small rules of the interface: colours, the strip's
 * highlight, the style selector, the pitch-class picker and the menu icons. The colour, highlight
 * and icon tests call plain functions and compare results, with no frame drawn. The selector and
 * picker tests go through the harness, whose context holds what the widgets need between frames,
 * such as a control's rectangle or the language.
 */
#include "app/views/palette.hpp"

#include <gtest/gtest.h>

#include "app/i18n/tr.hpp"
#include "app/views/controls.hpp"
#include "app/views/shell/menu.hpp"
#include "harness.hpp"
#include "kit/layer.hpp"

namespace {

// Letter case alone does not change the slot: "V" and "v" both give 16, "ii" and "II7" both 15. An
// accidental or a diminished sign leads to 17 whatever the degree, so "IV" is 15 but "#IV" is 17.
// Spaces around the numeral are ignored, and text that is no numeral gets 13.
TEST(Palette, DegreeSlots) {
  const struct {
    const char* numeral;
    std::size_t slot;
  } cases[] = {
      {"I", 14},    {"V", 16},   {"ii", 15},  {"IV", 15},   {"vi", 14},   {"iii", 14},  {"VII", 17},
      {"vii°", 17}, {"ii°", 17}, {"bVII", 17}, {"#IV", 17}, {" V7 ", 16}, {"Imaj7", 14}, {"iiø7b5", 17},
      {"x", 13},    {"", 13},    {"VIIm", 17}, {"VIm", 14},  {"II7", 15},  {"v", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(app::AppPalette::degree_slot(c.numeral), c.slot) << c.numeral;
  // Slot 13 is the musical-context set's 14th colour, slot 17 its 18th.
  const app::AppPalette dark = app::AppPalette::create(true);
  EXPECT_EQ(app::AppPalette::degree_colour(dark, "x"), app::colour_from_abgr(0xfffa94b2));
  EXPECT_EQ(app::AppPalette::degree_colour(dark, "vii°"), app::colour_from_abgr(0xff907ef0));
}

TEST(Palette, SlotsAndContextColours) {
  const app::AppPalette dark = app::AppPalette::create(true);
  const app::AppPalette light = app::AppPalette::create(false);
  EXPECT_EQ(dark.theme.background, kit::Colour::hex(0x0E0F12));
  EXPECT_EQ(light.theme.warning, kit::Colour::hex(0xC2720E));
  EXPECT_EQ(dark.theme.text, kit::Theme::dark_preset().text);
  EXPECT_EQ(light.theme.text_muted, kit::Theme::light_preset().text_muted);
  EXPECT_EQ(light.context[18], kit::Colour::rgb(255, 255, 255));
  EXPECT_EQ(dark.context[18], kit::Colour::rgb(0x0c, 0x10, 0x14));
  EXPECT_EQ(dark.context[0], kit::Colour::rgb(0x27, 0x1c, 0x17));
}

TEST(Controls, StaleHighlightTurnsPlain) {
  using app::StripFocus;
  // The first fact is the number of steps, so with 3 steps index 2 keeps its highlight and index 3
  // loses it. The second flag keeps HarmonyTarget alive and the third PhraseProposed; neither
  // stands in for the other.
  const struct {
    StripFocus focus;
    std::size_t step;
    app::strip::FocusFacts facts;
    StripFocus expected;
  } cases[] = {
      {StripFocus::Step, 3, {3, false, false}, StripFocus::Plain},
      {StripFocus::Step, 2, {3, false, false}, StripFocus::Step},
      {StripFocus::HarmonyTarget, 0, {3, false, true}, StripFocus::Plain},
      {StripFocus::HarmonyTarget, 0, {3, true, false}, StripFocus::HarmonyTarget},
      {StripFocus::PhraseCurrent, 0, {3, true, false}, StripFocus::Plain},
      {StripFocus::PhraseProposed, 0, {3, false, true}, StripFocus::PhraseProposed},
  };
  for (const auto& c : cases) {
    app::ViewState state;
    state.strip_focus = c.focus;
    state.strip_focus_step = c.step;
    app::strip::check_focus(state, c.facts);
    EXPECT_EQ(state.strip_focus, c.expected);
  }
}

TEST(Controls, StyleSelectorChoosesTogether) {
  kit::test::Harness h;
  app::ViewState state;
  const auto draw = [&] { app::transport::style_selector(state); };
  // The selector has to be drawn once before the lookup, because drawing it is what stores the
  // rectangle under this id.
  h.frame(draw);
  const ImRect* rect = kit::memory(h.ctx()).get<ImRect>(kit::id_of("transport-style-Together"));
  ASSERT_NE(rect, nullptr);
  const ImVec2 centre((rect->Min.x + rect->Max.x) / 2, (rect->Min.y + rect->Max.y) / 2);
  // The second round clicks the style already chosen, which must stay chosen rather than toggle
  // off. Move, press and release each get their own frame.
  for (int twice = 0; twice < 2; ++twice) {
    h.mouse_move(centre);
    h.frame(draw);
    h.mouse_button(0, true);
    h.frame(draw);
    h.mouse_button(0, false);
    h.frame(draw);
    EXPECT_EQ(state.transport_style, 2);
  }
}

TEST(Controls, PickerShowsAnyInTheInterfaceLanguage) {
  kit::test::Harness h;
  EXPECT_EQ(app::views::pitch_class_text(h.ctx(), std::nullopt), "Any");
  // The language lives in the context, so the same call now gives the translated word, while note
  // names such as F# stay as they are.
  app::i18n::store_language(h.ctx(), kit::KitLanguage::ZhCn);
  EXPECT_EQ(app::views::pitch_class_text(h.ctx(), std::nullopt), "任意");
  EXPECT_EQ(app::views::pitch_class_text(h.ctx(), harmony::PitchClass::Fs), "F#");
  std::optional<harmony::PitchClass> value;
  // Drawing the picker without input must not report a change.
  h.frame([&] { EXPECT_FALSE(app::views::pitch_class_picker("Root", "chord-entry-root", value)); });
}

TEST(Menu, IconsByEnglishLabel) {
  EXPECT_EQ(app::shell::menu_icon("Save"), static_cast<kit::IconKind>(65));
  // The single ellipsis character and three full stops are different labels here and give
  // different icons.
  EXPECT_EQ(app::shell::menu_icon("Settings…"), static_cast<kit::IconKind>(195));
  EXPECT_EQ(app::shell::menu_icon("Settings..."), static_cast<kit::IconKind>(76));
}

} // namespace
