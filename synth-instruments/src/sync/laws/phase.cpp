/*
 * Moves a leader and a follower phase through one sample and reports what happened as one or two
 * straight phase segments. The leader runs first; its wrap, or an external time, may become a sync
 * event that splits the follower's step. The follower then runs to the event, is reset, reversed
 * or pulled, and runs on for the rest of the sample. Phases are kept as a high and a low part so
 * that rounding does not build up, and the shape functions turn the reported start phase into a
 * waveform value.
 */
#include "synth/sync/laws/phase.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {

namespace {

// The largest double below 1, which keeps fraction inside [0, 1) when the division rounds up.
constexpr double kBelowOne = 0.9999999999999999;
using base::kTwoPi;

// Reduces a cycle count into [0, 1); a result that rounds to 1 becomes 0.
double reduce_unit(double x) noexcept {
  // The common ranges without the library remainder, with the same results:
  // fmod is exact, and x - 1 is exact on [1, 2).
  if (x > 0.0 && x < 1.0) return x;
  if (x >= 1.0 && x < 2.0) return x == 1.0 ? 0.0 : x - 1.0;
  double r = std::fmod(x, 1.0);
  // fmod keeps the sign of its argument: -0.25 stays -0.25 and becomes 0.75 here.
  if (r < 0.0) r += 1.0;
  // A tiny negative such as -1e-20 rounds to exactly 1 after the addition; this also turns -0.0
  // into 0.0.
  if (r >= 1.0 || r == 0.0) r = 0.0;
  return r;
}

// At or past the period, counting an equal high part as reached when the low
// part is not negative.
bool at_or_past(DoubleDouble v, double period) noexcept { return v.hi > period || (v.hi == period && v.lo >= 0.0); }
// Mirror of at_or_past for backward motion: landing exactly on zero counts as a crossing.
bool at_or_below_zero(DoubleDouble v) noexcept { return v.hi < 0.0 || (v.hi == 0.0 && v.lo <= 0.0); }

// Rounding in the division can put a crossing slightly outside the step, and the caller uses the
// time to split it.
double clamp_time(double time, double duration) noexcept {
  if (std::isnan(time)) return 0.0;
  return base::fclamp(time, 0.0, duration);
}

}  // namespace

// The quotient q is rounded; fma recovers exactly what q periods leave of hi, and that remainder
// together with lo corrects q. The negated test below sends NaN to 0 as well as negatives.
double sync_phase::fraction(const PhaseAccumulator& a) noexcept {
  const double q = a.hi / a.period;
  const double r = std::fma(-q, a.period, a.hi);
  const double f = q + (r + a.lo) / a.period;
  if (f >= 1.0) return kBelowOne;
  if (!(f >= 0.0)) return 0.0;
  return f;
}

double sync_phase::wrapped(double cycles) noexcept { return reduce_unit(std::isfinite(cycles) ? cycles : 0.0); }

// The low part takes the rounding error of the product, so hi + lo equals period * cycles without
// loss.
void sync_phase::set_fraction(PhaseAccumulator& a, double cycles) noexcept {
  a.hi = a.period * cycles;
  a.lo = std::fma(a.period, cycles, -a.hi);
}

// Adds frequency * duration to the accumulator and takes off or adds at most one period, so the
// motion must stay under one period per call. With period 48000, phase 47900, frequency 440 and
// duration 1, the sum 48340 wraps to 340 and the crossing time is 100 / 440, about 0.227.
FreeAdvance sync_phase::advance_free(PhaseAccumulator& a, double frequency, double duration) noexcept {
  if (!(duration >= 0.0)) base::invariant_failure_abort("sync phase advance needs a duration of at least 0");
  FreeAdvance out;
  out.fraction_before = fraction(a);
  out.time = duration;
  const DoubleDouble before{a.hi, a.lo};
  const double product = frequency * duration;
  // fma yields the exact rounding error of the product, which is then added as a separate term.
  const double product_error = std::fma(frequency, duration, -product);
  DoubleDouble next = DoubleDouble::add_quick(DoubleDouble::add_quick(before, product), product_error);

  if (frequency > 0.0) {
    if (at_or_past(next, a.period)) {
      const DoubleDouble remaining =
          DoubleDouble::add_quick(DoubleDouble::add_quick(DoubleDouble{a.period, 0.0}, -before.hi), -before.lo);
      out.crossed = true;
      out.direction = 1;
      out.time = clamp_time((remaining.hi + remaining.lo) / frequency, duration);
      next = DoubleDouble::add_quick(next, -a.period);
    }
  } else if (frequency < 0.0) {
    // A backward step that landed on zero has already reported its crossing and stayed there.
    // Leaving zero therefore only adds the period; reporting again would count one wrap twice.
    const bool from_zero = before.hi == 0.0 && before.lo == 0.0;
    if (from_zero) {
      next = DoubleDouble::add_quick(next, a.period);
    } else if (at_or_below_zero(next)) {
      out.crossed = true;
      out.direction = -1;
      out.time = clamp_time((before.hi + before.lo) / -frequency, duration);
      if (!(next.hi == 0.0 && next.lo == 0.0)) next = DoubleDouble::add_quick(next, a.period);
    }
  }
  a.hi = next.hi;
  a.lo = next.lo;
  out.fraction_after = fraction(a);
  return out;
}

