#include "app/shell/pacing.hpp"

#include <algorithm>
#include <cmath>

#include "base/num.hpp"

namespace app::shell {

double frame_period(double refresh_hz, bool hidden) {
  const double rate = std::isfinite(refresh_hz) && refresh_hz > 0.0 ? refresh_hz : kDefaultRefreshHz;
  const double period = 1.0 / rate;
  return hidden ? base::fmax(period, 1.0 / kHiddenFramesPerSecond) : period;
}

std::optional<double> next_frame_wait(const PaceInput& in) {
  std::optional<double> asked;
  if (in.repaint_now) asked = 0.0;
  else if (in.repaint_after) asked = base::fmax(*in.repaint_after, 0.0);
  if (!asked) return std::nullopt;

  const double period = frame_period(in.refresh_hz, in.hidden);
  // A swap that waited for the display already paced the frame; one that came
  // back well within a period did not (no vsync, or a display that ignores it).
  // A quarter of a period of slack keeps clock jitter from halving the rate.
  const bool swap_waited = in.vsync && !in.hidden && in.swap_end - in.frame_start >= 0.75 * period;
  const double paced = swap_waited ? 0.0 : base::fmax(in.frame_start + period - in.now, 0.0);
  return base::fmax(*asked, paced);
}

bool InputBatch::admit(Kind kind, int code, bool down) {
  const bool again = std::any_of(changed_.begin(), changed_.end(),
                                 [&](const Change& c) { return c.kind == kind && c.code == code; });
  if (again || (kind == Kind::Key && !down && pressed_)) return false;
  changed_.push_back({kind, code});
  pressed_ = pressed_ || down;
  return true;
}

} // namespace app::shell
