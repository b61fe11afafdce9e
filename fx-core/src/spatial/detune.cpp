/*
 * Two detuned voices read from delay lines at positions that slide to shift the pitch.
 * voice_sample() moves a voice's offset from its base delay by 1 − ratio samples per sample; when
 * the offset runs out of room, it jumps to a position chosen by detune::find_splice and crossfades
 * there. It also follows the voice's level to duck onsets. process() takes both voices from the
 * lines, pans and sums them, and only then filters the input and writes it. set() refreshes
 * derived values from changed parameters and leaves the voices running.
 */
#include "fx/spatial/detune.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "fx/smoother.hpp"
#include "fx/spatial/splice.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

using base::kNaN;
constexpr double kQ = 0.7071067811865476;
constexpr double kVoiceBPhase = 0.37;

double fraction(double x) noexcept { return x - std::floor(x); }

} // namespace

std::expected<DelayLineLayout<2>, delay_layout::Error> StereoDetune::layout(float sample_rate) noexcept {
  return delay_layout::two_lines(effective_rate(sample_rate), {kLineMs, kLineMs});
}

StereoDetune::StereoDetune(float sample_rate, const DelayLineLayout<2>& lines, std::span<const double> values)
    : lines_(lines), sample_rate_(static_cast<float>(effective_rate(sample_rate))),
      rate_(effective_rate(sample_rate)), fast_(time_constant_coefficient(5.0, rate_)),
      peak_decay_(time_constant_coefficient(7.0, rate_)), slow_coefficient_(time_constant_coefficient(36.0, rate_)) {
  if (values.size() != kValueCount) base::invariant_failure("stereo detune descriptor shape");
  const auto needed = layout(sample_rate_);
  if (!needed || lines.lines[0].samples < needed->lines[0].samples ||
      lines.lines[1].samples < needed->lines[1].samples) {
    base::invariant_failure("stereo detune lines are shorter than 147 ms");
  }
  for (std::size_t c = 0; c < 2; ++c) {
    low_cut_[c] = filter::tpt_f64_rate(sample_rate_);
    high_cut_[c] = filter::tpt_f64_rate(sample_rate_);
  }
  // NaN matches no sanitised value, so the first set() sees every parameter as changed and
  // computes every derived value. The filters got their rate above because set() tunes them.
  values_.fill(kNaN);
  set(values);
  // Needs values_ from set(), since each base delay is computed from it.
  rest_voices();
  voices_[0].drift_phase = 0.0;
  voices_[1].drift_phase = kVoiceBPhase;
  source_ = static_cast<float>(values_[source]);
}

void StereoDetune::set(std::span<const double> values) noexcept {
  if (values.size() != kValueCount) base::invariant_failure_abort("stereo detune descriptor shape");
  std::array<double, kValueCount> v;
  if (!sanitise_parameters(values, kRanges, values_, v)) return;
  const auto changed = [&](std::size_t i) { return !bitwise_equal(v[i], values_[i]); };
  if (changed(low_cut_hz) || changed(high_cut_hz)) {
    for (std::size_t c = 0; c < 2; ++c) {
      if (v[low_cut_hz] > 0.0) {
        filter::tpt_f64(low_cut_[c], v[low_cut_hz], kQ);
      } else {
        // process() skips the low cut at 0 Hz, so old state would never decay: it would keep
        // is_silent() false and sound again when the filter returns.
        low_cut_[c].state1 = 0.0;
        low_cut_[c].state2 = 0.0;
      }
      filter::tpt_f64(high_cut_[c], v[high_cut_hz], kQ);
    }
  }
  const Value detunes[2] = {a_detune, b_detune};
  const Value pans[2] = {a_pan, b_pan};
  for (std::size_t i = 0; i < 2; ++i) {
    // Cents to a frequency ratio: 12 cents gives 2^0.01, about 1.00696.
    if (changed(detunes[i])) voices_[i].ratio = std::exp2(v[detunes[i]] / 1200.0);
    if (changed(pans[i])) {
      // Equal-power pan: the squares of the two gains add up to 1. Centre (0) gives 0.707 on both
      // sides, and −1 gives left 1 and right 0.
      const double q = (v[pans[i]] + 1.0) / 2.0;
      voices_[i].pan_left = static_cast<float>(std::sqrt(1.0 - q));
      voices_[i].pan_right = static_cast<float>(std::sqrt(q));
    }
  }
  if (changed(duck_release_ms)) recovery_ = time_constant_coefficient(v[duck_release_ms], rate_);
  values_ = v;
}