SyncStep sync_phase::advance_segment(SyncPhaseState& state, const SyncSettings& settings,
                                     const SyncSource& source) noexcept {
  const double target = sync_phase::wrapped(settings.reset_target);
  const double pull = base::fclamp(std::isfinite(settings.pull_amount) ? settings.pull_amount : 1.0, 0.0, 1.0);
  const double rate = static_cast<double>(state.sample_rate);
  const double limit = 0.45 * rate;
  if (!(limit >= -limit)) base::invariant_failure_abort("sync phase needs a positive finite sample rate");
  // Holding both frequencies to 0.45 cycles per sample keeps advance_free within its single wrap,
  // and breakpoints within its list of kinks.
  const auto limited = [limit](double f) { return base::fclamp(std::isfinite(f) ? f : 440.0, -limit, limit); };
  const double leader_frequency = limited(source.leader_frequency);
  const double follower_frequency = limited(source.follower_frequency);

  SyncStep step;
  // The leader always runs the full sample, since sync changes only the follower.
  const FreeAdvance leader = advance_free(state.leader, leader_frequency, 1.0);
  step.leader_wrapped = leader.crossed;
  step.leader_wrap_time = leader.time;
  step.leader_wrap_direction = leader.direction;
  step.leader_phase_before = leader.fraction_before;
  step.leader_phase_after = leader.fraction_after;

  bool has_event = false;
  double t = 0.0;
  if (source.tag == SyncSource::kLeader && leader.crossed) {
    has_event = true;
    t = leader.time;
  } else if (source.tag == SyncSource::kExternal && source.external_time >= 0.0 && source.external_time <= 1.0) {
    has_event = true;
    // Turns -0.0 into 0.0.
    t = source.external_time == 0.0 ? 0.0 : source.external_time;
  }
  // A soft pull of 0 would leave the phase where it is, so it takes the unsplit path like Free.
  if (settings.mode == SyncMode::Free || (settings.mode == SyncMode::Soft && pull == 0.0)) has_event = false;

  // Saved now because Hard and Reverse change the state, while the first segment needs the old
  // direction.
  const std::int8_t direction_before = state.direction;
  step.direction_before = direction_before;
  step.follower_phase_before = sync_phase::fraction(state.follower);
  const double increment_before = follower_frequency / rate * direction_before;

  if (!has_event) {
    advance_free(state.follower, follower_frequency * direction_before, 1.0);
    step.segments[0] = {0.0, 1.0, step.follower_phase_before, increment_before};
    step.direction_after = direction_before;
  } else {
    const FreeAdvance to_event = advance_free(state.follower, follower_frequency * direction_before, t);
    const double p = reduce_unit(to_event.fraction_after);
    step.phase_at_sync = p;
    double next = p;
    bool set_phase = true;
    switch (settings.mode) {
      case SyncMode::Hard:
        // A hard reset also restores forward motion after an earlier Reverse.
        state.direction = 1;
        next = target;
        break;
      case SyncMode::Reverse:
        state.direction = static_cast<std::int8_t>(-state.direction);
        // The phase does not jump, so the accumulator keeps its full precision and is not rebuilt
        // from the rounded fraction.
        set_phase = false;
        break;
      default:
        if (pull == 1.0) {
          next = target;
        } else {
          // Takes the shorter way round the cycle. From p = 0.1 to target 0.9 the distance 0.8
          // becomes -0.2, and a pull of 0.25 gives 0.05. Exactly half a cycle goes forward.
          double d = reduce_unit(target - p);
          if (d > 0.5) d -= 1.0;
          next = p + pull * d;
          next = sync_phase::wrapped(next);
        }
        break;
    }
    if (set_phase) sync_phase::set_fraction(state.follower, next);
    step.synced = true;
    step.sync_time = t;
    step.phase_after_sync = next;
    step.direction_after = state.direction;
    // Runs the remaining time from the new phase in the new direction, so it must follow both
    // changes.
    advance_free(state.follower, follower_frequency * state.direction, 1.0 - t);
    step.segment_count = 2;
    step.segments[0] = {0.0, t, step.follower_phase_before, increment_before};
    step.segments[1] = {t, 1.0, next, follower_frequency / rate * state.direction};
  }
  step.follower_phase_after = sync_phase::fraction(state.follower);
  step.direction = state.direction;
  return step;
}

double sync_wave::evaluate_shape(std::uint8_t shape, const PulseSettings& pulse, const SyncStep& step) noexcept {
  // A sync at time 0 replaces the phase before any of the step is heard, so the start value
  // belongs to the phase after it.
  const double start = step.synced && step.sync_time == 0.0 ? step.phase_after_sync : step.follower_phase_before;
  const double sum = start + pulse.phase_offset;
  const double phi = sync_phase::wrapped(sum);
  switch (shape) {
    case 0:
      return std::sin(kTwoPi * phi);
    case 1:
      return 2.0 * phi - 1.0;
    case 2:
      return pulse.width > phi ? 1.0 : -1.0;
    case 3:
      return 1.0 - 4.0 * std::fabs(phi - 0.5);
    default:
      return 0.0;
  }
}

// Each byte of shapes, lowest first, picks the shape for one output: 0x00000102 gives pulse, saw,
// sine, sine.
std::array<double, 4> sync_wave::evaluate_shapes(std::uint32_t shapes, const PulseSettings& pulse,
                                                 const SyncStep& step) noexcept {
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = evaluate_shape(static_cast<std::uint8_t>(shapes >> (8 * i)), pulse, step);
  return out;
}

}  // namespace synth
