/*
 * Checks the text field's width and text-area rules by calling them directly, then its drawing,
 * pointer and keyboard behaviour in frames run on a Harness. In the frame tests a lambda shows the
 * field, themed_frame runs it once, and input queued between two calls is there for the next one.
 * Results come from the Response, the recorded drawing, the access reports or the kit's memory.
 * Tests that read access reports switch recording on before their first frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/components/text_field.hpp"
#include "kit/theme.hpp"
#include "kit_frame.hpp"

namespace {

using kit::FieldStatus;
using kit::Response;
using kit::TextField;
using kit::Theme;
using kit::test::Harness;
using kit::test::themed_frame;

constexpr float kInf = std::numeric_limits<float>::infinity();

// With no requested width the field takes the available width held between 24 and 260, so 10 gives
// 24 and 500 gives 260. A request is capped by what is available: 900 in 500 gives 500.
TEST(TextField, OuterWidth) {
  EXPECT_FLOAT_EQ(TextField::outer_width(std::nullopt, 30), 30);
  EXPECT_FLOAT_EQ(TextField::outer_width(std::nullopt, 10), 24);
  EXPECT_FLOAT_EQ(TextField::outer_width(std::nullopt, 500), 260);
  EXPECT_FLOAT_EQ(TextField::outer_width(50.0f, 500), 64);
  EXPECT_FLOAT_EQ(TextField::outer_width(900.0f, 500), 500);
  EXPECT_FLOAT_EQ(TextField::outer_width(std::nullopt, kInf), 260);
  // An infinite request takes the available width, 300 here, and becomes 240 when that is infinite
  // too. NaN is treated the same way, so no non-finite width reaches the layout.
  EXPECT_FLOAT_EQ(TextField::outer_width(kInf, kInf), 240);
  EXPECT_FLOAT_EQ(TextField::outer_width(kInf, 300), 300);
  EXPECT_FLOAT_EQ(TextField::outer_width(NAN, 300), 300);
}

// A reserve of 1000 would push the left edge far beyond the field. It stops at 176 instead, 24
// short of the right edge at 200, and the usual inset on the right is given up.
TEST(TextField, TextAreaKeepsAtLeast24Points) {
  const ImRect r(0, 0, 200, 28);
  TextField f;
  EXPECT_FLOAT_EQ(TextField::text_rect(f, r, 1000, 0).Min.x, 176);
  EXPECT_FLOAT_EQ(TextField::text_rect(f, r, 1000, 0).Max.x, 200);
  const ImRect plain = TextField::text_rect(f, r, 0, 0);
  EXPECT_FLOAT_EQ(plain.Min.x, 10);
  EXPECT_FLOAT_EQ(plain.Max.x, 190);
  f.leading_icon = kit::IconKind::Search;
  f.secret = true;
  f.status = FieldStatus::success();  // secret: no room for a check mark
  const ImRect secret = TextField::text_rect(f, r, 0, 0);
  // The icon moves the left edge from 10 to 26 and the eye moves the right edge from 190 to 174,
  // 16 points each.
  EXPECT_FLOAT_EQ(secret.Min.x, 26);
  EXPECT_FLOAT_EQ(secret.Max.x, 174);
}

TEST(TextField, SecretFieldNeverShowsTheCheck) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  std::string text = "hunter2";
  // The plain field goes first to prove that the search finds the check's colour when it is drawn.
  // Without that pass, the secret case could succeed merely because nothing ever matches.
  for (bool secret : {false, true}) {
    kit::test::Added a;
    themed_frame(h, theme, [&] {
      a = kit::test::record([&] {
        TextField::show({.status = FieldStatus::success(), .text = &text, .placeholder = "Password", .secret = secret});
      });
    });
    EXPECT_EQ(a.any_rgb(h.draw_list(), theme.success.imu32()), !secret);
  }
}

TEST(TextField, EyeUnmasksFromTheNextFrame) {
  Harness h;
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::light_preset();
  std::string text = "secret";
  TextField f{.text = &text, .placeholder = "Token", .reveal_label = "Show", .conceal_label = "Hide", .secret = true};
  kit::Id id = 0;
  // The identity is taken in the same frame and scope as the field, so the ids derived from it
  // below match the field's own.
  auto body = [&] {
    id = TextField::identity(f);
    TextField::show(f);
  };
  // Returns "?" when the eye left no report. That equals neither label, so the comparison fails
  // with a readable value.
  auto eye_label = [&] {
    for (const kit::AccessReport& r : kit::access_reports(h.ctx()))
      if (r.id == kit::derive(id, "eye")) return r.label;
    return std::string("?");
  };
  auto eye_rect = [&] {
    for (const kit::AccessReport& r : kit::access_reports(h.ctx()))
      if (r.id == kit::derive(id, "eye")) return ImRect(r.min, r.max);
    return ImRect();
  };
  themed_frame(h, theme, body);
  EXPECT_EQ(eye_label(), "Show");
  // A click takes three frames: one for the pointer to arrive, one for the press and one for the
  // release that toggles the eye.
  h.mouse_move(eye_rect().GetCenter());
  themed_frame(h, theme, body);
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  // The lookup gives null while nothing has been stored under the id, so it must be asserted
  // before the value is read.
  const bool* revealed = kit::memory(h.ctx()).get<bool>(kit::derive(id, "reveal-secret"));
  ASSERT_NE(revealed, nullptr);
  EXPECT_TRUE(*revealed);
  EXPECT_EQ(eye_label(), "Show");  // this frame still drew it hidden
  themed_frame(h, theme, body);
  EXPECT_EQ(eye_label(), "Hide");
}

TEST(TextField, TypingEditsTheText) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  std::string text;
  Response r;
  auto body = [&] { r = TextField::show({.text = &text, .placeholder = "Chord"}); };
  themed_frame(h, theme, body);
  // The first frame exists to learn the field's rectangle. The click must come before the typing,
  // because the text goes to the field that has the focus.
  h.mouse_move(r.rect.GetCenter());
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  EXPECT_TRUE(r.has_focus);
  // At 44 characters this outgrows the space an empty std::string usually holds in place, so the
  // edit has to reallocate the caller's string.
  h.type_text("Cmaj9 with a long tail that grows the string");
  themed_frame(h, theme, body);
  EXPECT_EQ(text, "Cmaj9 with a long tail that grows the string");
  EXPECT_TRUE(r.changed);
}

TEST(TextField, StatusReportsAndMessageRow) {
  Harness h;
  kit::set_access_recording(true, h.ctx());
  const Theme theme = Theme::dark_preset();
  std::string text = "x";
  // Each group's size covers the field plus any message row below it, so the height tells whether
  // a row was laid out: 28 alone, over 42 with a message.
  ImVec2 error_size, empty_warning_size;
  themed_frame(h, theme, [&] {
    ImGui::BeginGroup();
    TextField::show({.status = FieldStatus::error("Unknown chord"), .text = &text, .placeholder = "Chord"});
    ImGui::EndGroup();
    error_size = ImGui::GetItemRectSize();
    ImGui::BeginGroup();
    // Both fields edit the same string, and the salt keeps their identities apart. This one also
    // sets a label of its own, while the first is reported under its placeholder.
    TextField::show({.status = FieldStatus::warning(""), .id_salt = 2, .text = &text, .accessible_label = "Bass"});
    ImGui::EndGroup();
    empty_warning_size = ImGui::GetItemRectSize();
  });
  EXPECT_GT(error_size.y, 28 + 4 + 10);
  EXPECT_FLOAT_EQ(empty_warning_size.y, 28);
  const auto details = kit::field_access_details(h.ctx());
  ASSERT_EQ(details.size(), 2u);
  EXPECT_TRUE(details[0].invalid);
  EXPECT_EQ(details[0].description, "Unknown chord");
  EXPECT_FALSE(details[1].invalid);
  EXPECT_EQ(details[1].description, "");
  const auto reports = kit::access_reports(h.ctx());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].role, kit::Role::TextEditor);
  EXPECT_EQ(reports[0].label, "Chord");
  EXPECT_EQ(reports[1].label, "Bass");
}

TEST(TextField, DisabledFieldUsesSurfaceAndIgnoresTheEye) {
  Harness h;
  const Theme theme = Theme::dark_preset();
  std::string text = "pw";
  TextField f{.status = FieldStatus::error("Too short"), .text = &text, .secret = true};
  kit::test::Added a;
  Response r;
  auto body = [&] {
    ImGui::BeginDisabled();
    a = kit::test::record([&] { r = TextField::show(f); });
    ImGui::EndDisabled();
  };
  themed_frame(h, theme, body);
  EXPECT_TRUE(a.any_of(h.draw_list(), theme.surface.imu32()));
  // The text area of a secret field ends 26 points before the right edge, so a point 14 points in
  // falls on the eye.
  h.mouse_move({r.rect.Max.x - 14, r.rect.GetCenter().y});
  h.mouse_button(0, true);
  themed_frame(h, theme, body);
  h.mouse_button(0, false);
  themed_frame(h, theme, body);
  kit::Id id = 0;
  themed_frame(h, theme, [&] { id = TextField::identity(f); });
  // Null means the click stored no reveal state at all, not even false.
  EXPECT_EQ(kit::memory(h.ctx()).get<bool>(kit::derive(id, "reveal-secret")), nullptr);
}

}  // namespace