// Puts each voice exactly on its delay with no splice running, so the next sample does not start
// with a jump. Drift phases are left to the callers.
void StereoDetune::rest_voices() noexcept {
  const Value delays[2] = {a_delay_ms, b_delay_ms};
  for (std::size_t i = 0; i < 2; ++i) {
    DetuneVoice& voice = voices_[i];
    voice.splicing = false;
    voice.old_delay = 0.0;
    voice.splice_step = 0;
    voice.splice_length = 0;
    voice.base = values_[delays[i]] * rate_ * 0.001;
    voice.offset = 0.0;
    voice.peak = 0.0f;
    voice.slow = 0.0f;
    voice.hold = 0.0f;
  }
}

void StereoDetune::reset() noexcept {
  rest_voices();
  voices_[0].drift_phase = 0.0;
  voices_[1].drift_phase = kVoiceBPhase;
  source_ = static_cast<float>(values_[source]);
  lines_.clear();
  for (std::size_t c = 0; c < 2; ++c) {
    low_cut_[c].state1 = low_cut_[c].state2 = 0.0;
    high_cut_[c].state1 = high_cut_[c].state2 = 0.0;
  }
}

bool StereoDetune::is_silent() const noexcept {
  if (!lines_.is_silent()) return false;
  for (std::size_t c = 0; c < 2; ++c) {
    if (low_cut_[c].state1 != 0.0 || low_cut_[c].state2 != 0.0) return false;
    if (high_cut_[c].state1 != 0.0 || high_cut_[c].state2 != 0.0) return false;
  }
  return true;
}

float StereoDetune::read_source(std::size_t voice, double position) const noexcept {
  const History& own = voice == 0 ? lines_.left : lines_.right;
  const History& other = voice == 0 ? lines_.right : lines_.left;
  const float value = own.read_cubic(position).value;
  // Half the source value, so at 1 a voice hears the mean of both lines and at 0 only its own,
  // which saves the second read.
  const float h = source_ / 2.0f;
  if (h == 0.0f) return value;
  return value + h * (other.read_cubic(position).value - value);
}

