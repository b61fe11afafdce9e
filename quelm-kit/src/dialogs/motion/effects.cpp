// The copy-feedback effect of dialogs.
#include <cmath>

#include <imgui_internal.h>

#include "kit/motion.hpp"
#include "kit/theme.hpp"

namespace kit::effects {
namespace {

struct CopyStart {
  double t0 = 0.0;
};

Id key_of(Id id) { return derive(id, "dk-copy-t0"); }

// Lets callers pass null for the current context.
ImGuiContext* resolve(ImGuiContext* ctx) { return ctx != nullptr ? ctx : ImGui::GetCurrentContext(); }

}  // namespace

void start_copy_feedback(ImGuiContext* ctx, Id id) {
  ctx = resolve(ctx);
  // A time that is not finite is stored as 0.
  const double now = std::isfinite(ctx->Time) ? ctx->Time : 0.0;
  memory(ctx).insert_temp(key_of(id), CopyStart{now});
  request_repaint(ctx);
}

bool copy_feedback_visible(ImGuiContext* ctx, Id id) {
  ctx = resolve(ctx);
  const CopyStart* start = memory(ctx).get<CopyStart>(key_of(id));
  if (start == nullptr) return false;
  const double d = ctx->Time - start->t0;
  // Feedback lasts 1.8 seconds. The negated test also rejects NaN and a clock that has gone back.
  if (!(d >= 0.0 && d < 1.8)) return false;
  // Keeps frames coming while the feedback shows, so the label changes back without any input.
  request_repaint(ctx);
  return true;
}

std::optional<float> copy_feedback_progress(ImGuiContext* ctx, Id id) {
  ctx = resolve(ctx);
  // Reduced motion drops only the ring; the copied label still appears.
  if (Theme::current(ctx).reduced_motion) return std::nullopt;
  const CopyStart* start = memory(ctx).get<CopyStart>(key_of(id));
  if (start == nullptr) return std::nullopt;
  const double d = ctx->Time - start->t0;
  if (!(d >= 0.0 && d < 0.46)) return std::nullopt;
  request_repaint(ctx);
  // Runs from 0 up to just below 1: after 0.23 seconds it is 0.5.
  return static_cast<float>(d / 0.46);
}

}  // namespace kit::effects
