// A window that draws only after input and while the toolkit settles: a
// clicked combo box's list shows without further input, an idle frame asks
// for nothing, and the caret wakes the window exactly when it blinks.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "harness.hpp"
#include "kit/settle.hpp"

namespace {

constexpr const char* kEntries[] = {"Whole progression", "Current chord", "Selected harmony"};

struct ComboWindow {
  kit::test::Harness h{{800, 600}};
  int choice = 1;
  ImRect combo{};
  bool open_notes = false; // opened by the program, not by input

  void frame() {
    h.frame([&] {
      if (std::exchange(open_notes, false)) ImGui::OpenPopup("notes");
      if (ImGui::BeginPopup("notes")) {
        ImGui::TextUnformatted("Export finished");
        ImGui::EndPopup();
      }
      combo_box();
    });
  }

  void combo_box() {
    ImGui::SetCursorScreenPos({100, 500});
    ImGui::SetNextItemWidth(150.0f);
    if (ImGui::BeginCombo("##scope", kEntries[choice])) {
      for (int i = 0; i < 3; ++i)
        if (ImGui::Selectable(kEntries[i], i == choice)) choice = i;
      ImGui::EndCombo();
    }
    combo = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  }

  // A popup window whose name begins with `prefix`, when it was drawn in the last frame.
  const ImGuiWindow* shown(const char* prefix) const {
    for (const ImGuiWindow* w : h.ctx()->Windows)
      if (std::strncmp(w->Name, prefix, std::strlen(prefix)) == 0 && w->Active && !w->Hidden &&
          w->DrawList->VtxBuffer.Size > 0)
        return w;
    return nullptr;
  }

  // The combo's list window, when it was drawn in the last frame.
  const ImGuiWindow* shown_list() const { return shown("##Combo_"); }
};

// The frames a loop that waits for events would draw after one click: the
// press, the release, then only those the toolkit asks for.
int frames_until_settled(ComboWindow& c) {
  int frames = 0;
  while (kit::settling(c.h.ctx()) && frames < 10) {
    c.frame();
    ++frames;
  }
  return frames;
}

TEST(Settle, AClickedComboListShowsWithoutFurtherInput) {
  ComboWindow c;
  for (int i = 0; i < 3; ++i) c.frame();
  EXPECT_FALSE(kit::settling(c.h.ctx())) << "an idle frame asks for another";

  // Twice: the first opening creates the list's window, the second reuses it.
  for (int round = 0; round < 2; ++round) {
    c.h.mouse_move(c.combo.GetCenter());
    c.frame();
    c.h.mouse_button(0, true);
    c.frame();
    EXPECT_TRUE(kit::settling(c.h.ctx())) << "a press";
    c.h.mouse_button(0, false);
    c.frame();  // the release opens the list, hidden while it measures itself
    EXPECT_EQ(c.shown_list(), nullptr);
    EXPECT_TRUE(kit::settling(c.h.ctx())) << "round " << round;
    const int more = frames_until_settled(c);
    EXPECT_LT(more, 10) << "it never settles";
    EXPECT_NE(c.shown_list(), nullptr) << "round " << round << ": the list is not drawn";
    c.frame();
    EXPECT_FALSE(kit::settling(c.h.ctx()));

    // A click elsewhere closes it again.
    c.h.mouse_move({700, 100});
    c.frame();
    c.h.mouse_button(0, true);
    c.frame();
    c.h.mouse_button(0, false);
    c.frame();
    frames_until_settled(c);
    EXPECT_EQ(c.shown_list(), nullptr);
  }
}

TEST(Settle, APopupTheProgramOpensShowsWithoutInput) {
  ComboWindow c;
  for (int i = 0; i < 3; ++i) c.frame();
  c.open_notes = true;
  c.frame();
  EXPECT_EQ(c.shown("##Popup_"), nullptr) << "hidden while it measures itself";
  EXPECT_TRUE(kit::settling(c.h.ctx()));
  EXPECT_LT(frames_until_settled(c), 10);
  EXPECT_NE(c.shown("##Popup_"), nullptr);
}

// The caret of the field being edited, drawn in the last frame.
struct EditedField {
  kit::test::Harness h{{600, 200}};
  char text[32] = "Cmaj7";
  ImRect field{};

  void frame(double dt = 1.0 / 60.0) {
    h.frame(
        [&] {
          ImGui::InputText("##chord", text, sizeof text);
          field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        },
        dt);
  }

  int vertices() const { return h.draw_list()->VtxBuffer.Size; }
};

TEST(Settle, TheCaretWakesTheWindowWhenItBlinks) {
  EditedField f;
  f.frame();
  EXPECT_EQ(kit::caret_blink_wait(f.h.ctx()), std::nullopt) << "no field is being edited";
  f.h.mouse_move(f.field.GetCenter());
  f.frame();
  f.h.mouse_button(0, true);
  f.frame();
  f.h.mouse_button(0, false);
  f.frame();
  ASSERT_TRUE(f.h.io().WantTextInput);

  // Each wait ends where the caret turns: a little short of it, the picture
  // is the same; a little past it, it differs. The first blink comes 1.1 s
  // after the click (the clock starts at -0.3 s), then every 0.4 and 0.8 s.
  constexpr double kSlack = 0.004;
  const double expected[] = {1.1, 0.4, 0.8, 0.4, 0.8};
  double elapsed = 0.0;
  for (double step : expected) {
    const auto wait = kit::caret_blink_wait(f.h.ctx());
    ASSERT_TRUE(wait.has_value());
    EXPECT_NEAR(*wait, step - elapsed, 0.035);
    const int before = f.vertices();
    f.frame(*wait - kSlack);
    EXPECT_EQ(f.vertices(), before) << "the caret turned before its time";
    f.frame(2 * kSlack);
    EXPECT_NE(f.vertices(), before) << "the caret did not turn at its time";
    elapsed = kSlack;
  }

  ImGui::GetIO().ConfigInputTextCursorBlink = false;
  EXPECT_EQ(kit::caret_blink_wait(f.h.ctx()), std::nullopt);
}

}  // namespace
