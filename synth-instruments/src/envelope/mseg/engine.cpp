/*
 * Runs a multi-segment envelope, producing one output per step. Each step turns gate, trigger and
 * reset levels into edges, which may restart, release or reset the envelope; it then passes over
 * segments that take no time and moves the current curve on by one sample. When a segment ends,
 * the engine chooses between holding, looping and going on to the next. Curves start from the
 * current level, so entering a segment or editing one in flight does not itself make the level
 * jump. Segments and settings are sanitised before they are stored, and the rest of the code
 * relies on those ranges.
 */
#include "synth/envelope/mseg/engine.hpp"

#include <cmath>
#include <string>
#include <type_traits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/envelope/curve_step.hpp"

namespace synth {

namespace {

template <typename F>
F finite_or(F value, F fallback) noexcept {
  return std::isfinite(value) ? value : fallback;
}

template <typename F>
constexpr F kMultiplierFloor = F(0.001);
// The binary64 form keeps the binary32 floor so both precisions agree.
template <>
constexpr double kMultiplierFloor<double> = 0.0010000000474974513;

}  // namespace

template <typename F, typename Curve>
auto BasicMsegEngine<F, Curve>::sanitized(const Segment& raw) noexcept -> Segment {
  return {base::fclamp(finite_or(raw.duration_ms, F(100)), F(0), F(60000)),
          base::fclamp(finite_or(raw.target, F(0)), F(-1e6), F(1e6)),
          base::fclamp(finite_or(raw.curvature, F(0)), F(-8), F(8))};
}

template <typename F, typename Curve>
auto BasicMsegEngine<F, Curve>::sanitized(const Settings& raw) const noexcept -> Settings {
  const auto n = static_cast<std::uint8_t>(count_);
  // With no segments this wraps to 255, but enter then finishes at once and the loop indices are
  // never followed.
  const auto last = static_cast<std::uint8_t>(n - 1);
  Settings s = raw;
  s.initial_value = base::fclamp(finite_or(raw.initial_value, F(0)), F(-1e6), F(1e6));
  s.time_multiplier = base::fclamp(finite_or(raw.time_multiplier, F(1)), kMultiplierFloor<F>, F(1000));
  s.first_loop = raw.first_loop < last ? raw.first_loop : last;
  s.last_loop = raw.last_loop < last ? raw.last_loop : last;
  // An index equal to the count is kept as a valid choice meaning that release finishes the
  // envelope.
  s.release_segment = raw.release_segment < n ? raw.release_segment : n;
  s.hold_enabled = raw.hold_enabled != 0 && raw.hold_segment < n ? 1 : 0;
  return s;
}

template <typename F, typename Curve>
BasicMsegEngine<F, Curve> BasicMsegEngine<F, Curve>::create(float rate, MsegMode mode,
                                                           std::span<const Segment> segments,
                                                           const Settings& settings) noexcept {
  BasicMsegEngine e;
  e.count_ = segments.size() < kMsegMaxSegments ? segments.size() : kMsegMaxSegments;
  for (std::size_t i = 0; i < e.count_; ++i) e.segments_[i] = sanitized(segments[i]);
  e.rate_ = base::fclamp(std::isfinite(rate) ? rate : 48000.0f, 8000.0f, 1536000.0f);
  e.mode_ = mode;
  // Needs count_ to be set already, since the loop, hold and release indices are limited by it.
  e.settings_ = e.sanitized(settings);
  e.level_ = e.settings_.initial_value;
  e.curve_ = {};
  if constexpr (std::is_same_v<Curve, CurveSegment>) e.curve_ = mseg::segment_curve_coefficients(0.0, 0.0, 1, 0.0);
  return e;
}

template <typename F, typename Curve>
std::uint64_t BasicMsegEngine<F, Curve>::segment_length(std::size_t s) const noexcept {
  const double duration = segments_[s].duration_ms;
  if (duration == 0.0) return 0;
  const double multiplier = settings_.time_multiplier;
  double samples = 0.0;
  if constexpr (std::is_same_v<F, float>) {
    samples = multiplier * duration * rate_ / 1000.0;
  } else {
    samples = duration * multiplier * rate_ / 1000.0;
  }
  // Rounds up, so 100 ms at 48000 Hz is 4800 samples and a duration worth 0.48 samples still takes
  // one.
  const auto length = base::saturating_cast<std::uint64_t>(std::ceil(samples));
  // In binary64 a tiny positive duration can underflow to zero in the product; it still counts as
  // one sample, unlike a duration of exactly zero.
  if constexpr (std::is_same_v<F, double>) return length == 0 ? 1 : length;
  return length;
}

// Starts from level_, so callers must have the level settled first. Both curve forms treat zero
// steps as one.
template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::start_curve(double target, std::uint64_t steps, F curvature) noexcept {
  if constexpr (std::is_same_v<Curve, CurveSegment>) {
    curve_ = mseg::segment_curve_coefficients(level_, target, steps, curvature);
  } else {
    const envelope::CurveStep c = envelope::curve_step(steps, curvature);
    curve_ = {level_, target, 0.0, 0.0, c.g, c.d0};
  }
}

template <typename F, typename Curve>
double BasicMsegEngine<F, Curve>::curve_next() noexcept {
  if constexpr (std::is_same_v<Curve, CurveSegment>) {
    return mseg::segment_curve_next(curve_);
  } else {
    MsegLinearCurve& c = curve_;
    // Compensated summation: the rounding error of each addition is carried into the next, so long
    // segments do not drift. With no curvature, four steps from 0 to 8 give 2, 4, 6 and 8.
    const double y = (c.c1 * c.progress + c.c2) - c.compensation;
    const double t = c.progress + y;
    c.compensation = (t - c.progress) - y;
    c.progress = t;
    return base::fclamp(c.progress, 0.0, 1.0) * (c.target - c.start) + c.start;
  }
}

// An index at or past the count finishes the envelope and leaves the level where it is.
template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::enter(std::size_t s) noexcept {
  elapsed_ = 0;
  if (s >= count_) {
    state_ = MsegState::Finished;
    return;
  }
  state_ = MsegState::Running;
  current_ = static_cast<std::uint8_t>(s);
  length_ = segment_length(s);
  start_curve(segments_[s].target, length_, segments_[s].curvature);
}

// Keeps the elapsed time and fits a new curve from the current level into what remains. If 40 of
// 100 samples have run and the length becomes 200, the curve covers 160. If it becomes 30, nothing
// remains and the next settle completes the segment.
template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::reload() noexcept {
  length_ = segment_length(current_);
  const std::uint64_t rest = length_ > elapsed_ ? length_ - elapsed_ : 0;
  start_curve(segments_[current_].target, rest, segments_[current_].curvature);
}

// Decides what follows segment b. Holding is tested before looping, so a segment that is both hold
// point and loop end holds while the gate is high. Once the hold no longer applies, settle calls
// this again for the same segment and the loop or the next segment is taken.
template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::advance(std::size_t b) noexcept {
  if (gate_ && !released_ && settings_.hold_enabled != 0 && b == settings_.hold_segment) {
    state_ = MsegState::Holding;
    current_ = static_cast<std::uint8_t>(b);
    return;
  }
  std::size_t next = b + 1;
  const bool looping = settings_.loop_mode == MsegLoopMode::Always ||
                       (settings_.loop_mode == MsegLoopMode::WhileGate && gate_);
  if (!released_ && settings_.last_loop >= settings_.first_loop && looping && b == settings_.last_loop) {
    loop_jump_ = true;
    next = settings_.first_loop;
  }
  enter(next);
}

// Leaves a hold that no longer applies, then completes segments with no time left, so that a
// running segment has at least one sample to go afterwards.
template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::settle() noexcept {
  if (state_ == MsegState::Holding) {
    const bool hold = gate_ && !released_ && settings_.hold_enabled != 0 && current_ == settings_.hold_segment;
    if (!hold) advance(current_);
  }
  std::uint64_t completed = 0;
  while (state_ == MsegState::Running && elapsed_ >= length_) {
    const std::uint64_t bit = std::uint64_t{1} << current_;
    // One bit per segment, so indices must stay below 64. Meeting a segment twice within one call
    // means the loop takes no time: if segments 1 and 2 both have zero length and loop, the second
    // visit to 1 stalls the engine instead of spinning forever.
    if ((completed & bit) != 0) {
      state_ = MsegState::Stalled;
      return;
    }
    level_ = segments_[current_].target;
    segment_end_ = true;
    completed |= bit;
    advance(current_);
  }
}

template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::restart_from_first() noexcept {
  // With another restart level, the first segment starts from wherever the envelope is now.
  if (settings_.restart_level == MsegRestartLevel::Initial) level_ = settings_.initial_value;
  released_ = false;
  elapsed_ = 0;
  if (count_ > 0) {
    enter(0);
  } else {
    state_ = MsegState::Finished;
  }
}

template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::start() noexcept {
  restart_from_first();
}

template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::release() noexcept {
  gate_ = false;
  // One-shot mode ignores release, as does a second release. A stalled engine is still looked at,
  // because the falling gate may have ended a gate-dependent loop; re-entering the segment lets
  // settle move past it. An unconditional loop would merely stall again.
  if (mode_ == MsegMode::OneShot || released_) {
    if (state_ != MsegState::Stalled) return;
    const bool keeps_looping = !released_ && settings_.last_loop >= settings_.first_loop &&
                               settings_.loop_mode == MsegLoopMode::Always;
    if (!keeps_looping) enter(current_);
    return;
  }
  if (state_ == MsegState::Running || state_ == MsegState::Holding || state_ == MsegState::Stalled) {
    released_ = true;
    enter(settings_.release_segment);
  }
}

// A running curve depends on the time multiplier alone among these settings, so other changes wait
// for the next boundary or release. A hold is checked again by settle, and a stalled segment is
// re-entered because the loop may have changed.
template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::apply_settings(const Settings& raw) noexcept {
  if (raw == settings_) return;
  const Settings next = sanitized(raw);
  if (next == settings_) return;
  const bool multiplier_changed = next.time_multiplier != settings_.time_multiplier;
  settings_ = next;
  if (state_ == MsegState::Running) {
    if (multiplier_changed) reload();
  } else if (state_ == MsegState::Stalled) {
    enter(current_);
  }
}

template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::set_segment(std::size_t index, const Segment& raw) noexcept {
  if (index >= count_) return;
  const Segment next = sanitized(raw);
  if (next == segments_[index]) return;
  const bool target_changed = next.target != segments_[index].target;
  segments_[index] = next;
  if (state_ == MsegState::Stalled) {
    // Whichever segment was edited, it may be the one that gives the loop some duration.
    enter(current_);
  } else if (state_ == MsegState::Holding) {
    if (index == current_ && target_changed) {
      // A new target while holding is approached over the segment's full duration, after which
      // advance can hold again. Clearing the elapsed time first is what makes reload use the whole
      // length.
      elapsed_ = 0;
      state_ = MsegState::Running;
      reload();
    }
  } else if (state_ == MsegState::Running && index == current_) {
    reload();
  }
}

template <typename F, typename Curve>
MsegOutput BasicMsegEngine<F, Curve>::step(double gate, double trigger, double reset, double pause) noexcept {
  segment_end_ = false;
  loop_jump_ = false;
  const bool gate_high = gate >= 0.5;
  const bool trigger_high = trigger >= 0.5;
  const bool reset_high = reset >= 0.5;
  // Taken before gate_ is overwritten, as the falling edge is detected further down.
  const bool previous_gate = gate_;
  const bool start_edge = (gate_high && !gate_) || (trigger_high && !trigger_);
  const bool reset_edge = reset_high && !reset_;
  gate_ = gate_high;
  trigger_ = trigger_high;
  reset_ = reset_high;
  // Reset wins over a start on the same step. The new gate and trigger levels are already stored,
  // so a gate that rose together with reset has to fall and rise again to start the envelope.
  if (reset_edge) {
    level_ = settings_.initial_value;
    state_ = MsegState::Idle;
    elapsed_ = 0;
    length_ = 0;
    start_curve(level_, 1, F(0));
    released_ = false;
    return output();
  }
  // A trigger that arrives as the gate falls restarts the envelope, and that falling edge does not
  // release it.
  if (start_edge) {
    restart_from_first();
  } else if (previous_gate && !gate_high) {
    release();
  }
  // Pausing stops time but not the edges handled above. A NaN pause counts as running, while a NaN
  // gate, trigger or reset counts as low.
  if (!(pause >= 0.5)) {
    settle();
    if (state_ == MsegState::Running) {
      ++elapsed_;
      level_ = curve_next();
      if (elapsed_ == length_) {
        // Lands exactly on the target, so curve rounding is not passed on to the next segment. The
        // second settle then skips zero-length segments within this same step.
        level_ = segments_[current_].target;
        segment_end_ = true;
        advance(current_);
        settle();
      }
    }
  }
  return output();
}

template <typename F, typename Curve>
MsegOutput BasicMsegEngine<F, Curve>::output() const noexcept {
  MsegOutput out;
  out.level = level_;
  switch (state_) {
    case MsegState::Idle:
    case MsegState::Stalled:
      out.progress = 0.0;
      break;
    case MsegState::Holding:
    case MsegState::Finished:
      out.progress = 1.0;
      break;
    case MsegState::Running:
      // While paused, a segment may be running with zero length, or with more elapsed than an edit
      // left it; hence the zero case and the cap at one.
      out.progress = length_ == 0 ? 0.0
                                  : base::fmin(static_cast<double>(elapsed_) / static_cast<double>(length_), 1.0);
      break;
  }
  const bool live =
      state_ == MsegState::Running || state_ == MsegState::Holding || state_ == MsegState::Stalled;
  out.segment_valid = live;
  out.segment = live ? current_ : 0;
  out.active = live;
  out.segment_end = segment_end_;
  out.loop_jump = loop_jump_;
  out.finished = state_ == MsegState::Finished;
  out.stalled = state_ == MsegState::Stalled;
  return out;
}

template <typename F, typename Curve>
void BasicMsegEngine<F, Curve>::copy_from(const BasicMsegEngine& twin) {
  // The segment counts must match before the whole state, including the stored input levels used
  // for edge detection, is copied.
  if (twin.count_ != count_) {
    base::invariant_failure("source slice length (" + std::to_string(twin.count_) +
                            ") does not match destination slice length (" + std::to_string(count_) + ")");
  }
  *this = twin;
}

// The member templates are defined in this source file, so these two instantiations are what other
// code can link against.
template class BasicMsegEngine<float, MsegLinearCurve>;
template class BasicMsegEngine<double, CurveSegment>;

}  // namespace synth
