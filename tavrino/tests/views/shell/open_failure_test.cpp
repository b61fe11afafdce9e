// The notice of a project that could not be opened, drawn headless: a long
// reason (a damaged file quoting a 100,000-character chord, cut by the file
// worker to 4096 bytes) is cut so that OK stays on the screen, and is given
// whole in a field it can be copied from.
#include <gtest/gtest.h>

#include <string>

#include "app/i18n/tr.hpp"
#include "app/views/shell.hpp"
#include "harness.hpp"
#include "kit/layer.hpp"

namespace {

TEST(OpenFailureNotice, ALongReasonIsCutAndOkStaysOnTheScreen) {
  const struct {
    const char* what;
    std::string reason;
    bool cut;
  } cases[] = {
      {"short", "The file is empty. EOF while parsing a value at line 1 column 0", false},
      {"a 4096-byte chord", "The file is damaged or is not a Tavrino project. invalid chord name: " + std::string(4000, 'x'),
       true},
  };
  for (const auto& c : cases) {
    kit::test::Harness h({1400.0f, 900.0f});
    kit::set_access_recording(true, h.ctx());
    auto view = app::ViewState::create();
    view.open_failure = app::OpenFailure{"/home/user/song.tavrino", c.reason};
    for (int i = 0; i < 40; ++i) h.frame([&] { app::open_failure_view::show(h.ctx(), view); });
    const kit::AccessReport* ok = kit::test::find_report(h.ctx(), "OK");
    ASSERT_NE(ok, nullptr) << c.what;
    EXPECT_GT(ok->min.y, 0.0f) << c.what;
    EXPECT_LT(ok->max.y, 900.0f) << c.what << ": OK is below the screen";
    // The words on a line of their own, the reader's text after them.
    const std::string whole = "Tavrino could not read /home/user/song.tavrino: " +
                              app::i18n::tr_message(app::Language::English, c.reason);
    const kit::AccessReport* field = kit::test::find_report(h.ctx(), whole);
    EXPECT_EQ(field != nullptr, c.cut) << c.what;
    if (field) {
      EXPECT_EQ(field->role, kit::Role::TextEditor);
      EXPECT_LT(field->max.y, ok->min.y);
    }
    // OK dismisses it.
    h.mouse_move({(ok->min.x + ok->max.x) / 2, (ok->min.y + ok->max.y) / 2});
    h.frame([&] { app::open_failure_view::show(h.ctx(), view); });
    h.mouse_button(0, true);
    h.frame([&] { app::open_failure_view::show(h.ctx(), view); });
    h.mouse_button(0, false);
    h.frame([&] { app::open_failure_view::show(h.ctx(), view); });
    EXPECT_FALSE(view.open_failure) << c.what;
  }
}

} // namespace
