// The diagram corner names the open position; a string's state names the open string.
#include <gtest/gtest.h>

#include "app/i18n/tr.hpp"
#include "app/views/chord_diagram.hpp"
#include "harness.hpp"
#include "view_fixtures.hpp"

namespace {

TEST(DiagramCorner, OpenPositionInEachLanguage) {
  kit::test::Harness h;
  // An open D shape: -1 is a muted string and 0 an open one.
  const auto d_shape = viewtest::frets_of({-1, -1, 0, 2, 3, 2});
  // Both texts are "Open" in English, so it takes the Chinese row to show that the corner and the
  // string state are translated separately: "开放把位" against "空弦".
  const struct {
    engine::AppLanguage language;
    const char* corner;
    const char* string_state;
  } cases[] = {
      {engine::AppLanguage::English, "Open", "Open"},
      {engine::AppLanguage::SimplifiedChinese, "开放把位", "空弦"},
  };
  for (const auto& c : cases) {
    h.frame([&] {
      app::i18n::sync_window_language(h.ctx(), c.language, app::Language::English);
      EXPECT_EQ(app::diagram::decide(h.ctx(), std::string("D"), d_shape).corner, c.corner);
      EXPECT_EQ(app::i18n::tr_ui(h.ctx(), "Open"), c.string_state);
    });
  }
}

} // namespace
