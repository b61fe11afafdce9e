/*
 * Turns the context's clock into a phase that runs from 0 towards 1 and starts over every `period`
 * seconds, keeping only the start time per id in the context's memory.
 */
#include <cmath>

#include <imgui_internal.h>

#include "kit/motion.hpp"

namespace kit::motion {

namespace {
struct CycleState {
  double start = 0.0;
};
}  // namespace

float cycle(float period, ImGuiContext* ctx, Id id, bool halted, bool active) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const Id key = derive(id, "quelm-cycle");
  Memory& memory = kit::memory(ctx);
  // The negated test also catches a NaN period. Dropping the stored start makes the next run begin
  // at phase 0.
  if (halted || !active || !(period > 0.0f) || !std::isfinite(period)) {
    memory.remove(key);
    return 0.0f;
  }
  const double now = ctx->Time;
  if (!std::isfinite(now)) return 0.0f;
  CycleState* stored = memory.get<CycleState>(key);
  const double start = stored != nullptr && stored->start < now ? stored->start : now;
  if (stored != nullptr) stored->start = start;
  else memory.insert_temp(key, CycleState{start});
  request_repaint_after(0.016, ctx);
  double phase = std::fmod(now - start, static_cast<double>(period));
  if (phase < 0.0) phase += period;
  return static_cast<float>(phase / period);
}

}  // namespace kit::motion
