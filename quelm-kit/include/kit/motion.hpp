#pragma once
// Animation primitives. Each keeps a small record in the context's temporary
// kit memory under the caller's id combined with a fixed suffix, recomputes
// its value from the frame time (ImGui::GetTime) and asks for another frame
// while it still moves.
#include <cstdint>
#include <optional>

#include "kit/layer.hpp"

namespace kit {

// 0 Linear, 1 EaseOutCubic 1 - (1 - t)^3, 2 SmoothStep t^2 (3 - 2t); any other
// value behaves as SmoothStep.
enum class Easing : std::uint8_t { Linear = 0, EaseOutCubic = 1, SmoothStep = 2 };

struct TransitionState {
  double start = 0.0;
  float from = 0.0f, to = 0.0f;
  float duration = 0.0f;
  Easing easing = Easing::Linear;
  bool scale_by_distance = false;
};

// The entrance timeline of a dialog.
struct Entrance {
  float elapsed = 0.0f;  // seconds
  float scrim = 0.0f, content = 0.0f, lift = 0.0f;  // 0..1
  float offset = 0.0f;  // points
  bool instant = false;
};

namespace motion {

struct Sample {
  float value = 0.0f;
  bool animating = false;
};

float ease(Easing easing, float t);
Sample sample(const TransitionState& state, double now);

// An eased move towards `target`; the first call for an id starts at the target.
Sample transition(float duration, Easing easing, ImGuiContext* ctx, Id id, float target, bool snap,
                  bool scale_by_distance);
// A phase in [0, 1) that repeats every `period` seconds while active.
float cycle(float period, ImGuiContext* ctx, Id id, bool halted, bool active);
Entrance entrance(ImGuiContext* ctx, Id id, bool skip);
// A value following hovered (1) or not (0) exponentially.
float hover(ImGuiContext* ctx, Id id, bool hovered);

}  // namespace motion

namespace effects {

void start_copy_feedback(ImGuiContext* ctx, Id id);
// True for 1.8 s after the start.
bool copy_feedback_visible(ImGuiContext* ctx, Id id);
// The fraction of the first 0.46 s; none afterwards or with reduced motion.
std::optional<float> copy_feedback_progress(ImGuiContext* ctx, Id id);

}  // namespace effects
}  // namespace kit
