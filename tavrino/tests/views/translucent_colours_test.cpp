// Translucent kit colours reach Dear ImGui through the kit's own conversion
// (premultiplied to unmultiplied), so they draw at their real brightness.
#include <memory>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/views/progression/context.hpp"
#include "app/views/progression/strip.hpp"
#include "app/views/shell/about.hpp"
#include "app/views/shell/title_bar.hpp"
#include "view_fixtures.hpp"

namespace {

// Premultiplied: unmultiplied (64, 128, 191) at alpha 160.
constexpr kit::Colour kTranslucent{40, 80, 120, 160};

// Whether any vertex of the last frame has exactly this colour.
bool drawn(const kit::test::Harness& h, ImU32 colour) {
  // Windows have draw lists of their own, so all lists of the frame are searched, and the match is
  // exact.
  const ImDrawData* data = h.draw_data();
  for (int i = 0; i < data->CmdListsCount; ++i)
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
      if (v.col == colour) return true;
  return false;
}

// Both checks are needed: the converted colour must appear, and the raw channels, here (40, 80,
// 120, 160), must appear nowhere in the frame.
void expect_converted(const kit::test::Harness& h, kit::Colour c, const char* view) {
  EXPECT_TRUE(drawn(h, c.imu32())) << view;
  EXPECT_FALSE(drawn(h, IM_COL32(c.r, c.g, c.b, c.a))) << view << ": premultiplied channels taken as unmultiplied";
}

TEST(TranslucentColours, EachViewDrawsTheKitsConversion) {
  // If conversion left the colour unchanged, as it does for an opaque one, the two checks in
  // expect_converted would contradict each other.
  ASSERT_NE(kTranslucent.imu32(), IM_COL32(kTranslucent.r, kTranslucent.g, kTranslucent.b, kTranslucent.a));
  const engine::domain::Document document = viewtest::c_am_f_g();
  {
    // Every block has its own harness, so a colour drawn by one view cannot satisfy the check for
    // another.
    kit::test::Harness h;
    app::progression::StripColours colours{};
    // Just this one colour is set and the rest keep their defaults, which ties a match to the
    // heading.
    colours.heading = kTranslucent;
    std::vector<app::Intent> intents;
    h.frame([&] {
      app::progression::show(h.ctx(), {&document, false, false, {}, false}, colours, intents, {});
    });
    expect_converted(h, kTranslucent, "progression strip");
  }
  {
    kit::test::Harness h;
    app::context::ContextColours colours{};
    colours.muted = kTranslucent;
    app::ViewState view = app::ViewState::create();
    const auto token = std::make_shared<const app::DocumentToken>();
    std::vector<app::Intent> intents;
    h.frame([&] { app::context::show(h.ctx(), document, token, view, colours, false, intents); });
    expect_converted(h, kTranslucent, "musical context");
  }
  {
    kit::test::Harness h;
    h.frame([&] { app::status_bar::show(h.ctx(), "Ready", kTranslucent); });
    expect_converted(h, kTranslucent, "status bar");
  }
  {
    kit::test::Harness h;
    h.frame([&] { app::about::emblem(ImGui::GetWindowDrawList(), ImRect({10, 10}, {74, 74}), kTranslucent); });
    expect_converted(h, kTranslucent, "about emblem");
    // The emblem derives its fill by scaling before conversion: 0.16 of (40, 80, 120, 160) is (6,
    // 13, 19, 26), still premultiplied, and that must be converted too.
    expect_converted(h, app::about::scaled(kTranslucent, 0.16f), "about emblem fill");
  }
}

TEST(TranslucentColours, TitleBarTitle) {
  kit::test::Harness h({1200, 700});
  // The translucent colour stands among opaque ones, which conversion leaves as they are, so only
  // this entry can show a difference.
  app::title_bar::TitleColours colours{{30, 30, 30, 255}, {60, 60, 60, 255}, kTranslucent, {150, 150, 150, 255},
                                       {0, 120, 255, 255}};
  app::main_menu::MenuInput menu;
  menu.preferences_loaded = true;
  app::ViewState view = app::ViewState::create();
  std::vector<app::Intent> intents;
  app::title_bar::TitleInput title;
  h.frame([&] { (void)app::title_bar::show(h.ctx(), title, colours, menu, view, intents); });
  expect_converted(h, kTranslucent, "title bar");
}

} // namespace
