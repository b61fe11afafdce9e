#include "kit/settle.hpp"

#include <cfloat>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

namespace kit {
namespace {

// Dear ImGui's caret: on for the first 0.8 s of every 1.2 s of the field's
// blink clock, and always on while the clock is at or below zero (it is set
// back to -0.3 s by every edit).
constexpr float kBlinkPeriod = 1.20f;
constexpr float kBlinkOn = 0.80f;

bool window_settling(const ImGuiWindow& w) {
  if (!w.Active) return false;
  if (w.Appearing || w.HiddenFramesCannotSkipItems > 0 || w.HiddenFramesCanSkipItems > 0) return true;
  if (w.AutoFitFramesX > 0 || w.AutoFitFramesY > 0) return true;
  return w.ScrollTarget.x < FLT_MAX || w.ScrollTarget.y < FLT_MAX;
}

}  // namespace

bool settling(ImGuiContext* ctx) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const ImGuiContext& g = *ctx;
  for (const ImGuiWindow* w : g.Windows)
    if (window_settling(*w)) return true;
  // A popup opened this frame whose window begins only in the next.
  for (const ImGuiPopupData& p : g.OpenPopupStack)
    if (p.Window == nullptr && p.OpenFrameCount >= g.FrameCount) return true;
  if (g.NavMoveSubmitted || g.NavMoveForwardToNextFrame || g.NavInitRequest) return true;
  for (int i = 0; i < IM_ARRAYSIZE(g.IO.MouseDown); ++i)
    if (g.IO.MouseClicked[i] || g.IO.MouseReleased[i]) return true;
  return false;
}

std::optional<double> caret_blink_wait(ImGuiContext* ctx) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const ImGuiContext& g = *ctx;
  if (!g.IO.ConfigInputTextCursorBlink) return std::nullopt;
  const ImGuiInputTextState& state = g.InputTextState;
  if (state.ID == 0 || g.ActiveId != state.ID) return std::nullopt;
  const float clock = state.CursorAnim;
  if (!std::isfinite(clock)) return std::nullopt;
  if (clock <= 0.0f) return static_cast<double>(kBlinkOn - clock);
  const float phase = std::fmod(clock, kBlinkPeriod);
  return static_cast<double>(phase <= kBlinkOn ? kBlinkOn - phase : kBlinkPeriod - phase);
}

}  // namespace kit
