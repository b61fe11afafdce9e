// The entrance and hover timelines of dialogs.
#include <cmath>

#include <imgui_internal.h>

#include "base/num.hpp"
#include "kit/motion.hpp"
#include "kit/theme.hpp"

namespace kit::motion {
namespace {

// Remembers when an entrance began and the last pass that asked for it, so that entrance() can
// tell a dialog still being shown from one that came back.
struct EntranceState {
  double start = 0.0;
  std::uint64_t pass = 0;
};

struct HoverState {
  double last = 0.0;
  float value = 0.0f;
};

double frame_time(ImGuiContext* ctx) {
  const double now = ctx->Time;
  return std::isfinite(now) && now > 0.0 ? now : 0.0;
}

float cubic_out(float x) {
  const float u = 1.0f - base::fclamp(x, 0.0f, 1.0f);
  return 1.0f - u * u * u;
}

}  // namespace

Entrance entrance(ImGuiContext* ctx, Id id, bool skip) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  if (skip || Theme::current(ctx).reduced_motion) return {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, true};
  const double now = frame_time(ctx);
  const std::uint64_t pass = pass_number(ctx);
  const Id key = derive(id, "dk-entrance");
  Memory& memory = kit::memory(ctx);
  EntranceState* stored = memory.get<EntranceState>(key);
  // The stored start holds while passes follow on each other: last seen in pass 10, it is kept in
  // pass 10 or 11, but pass 12 restarts the entrance at now.
  const double start = stored != nullptr && pass <= stored->pass + 1 ? stored->start : now;
  if (stored != nullptr) *stored = {start, pass};
  else memory.insert_temp(key, EntranceState{start, pass});

  const float e = static_cast<float>(base::fmax(now - start, 0.0));
  Entrance out;
  out.elapsed = e;
  out.scrim = cubic_out(e / 0.17f);
  out.content = cubic_out(e / 0.13f);
  const float x = base::fclamp(e / 0.23f, 0.0f, 1.0f);
  // The lift follows a critically damped spring. At x = 1 the raw curve gives 1 - exp(-7.5) * 8.5
  // = 0.9952988, and dividing by that lets it end at 1 without a jump.
  if (x <= 0.0f) out.lift = 0.0f;
  else if (x >= 1.0f) out.lift = 1.0f;
  else out.lift = base::fclamp((1.0f - std::exp(-7.5f * x) * (7.5f * x + 1.0f)) / 0.9952988f, 0.0f, 1.0f);
  out.offset = (1.0f - out.lift) * 12.0f;
  out.instant = false;
  if (e < 0.348f) request_repaint(ctx);
  return out;
}

float hover(ImGuiContext* ctx, Id id, bool hovered) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const float target = hovered ? 1.0f : 0.0f;
  if (Theme::current(ctx).reduced_motion) return target;
  const double now = frame_time(ctx);
  const Id key = derive(id, "dk-hover");
  Memory& memory = kit::memory(ctx);
  HoverState* stored = memory.get<HoverState>(key);
  float value = stored != nullptr ? stored->value : target;
  const double last = stored != nullptr ? stored->last : now;
  // Capping the step at 0.08 s keeps a long pause between calls from finishing the fade at once:
  // at rate 18 one call covers at most 1 - exp(-1.44), about 76 % of the way.
  const float dt = static_cast<float>(base::fclamp(now - last, 0.0, 0.08));
  const float rate = hovered ? 18.0f : 13.0f;
  value += (target - value) * (1.0f - std::exp(-rate * dt));
  // The exponential approach does not arrive by itself; this snap ends it and so ends the repaint
  // requests below.
  if (std::fabs(target - value) < 0.004f) value = target;
  if (stored != nullptr) *stored = {now, value};
  else memory.insert_temp(key, HoverState{now, value});
  if (std::fabs(target - value) >= 0.004f) request_repaint(ctx);
  return value;
}

}  // namespace kit::motion
