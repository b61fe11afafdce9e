/*
 * Checks the sheet dialog and the pieces shown in it: margins and sizes as plain calculations,
 * then scrim clicks, the floating close button, body flags, footer memory, detail rows and path
 * shortening. The frame-based tests draw a sheet for a few frames so that measured sizes settle,
 * then find buttons through the access reports and click their centres. Reports describe the
 * latest frame, so recording is switched on before the frame whose buttons are looked up.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kit/dialogs/sheet.hpp"

namespace kit {
namespace {

using test::find_report;

// The side margin comes off twice: 1000 - 2 * 24 = 952 in the wide window and 300 - 2 * 12 = 276
// in the narrow one.
TEST(SheetLayout, MarginsFollowTheWindowSize) {
  const Sheet::Margins wide = Sheet::margins(ImRect(0, 0, 1000, 800));
  EXPECT_FLOAT_EQ(wide.side, 24.0f);
  EXPECT_FLOAT_EQ(wide.usable.x, 952.0f);
  const Sheet::Margins narrow = Sheet::margins(ImRect(0, 0, 300, 200));
  EXPECT_FLOAT_EQ(narrow.side, 12.0f);
  EXPECT_FLOAT_EQ(narrow.usable.x, 276.0f);
  EXPECT_FLOAT_EQ(narrow.top, 8.0f);
  // Preferred width, minimum 200 within the usable width, NaN = usable width.
  EXPECT_FLOAT_EQ(Sheet::size_in(wide, 100.0f, std::nullopt).x, 200.0f);
  // 424 does not fit in 276, so the usable width wins over the preferred one.
  EXPECT_FLOAT_EQ(Sheet::size_in(narrow, 424.0f, std::nullopt).x, 276.0f);
  EXPECT_FLOAT_EQ(Sheet::size_in(wide, std::nanf(""), std::nullopt).x, 952.0f);
  // A maximum height of 50 is raised to the minimum of 140.
  EXPECT_FLOAT_EQ(Sheet::size_in(wide, 424.0f, 50.0f).y, 140.0f);
}

// The arguments are whether a click happened, where it happened, where the pointer is now, and the
// surface. The pointer is only a fallback for a missing click position.
TEST(SheetScrim, ClicksOutsideTheSurfaceDismiss) {
  const ImRect surface(100, 100, 300, 300);
  EXPECT_FALSE(Sheet::scrim_clicked(false, ImVec2(10, 10), ImVec2(10, 10), surface));
  EXPECT_TRUE(Sheet::scrim_clicked(true, ImVec2(10, 10), ImVec2(200, 200), surface));
  // The click's own position wins over the pointer's; edges count as inside.
  EXPECT_FALSE(Sheet::scrim_clicked(true, ImVec2(300, 300), ImVec2(10, 10), surface));
  EXPECT_FALSE(Sheet::scrim_clicked(true, std::nullopt, ImVec2(150, 150), surface));
  // With neither position known, a click counts as outside and dismisses.
  EXPECT_TRUE(Sheet::scrim_clicked(true, std::nullopt, std::nullopt, surface));
}

// Recording is on before the first frame, so each frame a test draws can be searched for its
// buttons. An empty `footer` shows the sheet without one.
class SheetTest : public ::testing::Test {
protected:
  SheetTest() { set_access_recording(true, h.ctx()); }
  SheetResult frame(const SheetOptions& o, const std::function<SheetFlags()>& body,
                    const std::function<void()>& footer = {}) {
    SheetResult r;
    h.frame([&] { r = Sheet::show(h.ctx(), o, body, footer); });
    return r;
  }
  test::Harness h{{1000, 800}};
};

// The body reports its own starting position, which is compared with the top of the returned rect
// after three frames.
TEST_F(SheetTest, BareClosableFloatsItsCloseButtonAndBodyStarts22Down) {
  SheetOptions o;
  o.id = id_of("bare");
  o.close_label = "Close";
  o.width = 424.0f;
  o.startup = true;  // no entrance motion: the surface stands still
  o.top.value = SheetTop::Bare{true};
  float body_top = 0.0f;
  auto body = [&] {
    body_top = ImGui::GetCursorScreenPos().y;
    ImGui::Dummy(ImVec2(10, 50));
    return SheetFlags{};
  };
  SheetResult r;
  for (int i = 0; i < 3; ++i) r = frame(o, body);
  EXPECT_FLOAT_EQ(r.rect.GetWidth(), 424.0f);
  EXPECT_FLOAT_EQ(body_top - r.rect.Min.y, 22.0f);
  const AccessReport* close = find_report(h.ctx(), "Close");
  ASSERT_NE(close, nullptr);
  // The button lies between 40 and 10 points from the right edge and at least 10 below the top.
  EXPECT_GE(close->min.x, r.rect.Max.x - 40.0f);
  EXPECT_LE(close->max.x, r.rect.Max.x - 10.0f);
  EXPECT_GE(close->min.y, r.rect.Min.y + 10.0f);

  // Clicking it dismisses; without `closable` there is no button.
  h.mouse_move(ImVec2((close->min.x + close->max.x) / 2, (close->min.y + close->max.y) / 2));
  frame(o, body);
  h.mouse_button(0, true);
  EXPECT_FALSE(frame(o, body).dismissed);
  h.mouse_button(0, false);
  EXPECT_TRUE(frame(o, body).dismissed);
  o.top.value = SheetTop::Bare{false};
  // Taking the pointer away keeps the earlier click from touching the frame without a button.
  h.mouse_move(ImVec2(-FLT_MAX, -FLT_MAX));
  frame(o, body);
  EXPECT_EQ(find_report(h.ctx(), "Close"), nullptr);
}

// Uses its own 160-point-high harness instead of the fixture's, so that header and footer leave
// little room for a 500-point body. The body's window must still keep 40 points. The flags
// returned by the body come back unchanged in the result.
TEST_F(SheetTest, BodyFlagsAndBodyMinimumHeight) {
  test::Harness small({400, 160});
  SheetOptions o;
  o.id = id_of("flags");
  o.top.value = SheetTop::Header{.icon = IconKind::Info, .tone = Tone::Accent, .closable = true, .subtitle = "Sub", .title = "Title"};
  float body_h = 0.0f;
  SheetResult r;
  for (int i = 0; i < 3; ++i) {
    small.frame([&] {
      r = Sheet::show(
          small.ctx(), o,
          [&] {
            body_h = ImGui::GetWindowHeight();
            ImGui::Dummy(ImVec2(10, 500));
            return SheetFlags{true, false};
          },
          [] { ImGui::Dummy(ImVec2(10, 30)); });
    });
  }
  EXPECT_TRUE(r.flags.primary);
  EXPECT_FALSE(r.flags.secondary);
  EXPECT_GE(body_h, 40.0f);
}

TEST_F(SheetTest, FooterBandDefaultsTo58AndIsRemembered) {
  SheetOptions o;
  o.id = id_of("footer");
  // Has to match the text the sheet derives its own key from.
  const Id key = derive(o.id, "dk-footer-h");
  frame(o, [] { return SheetFlags{}; }, [] { ImGui::Dummy(ImVec2(10, 90)); });
  ASSERT_NE(memory(h.ctx()).get<float>(key), nullptr);
  // Content of 90 with 13 above and below and a 1-point line gives 117; one frame is enough to
  // store it.
  EXPECT_FLOAT_EQ(*memory(h.ctx()).get<float>(key), 13.0f + 90.0f + 13.0f + 1.0f);
}

// `path` and `rows` are passed by address, so filling them later changes what the next call draws.
// While both are empty the cursor must not move, or an empty block would leave a gap.
TEST(DetailRowsTest, EmptyBlockDrawsNothingAndThePathButtonReports) {
  test::Harness h;
  const Theme theme = Theme::dark_preset();
  std::vector<DetailRow> rows;
  std::optional<PathRow> path;
  bool clicked = false;
  ImVec2 before, after;
  h.frame([&] {
    before = ImGui::GetCursorScreenPos();
    clicked = DetailRows::show(theme, {&path, &rows, id_of("facts")});
    after = ImGui::GetCursorScreenPos();
  });
  EXPECT_FALSE(clicked);
  EXPECT_EQ(before.y, after.y);

  // The 200-character value checks that an overlong row leaves the button in the path row present
  // and clickable.
  rows = {{"Version", "0.2.2", false}, {"Renderer", std::string(200, 'x'), true}};
  path = PathRow{"Preferences", "/home/ana/.config/tavrino/prefs.json", "Open", "Open the folder"};
  set_access_recording(true, h.ctx());
  auto run = [&] {
    h.frame([&] { clicked = DetailRows::show(theme, {&path, &rows, id_of("facts")}); });
    return clicked;
  };
  // The button must be drawn once before its position can be looked up.
  run();
  const AccessReport* button = find_report(h.ctx(), "Open");
  ASSERT_NE(button, nullptr);
  h.mouse_move(ImVec2((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2));
  run();
  h.mouse_button(0, true);
  EXPECT_FALSE(run());
  h.mouse_button(0, false);
  EXPECT_TRUE(run());
}

// The home prefix becomes "~" only at the start of an absolute path, with a user name that is not
// empty and something after it. A bare home folder therefore stays as it is.
TEST(DisplayPath, HomeFoldersAreShortened) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/home/ana/.config/tavrino", "~/.config/tavrino"},
      {"/Users/bo/Library/x", "~/Library/x"},
      {"/home/ana", "/home/ana"},
      {"/home//x", "/home//x"},
      {"/opt/tavrino/bin", "/opt/tavrino/bin"},
      {"relative/home/ana/x", "relative/home/ana/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(dialogs::display_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kit
