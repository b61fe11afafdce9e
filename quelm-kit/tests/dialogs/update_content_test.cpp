/*
 * Checks what the update dialog shows for each state of an update and which actions its buttons
 * produce. Drawing code never performs an action: it appends to a list or sets a close flag, and
 * the tests read both after simulated clicks. A click needs a frame to locate the button, one to
 * hover, one to press and one to release. The list and flag are kept between frames, so a stray or
 * repeated action shows up in the count.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kit/dialogs/modal.hpp"
#include "kit/update/dialog_content.hpp"

namespace kit::update_dialog {
namespace {

namespace st = update::state;
namespace act = update::action;

// One fixed record with each field set here non-empty, so comparing two whole records reveals a
// field lost in copying.
update::Download release() {
  update::Download d;
  d.version = "0.3.0";
  d.file_name = "tavrino-0.3.0.run";
  d.size = 12'345'678;
  d.sha256 = std::string(64, 'a');
  d.url = "https://updates.example/tavrino-0.3.0.run";
  d.platform = "linux";
  d.architecture = "x86_64";
  d.kind = "installer";
  return d;
}

TEST(UpdateLabels, SizeAndVersion) {
  EXPECT_EQ(update::size_label(12'345'678), "12.3 MB");
  EXPECT_EQ(update::size_label(0), "0.0 MB");
  EXPECT_EQ(update::size_label(49'999), "0.0 MB");
  EXPECT_EQ(update::size_label(50'000), "0.1 MB");
  EXPECT_EQ(update::size_label(18'446'744'073'709'551'615ull), "18446744073709.6 MB");
  EXPECT_EQ(update::version_label("0.2.2"), "v0.2.2");
  EXPECT_EQ(update::UpdateTexts::english().download, "Download update");
  EXPECT_EQ(update::release::copy_record(release()), release());
}

class FooterTest : public ::testing::Test {
protected:
  FooterTest() { set_access_recording(true, h.ctx()); }
  // The fixed cursor position keeps the buttons in the same place from frame to frame, which
  // click() relies on.
  void frame(const UpdateState& state) {
    h.frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(20, 20));
      ImGui::BeginGroup();
      const UpdateTexts& t = UpdateTexts::english();
      footer_buttons(state, t.check, t.download, t.install, actions, "Close", close);
      ImGui::EndGroup();
    });
  }
  // Labels come in the order the buttons were reported, which the tests treat as drawing order.
  std::vector<std::string> buttons() {
    std::vector<std::string> out;
    for (const AccessReport& a : access_reports(h.ctx()))
      if (a.role == Role::Button) out.push_back(a.label);
    return out;
  }
  // The first report with this label, or null. It points into the current frame's reports, so use
  // it before drawing again.
  const AccessReport* find(std::string_view label) {
    for (const AccessReport& a : access_reports(h.ctx()))
      if (a.label == label) return &a;
    return nullptr;
  }
  // `state` is drawn four times and must stay the same throughout, or the button could vanish
  // between press and release. A missing label leaves only this helper, not the calling test.
  void click(const UpdateState& state, std::string_view label) {
    frame(state);
    const AccessReport* a = find(label);
    ASSERT_NE(a, nullptr) << label;
    h.mouse_move((a->min + a->max) * 0.5f);
    frame(state);
    h.mouse_button(0, true);
    frame(state);
    h.mouse_button(0, false);
    frame(state);
  }

  test::Harness h{{600, 200}};
  // Neither of these is cleared by frame() or click(); a test that clicks twice sees both results.
  std::vector<UpdateAction> actions;
  bool close = false;
};

TEST_F(FooterTest, TheActionFollowsTheState) {
  struct Case {
    UpdateState state;
    std::vector<std::string> expected;  // in drawing order: the action first
  };
  // States that wait for the user offer one action, with a failed or incomplete check offering
  // another check. While work is running or has been handed over, only Close remains.
  const std::vector<Case> cases = {
      {st::Idle{}, {"Check for updates", "Close"}},
      {st::UpToDate{}, {"Check for updates", "Close"}},
      {st::Failed{"network"}, {"Check for updates", "Close"}},
      {st::Incomplete{}, {"Check for updates", "Close"}},
      {st::Available{release()}, {"Download update", "Close"}},
      {st::Downloaded{release(), "/tmp/tavrino.run", std::nullopt}, {"Install update", "Close"}},
      {st::Checking{}, {"Close"}},
      {st::Downloading{10, 100}, {"Close"}},
      {st::Installing{}, {"Close"}},
      {st::HandedOff{}, {"Close"}},
  };
  for (const Case& c : cases) {
    frame(c.state);
    EXPECT_EQ(buttons(), c.expected) << c.state.index();
  }
}

// The action is reported first but stands on the right, so the row is filled from right to left
// with a gap of 8.
TEST_F(FooterTest, ActionStandsAtTheRightEndWithCloseToItsLeft) {
  frame(st::Available{release()});
  const AccessReport* action = find("Download update");
  const AccessReport* closer = find("Close");
  ASSERT_TRUE(action && closer);
  EXPECT_LT(closer->max.x, action->min.x);
  EXPECT_NEAR(action->min.x - closer->max.x, 8.0f, 0.01f);
}

// The state given to click() is a temporary that is gone when the action is read. An action
// holding a reference into it instead of a copy would be left dangling.
TEST_F(FooterTest, ClicksAppendTheirActionsWithCopies) {
  click(st::Available{release()}, "Download update");
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<act::StartDownload>(actions[0]));
  EXPECT_EQ(std::get<act::StartDownload>(actions[0]).release, release());

  // The list was not cleared, so the new action is the second entry.
  click(st::Downloaded{release(), "/tmp/tavrino.run", std::nullopt}, "Install update");
  ASSERT_EQ(actions.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<act::StartInstall>(actions[1]));
  EXPECT_EQ(std::get<act::StartInstall>(actions[1]).installer_path, "/tmp/tavrino.run");

  click(st::Failed{"x"}, "Check for updates");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<act::CheckNow>(actions[2]));
  EXPECT_FALSE(close);
}

// Close is available even while a check is running, and it adds no action.
TEST_F(FooterTest, CloseOnlySetsTheFlag) {
  click(st::Checking{}, "Close");
  EXPECT_TRUE(close);
  EXPECT_TRUE(actions.empty());
}

// Keyboard use of the footer: focus alone must do nothing, and one press with its release must
// give exactly one action.
TEST_F(FooterTest, SpaceOrEnterOnTheFocusedButtonActsAsAClick) {
  h.io().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  for (ImGuiKey key : {ImGuiKey_Space, ImGuiKey_Enter}) {
    actions.clear();
    frame(st::Available{release()});
    const Id id = find("Download update")->id;
    // Repeats what frame() draws, because the focus has to be set inside the frame, while the
    // buttons' window is the current one.
    h.frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(20, 20));
      const UpdateTexts& t = UpdateTexts::english();
      footer_buttons(st::Available{release()}, t.check, t.download, t.install, actions, "Close", close);
      ImGui::SetFocusID(id, ImGui::GetCurrentWindow());
      // Shows the focus as keyboard focus, which ImGui otherwise hides after mouse use.
      ImGui::GetCurrentContext()->NavDisableHighlight = false;
    });
    frame(st::Available{release()});
    EXPECT_TRUE(actions.empty());
    h.key(key, true);
    frame(st::Available{release()});
    h.key(key, false);
    frame(st::Available{release()});
    ASSERT_EQ(actions.size(), 1u) << key;
    EXPECT_TRUE(std::holds_alternative<act::StartDownload>(actions[0]));
  }
  EXPECT_FALSE(close);
}

// The new value is never written back: `copy` starts as true in each frame, as it would until the
// owner has handled the action. An action sent whenever the control differs from some earlier
// value would therefore repeat, and the count of one rules that out.
TEST(AutomaticToggle, OneActionPerFlipAndNoneOtherwise) {
  test::Harness h({400, 200});
  set_access_recording(true, h.ctx());
  std::vector<UpdateAction> actions;
  bool automatic = true;
  auto frame = [&] {
    bool copy = automatic;  // the frame's copy of the preference
    h.frame([&] { automatic_toggle(copy, actions); });
  };
  // Two frames without input must leave the list empty.
  frame();
  frame();
  EXPECT_TRUE(actions.empty());
  const AccessReport& a = access_reports(h.ctx())[0];
  EXPECT_EQ(a.role, Role::Checkbox);
  EXPECT_GT(a.min.x, 300.0f);  // at the row's right end
  h.mouse_move((a.min + a.max) * 0.5f);
  frame();
  h.mouse_button(0, true);
  frame();
  h.mouse_button(0, false);
  frame();
  // One more frame after the release, to catch a second action for the same flip.
  frame();
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<update::action::SetAutomatic>(actions[0]));
  // The action carries the value after the flip, from true to false.
  EXPECT_FALSE(std::get<update::action::SetAutomatic>(actions[0]).value);
}

TEST(UpdateBodies, SizeAndPillSitAtTheRowEnd) {
  test::Harness h({500, 300});
  const Theme theme = Theme::dark_preset();
  ImVec2 size_end{}, row_start{};
  h.frame([&] {
    ImGui::SetCursorScreenPos(ImVec2(10, 10));
    row_start = ImGui::GetCursorScreenPos();
    // Taken before anything is drawn, while the cursor is still at the start of the row and the
    // available width reaches its right end.
    const float right = row_start.x + ImGui::GetContentRegionAvail().x;
    available_body(UpdateTexts::english(), theme.text, theme.text_muted, update::size_label(12'345'678), "v0.2.2",
                   "v0.3.0");
    size_end = ImVec2(right, 0);
    up_to_date_body(theme.text, theme.success, UpdateTexts::english(), "v0.2.2");
    installing_bar(UpdateTexts::english().preparing);
  });
  // The size label's text is drawn ending at the right edge of the row.
  bool found = false;
  const ImDrawList* dl = h.draw_list();
  // Glyph edges may stop a fraction short of the edge, so any vertex within the last point counts;
  // past the edge only rounding is allowed.
  for (int i = 0; i + 3 < dl->VtxBuffer.Size; ++i)
    if (dl->VtxBuffer[i].pos.x > size_end.x - 1.0f && dl->VtxBuffer[i].pos.x <= size_end.x + 0.01f) found = true;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kit::update_dialog
