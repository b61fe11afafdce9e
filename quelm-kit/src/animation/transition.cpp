/*
 * Eases one value per id towards the target passed on each call. `transition` keeps a record per
 * id in the context's memory and starts, keeps or retargets it, while `sample` computes the value
 * from that record and the time alone. Another repaint is requested only while the value is still
 * moving.
 */
#include <cmath>

#include <imgui_internal.h>

#include "base/num.hpp"
#include "kit/motion.hpp"

namespace kit::motion {

float ease(Easing easing, float t) {
  if (!std::isfinite(t)) t = 0.0f;
  t = base::fclamp(t, 0.0f, 1.0f);
  switch (easing) {
    case Easing::Linear: return t;
    case Easing::EaseOutCubic: {
      const float u = 1.0f - t;
      return 1.0f - u * u * u;
    }
    default: return t * t * (3.0f - 2.0f * t);
  }
}

Sample sample(const TransitionState& s, double now) {
  float duration = s.duration;
  // A distance of 0.5 halves the duration; distances above 1 do not lengthen it.
  if (s.scale_by_distance) duration *= base::fmin(std::fabs(s.to - s.from), 1.0f);
  if (s.to == s.from || duration == 0.0f) return {s.to, false};
  const double t = base::fclamp((now - s.start) / static_cast<double>(duration), 0.0, 1.0);
  if (!(t < 0.99999997)) return {s.to, false};
  const float e = ease(s.easing, static_cast<float>(t));
  return {s.to * e + s.from * (1.0f - e), true};
}

Sample transition(float duration, Easing easing, ImGuiContext* ctx, Id id, float target, bool snap,
                  bool scale_by_distance) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  if (!std::isfinite(target)) target = 0.0f;
  if (!std::isfinite(duration) || duration < 0.0f) duration = 0.0f;
  double now = ctx->Time;
  if (!std::isfinite(now)) now = 0.0;

  const Id key = derive(id, "quelm-transition");
  Memory& memory = kit::memory(ctx);
  TransitionState* stored = memory.get<TransitionState>(key);
  const TransitionState jump{now, target, target, duration, easing, scale_by_distance};
  TransitionState next;
  // A stored start later than now means the clock went back, so the value jumps to the target, as
  // it does on first use.
  if (duration == 0.0f || snap || (stored != nullptr && stored->start > now)) {
    next = jump;
  } else if (stored == nullptr) {
    next = jump;
  } else if (stored->to == target && stored->duration == duration && stored->easing == easing &&
             stored->scale_by_distance == scale_by_distance) {
    next = *stored;
  } else {
    // Retargeting starts from the value on show, so a reversal midway does not jump.
    next = {now, sample(*stored, now).value, target, duration, easing, scale_by_distance};
  }
  if (stored != nullptr) *stored = next;
  else memory.insert_temp(key, next);
  const Sample result = sample(next, now);
  if (result.animating) request_repaint(ctx);
  return result;
}

}  // namespace kit::motion
