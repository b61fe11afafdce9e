#pragma once
// A Dear ImGui context with no window and no renderer, for the kit's tests:
// the display size is set, the font atlas is built, frames are run from the
// test, input goes in through ImGuiIO, and draw lists and the kit layer's
// records are read afterwards.
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/colour.hpp"
#include "kit/layer.hpp"

namespace kit {
// Readable colours in test failures.
inline void PrintTo(const Colour& c, std::ostream* os) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X/%u", c.r, c.g, c.b, c.a);
  *os << buf;
}
}  // namespace kit

namespace kit::test {

class Harness {
public:
  explicit Harness(ImVec2 display = {1024.0f, 768.0f});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  ImGuiContext* ctx() const { return ctx_; }
  ImGuiIO& io() const { return ctx_->IO; }

  // Runs one frame: NewFrame, a full-display window named "harness" around
  // `body`, EndFrame and Render. `dt` advances the frame time.
  void frame(const std::function<void()>& body, double dt = 1.0 / 60.0);
  // Runs one frame whose time (ImGui::GetTime) is exactly `time`, which may
  // lie before the previous frame's.
  void frame_at(double time, const std::function<void()>& body);

  // Input for the next frame.
  void mouse_move(ImVec2 pos) { io().MousePos = pos; }
  void mouse_button(int button, bool down) { io().MouseDown[button] = down; }
  void key(ImGuiKey key, bool down) { io().KeysDown[io().KeyMap[key]] = down; }
  void modifiers(bool ctrl, bool shift, bool alt) {
    io().KeyCtrl = ctrl;
    io().KeyShift = shift;
    io().KeyAlt = alt;
  }
  void type_text(const char* utf8) { io().AddInputCharactersUTF8(utf8); }
  void wheel(float vertical) { io().MouseWheel = vertical; }

  // The harness window's draw list of the last frame.
  const ImDrawList* draw_list() const { return last_draw_list_; }
  const ImDrawData* draw_data() const { return ImGui::GetDrawData(); }

private:
  void run(const std::function<void()>& body);

  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  const ImDrawList* last_draw_list_ = nullptr;
  std::optional<double> forced_time_;
};

// The access report with this label from the context's last frame, or null.
inline const AccessReport* find_report(ImGuiContext* ctx, std::string_view label) {
  for (const AccessReport& a : access_reports(ctx))
    if (a.label == label) return &a;
  return nullptr;
}

}  // namespace kit::test
