// A combo box inside a modal's body: its list opens above the dialog, takes
// the pointer and the click that picks an entry.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.hpp"
#include "kit/dialogs/modal.hpp"

namespace kit {
namespace {

constexpr const char* kEntries[] = {"System", "English", "Chinese"};

// Shows a modal with one combo box and keeps the chosen index and the box's rectangle between
// frames, so that a test can aim its clicks.
struct ComboModal {
  test::Harness h{{1000, 800}};
  ModalOptions options;
  int choice = 0;
  ImRect combo{};

  ComboModal() {
    options.id = id_of("popup-modal");
    options.title = "Settings";
    options.close_label = "Close";
  }

  void frame() {
    h.frame([&] {
      Modal::show(h.ctx(), options, [&] {
        ImGui::TextUnformatted("Language");
        ImGui::SetNextItemWidth(200.0f);
        if (ImGui::BeginCombo("##choice", kEntries[choice])) {
          for (int i = 0; i < 3; ++i)
            if (ImGui::Selectable(kEntries[i], i == choice)) choice = i;
          ImGui::EndCombo();
        } else {
          // While the list is open the last item is no longer the combo box, so its rectangle is
          // taken only in frames where the list is closed.
          combo = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        }
      });
    });
  }

  void click(ImVec2 at) {
    h.mouse_move(at);
    frame();
    h.mouse_button(0, true);
    frame();
    h.mouse_button(0, false);
    frame();
  }

  // The window of the most recently opened popup, or null when none is open.
  ImGuiWindow* popup() const {
    const ImGuiContext& g = *h.ctx();
    return g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
  }

  // ImGui keeps its windows in back-to-front order, so a higher index lies on top. A window not in
  // the list gives -1.
  int display_index(const ImGuiWindow* w) const {
    const ImGuiContext& g = *h.ctx();
    for (int i = 0; i < g.Windows.Size; ++i)
      if (g.Windows[i] == w) return i;
    return -1;
  }

  // Compares only the 15 characters of the prefix, so whatever follows it in the name does not
  // matter.
  int dialog_index() const {
    const ImGuiContext& g = *h.ctx();
    for (int i = 0; i < g.Windows.Size; ++i)
      if (std::strncmp(g.Windows[i]->Name, "##quelm-dialog-", 15) == 0) return i;
    return -1;
  }
};

TEST(ModalPopups, ComboListOpensAboveTheDialogAndPicksAnEntry) {
  ComboModal m;
  for (int i = 0; i < 30; ++i) m.frame();  // past the entrance motion
  ASSERT_GT(m.combo.GetWidth(), 0.0f);
  m.click(m.combo.GetCenter());
  for (int i = 0; i < 3; ++i) m.frame();

  ImGuiWindow* list = m.popup();
  ASSERT_NE(list, nullptr) << "the click opened no list";
  EXPECT_TRUE(list->Active);
  EXPECT_GT(m.display_index(list), m.dialog_index()) << "the list lies under the dialog";

  // Rows are one font height plus the item spacing apart. With a 13-pixel font and a spacing of 4,
  // the third row's middle is 2 * 17 + 6.5 = 40.5 below the list's start.
  const float row = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
  const ImVec2 third(list->DC.CursorStartPos.x + 20.0f, list->DC.CursorStartPos.y + 2.0f * row + ImGui::GetFontSize() / 2);
  m.h.mouse_move(third);
  m.frame();
  // Checked before the press, to show that the list and not the dialog receives the pointer.
  EXPECT_EQ(m.h.ctx()->HoveredWindow, list);
  m.h.mouse_button(0, true);
  m.frame();
  m.h.mouse_button(0, false);
  m.frame();
  EXPECT_EQ(m.choice, 2);
  EXPECT_EQ(m.popup(), nullptr);
}

}  // namespace
}  // namespace kit
