#pragma once
// Helpers for the component tests: frames with a theme installed, keyboard
// focus given to a widget, and what a frame added to the window's draw list.
#include <functional>

#include <imgui.h>
#include <imgui_internal.h>

#include "harness.hpp"
#include "kit/theme.hpp"

namespace kit::test {

inline void themed_frame(Harness& h, const Theme& theme, const std::function<void()>& body, double dt = 1.0 / 60.0) {
  Theme::install(theme, h.ctx());
  h.frame(body, dt);
}

// Gives `id` (drawn in the current window) keyboard focus from the next frame
// on; keyboard navigation is switched on, as the application has it.
inline void give_focus(Id id) {
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::SetFocusID(id, ImGui::GetCurrentWindow());
  GImGui->NavDisableHighlight = false;
}

struct Added {
  int v0 = 0, v1 = 0;
  // The extent of the vertices of exactly this colour (unmultiplied ImU32).
  ImRect extent_of(const ImDrawList* dl, ImU32 col) const {
    ImRect r(1e9f, 1e9f, -1e9f, -1e9f);
    for (int i = v0; i < v1; ++i)
      if (dl->VtxBuffer[i].col == col) {
        r.Min = ImMin(r.Min, dl->VtxBuffer[i].pos);
        r.Max = ImMax(r.Max, dl->VtxBuffer[i].pos);
      }
    return r;
  }
  bool any_of(const ImDrawList* dl, ImU32 col) const {
    for (int i = v0; i < v1; ++i)
      if (dl->VtxBuffer[i].col == col) return true;
    return false;
  }
  // Whether some vertex has this colour's red, green and blue at a non-zero alpha.
  bool any_rgb(const ImDrawList* dl, ImU32 col) const {
    for (int i = v0; i < v1; ++i)
      if ((dl->VtxBuffer[i].col & 0x00FFFFFFu) == (col & 0x00FFFFFFu) && (dl->VtxBuffer[i].col >> 24) != 0) return true;
    return false;
  }
};

// Runs `draw` and records which vertices it added to the current window's list.
template <class F>
Added record(F&& draw) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  Added a;
  a.v0 = dl->VtxBuffer.Size;
  draw();
  a.v1 = dl->VtxBuffer.Size;
  return a;
}

}  // namespace kit::test