float StereoDetune::voice_sample(std::size_t index, double multiplier, double limit13,
                                 std::size_t splice_length) noexcept {
  DetuneVoice& voice = voices_[index];
  const double z = voice.drift_phase;
  voice.drift_phase = fraction(z + multiplier * values_[lfo_rate_hz] / rate_);

  const double drift = values_[drift_cents];
  double e;
  bool no_shift = false;
  if (drift != 0.0) {
    // The delay's change per sample: a ratio above 1 makes it negative, so the delay shrinks and
    // the pitch rises. At 12 cents up it is about −0.00696, or 334 samples a second at 48000 Hz.
    e = 1.0 - std::exp2(std::sin(2.0 * std::numbers::pi * z) * drift / 1200.0) * voice.ratio;
  } else {
    e = 1.0 - voice.ratio;
    no_shift = std::fabs(e) < 1e-8;
  }

  const double target = values_[index == 0 ? a_delay_ms : b_delay_ms] * rate_ * 0.001;
  double position = voice.base + voice.offset;
  if (!voice.splicing) {
    bool jump = false;
    double next = target;
    // A changed delay setting, or an offset left over once there is no shift, jumps straight to
    // the target. A change made during a splice waits until it ends, as base still differs then.
    if (!(voice.base == target) || (no_shift && std::fabs(voice.offset) > 0.01)) {
      jump = true;
    } else {
      const double lim = std::isnan(0.58 * voice.base) ? limit13 : base::fmin(limit13, 0.58 * voice.base);
      // Splices only while the offset is still growing; drift can turn the voice back by itself.
      // With a 20 ms delay the limit is min(13, 11.6) = 11.6 ms.
      if (std::fabs(voice.offset) >= lim && e * voice.offset > 0.0) {
        const double f = voice.offset > 0.0 ? lim : -lim;
        // The window lies mostly on the far side of the target, to give the offset room to travel
        // again: at a limit of +11.6 ms it spans −11.6 to +4.06 ms around the target.
        const double ends[2] = {target - f, target + 0.35 * f};
        const detune::SpliceWindow window{base::fmin(ends[0], ends[1]), base::fmax(ends[0], ends[1])};
        const auto read = [this, index](double p) { return read_source(index, p); };
        next = detune::find_splice(detune::SpliceReader(read), position, window, target - 0.65 * f, rate_);
        jump = true;
      }
    }
    if (jump) {
      voice.splicing = true;
      voice.old_delay = position;
      voice.splice_step = 0;
      voice.splice_length = splice_length;
      voice.base = target;
      voice.offset = next - target;
      position = next;
    }
  }

  float value = read_source(index, position);
  if (!no_shift) voice.offset += e;
  if (voice.splicing) {
    const float old = read_source(index, voice.old_delay);
    // The outgoing read keeps sliding at the same rate, so its pitch holds during the fade.
    if (!no_shift) voice.old_delay += e;
    const double u = static_cast<double>(voice.splice_step) / static_cast<double>(voice.splice_length);
    voice.splice_step += 1;
    if (voice.splice_step >= voice.splice_length) voice.splicing = false;
    // Smoothstep fade from old to new: u = 0 gives the old read alone, 0.25 gives 0.156 and 0.5
    // gives half of each, so the splice starts without a step.
    value = static_cast<float>(old + (value - old) * (3.0 - 2.0 * u) * u * u);
  }

  const double peak = base::fmax(std::fabs(static_cast<double>(value)), (1.0 - peak_decay_) * voice.peak);
  voice.peak = flush_subnormal(static_cast<float>(peak));
  voice.slow = flush_subnormal(static_cast<float>(voice.slow + slow_coefficient_ * (voice.peak - voice.slow)));
  // Near 1 on an onset, when the peak outruns the slow average: peak 0.5 over slow 0 gives 0.977.
  // A steady level, with both equal, goes negative and clamps to 0. The 0.012 keeps the divisor
  // above zero in silence.
  const double k = base::fclamp((voice.peak - 1.36 * voice.slow) / (voice.peak + 0.012), 0.0, 1.0);
  float hold = static_cast<float>(base::fmax(k, (1.0 - recovery_) * voice.hold));
  if (hold < 1e-8f) hold = 0.0f;
  voice.hold = hold;
  return value;
}

StereoFrame StereoDetune::process(float left, float right) noexcept {
  const float target_source = static_cast<float>(values_[source]);
  source_ = static_cast<float>(source_ + fast_ * (target_source - source_));
  if (std::fabs(target_source - source_) < 1e-6f) source_ = target_source;

  const double limit13 = 13.0 * rate_ * 0.001;
  const auto splice_length = base::saturating_cast<std::size_t>(std::round(6.0 * rate_ * 0.001));
  // At full protection and full hold the voice gain drops to 1 − 0.78 = 0.22.
  const double protect = values_[protection] * 0.78;
  const Value levels[2] = {a_level, b_level};
  // Drift rates in an irrational ratio keep the two voices from falling into a shared cycle.
  const double multipliers[2] = {1.0, std::numbers::sqrt2};

  float sum_left = 0.0f, sum_right = 0.0f;
  for (std::size_t i = 0; i < 2; ++i) {
    const float value = voice_sample(i, multipliers[i], limit13, splice_length);
    const DetuneVoice& voice = voices_[i];
    const auto out = static_cast<float>((1.0 - voice.hold * protect) * value * values_[levels[i]] * values_[wet]);
    sum_left += out * voice.pan_left;
    sum_right += out * voice.pan_right;
  }

  const float inputs[2] = {left, right};
  History* targets[2] = {&lines_.left, &lines_.right};
  const bool low_cut = values_[low_cut_hz] > 0.0;
  for (std::size_t c = 0; c < 2; ++c) {
    double x = inputs[c];
    if (low_cut) x = filter::svf_tick(low_cut_[c], x).high;
    x = filter::svf_tick(high_cut_[c], x).low;
    for (auto* s : {&low_cut_[c], &high_cut_[c]}) {
      s->state1 = flush_subnormal(s->state1);
      s->state2 = flush_subnormal(s->state2);
    }
    targets[c]->write(flush_subnormal(static_cast<float>(x)));
  }

  return {static_cast<float>(left * values_[dry]) + sum_left, static_cast<float>(right * values_[dry]) + sum_right};
}

} // namespace fx
