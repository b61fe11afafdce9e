/*
 * A stereo chorus of up to four voices, each a modulated cubic read from a delay line per channel.
 * apply() turns sanitised settings into targets, which twelve one-pole smoothers approach one step
 * per sample. process() takes the smoothed values, moves the LFO and drift phases, reads and sums
 * the voices, writes the input to the lines, then filters and mixes the wet sum. Once no smoother
 * moves, it reuses the settled values until a setter changes a target. Before the first process()
 * call after construction or a reset, the smoothers jump straight to new targets; later they
 * glide.
 */
#include "fx/spatial/chorus.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/parameters.hpp"

namespace fx {
namespace {

// x − floor(x); a phase plus one step lies in (0, 2), where the floor is 0 or 1.
double frac(double x) noexcept {
  if (x > 0.0 && x < 1.0) return x;
  if (x >= 1.0 && x < 2.0) return x - 1.0;
  return x - std::floor(x);
}

std::uint64_t bits_of(double x) noexcept { return std::bit_cast<std::uint64_t>(x); }

// Each voice's place between the base delay (0) and base plus tap spread (1): a 9 ms base and 7 ms
// spread put the voices at 9, 16, 11.33 and 13.67 ms. The first two hold the ends, so a third and
// fourth fill the gap without moving them.
constexpr double kTapPosition[4] = {0.0, 1.0, 1.0 / 3.0, 2.0 / 3.0};
// In cycles, scaled by the spread setting: at full spread two voices swing in opposite phase and
// four sit a quarter cycle apart.
constexpr double kPhaseOffset[4] = {0.0, 0.5, 0.25, 0.75};

// 1 − e^(−1/(max(rate, 1) × 0.018)), or 1 when that time is invalid.
double smoothing_coefficient(double rate) noexcept {
  if (!std::isfinite(rate)) return 1.0;
  const double samples = base::fmax(rate, 1.0) * 0.018;
  if (!(samples > 2.220446049250313e-16) || !std::isfinite(samples)) return 1.0;
  return 1.0 - std::exp(-1.0 / samples);
}

// The LFO at phase p from sin(2πp): a sine between 0 and 1, moved toward a
// triangle of the same phase by `shape`.
[[gnu::always_inline]] inline double shaped_lfo(double sine, double p, double shape) noexcept {
  double lfo = sine * 0.5 + 0.5;
  if (shape != 0.0) {
    const double q = p + 0.25;
    // Twice the distance to the nearest integer is a triangle that peaks with the sine: p = 0.25
    // gives 1, p = 0.75 gives 0 and p = 0 gives 0.5. It also holds for phases outside 0 to 1,
    // which the voice and channel offsets produce.
    const double tri = 2.0 * std::fabs(q - std::round(q));
    lfo = lfo + (tri - lfo) * shape;
  }
  return lfo;
}

// Runs from 0 to `excursion` samples, so modulation only lengthens a tap's delay.
[[gnu::always_inline]] inline double swing_of(double sine, double p, double shape, double excursion) noexcept {
  return shaped_lfo(sine, p, shape) * excursion;
}

// One voice's read at the tap glide's `to` delays moved by `swing`,
// crossfaded from the read at the `from` delays while the glide runs.
[[gnu::always_inline]] inline float chorus_voice_read(const History& line, const GlidePoint<std::array<double, 2>>& tap,
                                                      double swing, std::size_t voice) noexcept {
  const double to = tap.to[1] * kTapPosition[voice] + tap.to[0] + swing;
  const float value_to = line.read_cubic(to).value;
  if (!(tap.weight < 1.0f)) return value_to;
  const double from = tap.from[1] * kTapPosition[voice] + tap.from[0] + swing;
  const float value_from = line.read_cubic(from).value;
  return value_from + tap.weight * (value_to - value_from);
}

} // namespace

StereoChorusSettings StereoChorusSettings::from_values(std::span<const double> v) noexcept {
  // A wrong count aborts before any index is read. The span has its own order, with depth ahead of
  // base delay and cycle_beats last.
  if (v.size() != kValueCount) base::invariant_failure_abort("stereo chorus descriptor shape");
  StereoChorusSettings s;
  s.voices = v[0];
  s.lfo_rate_hz = v[1];
  s.mod_depth_ms = v[2];
  s.base_delay_ms = v[3];
  s.tap_spread_ms = v[4];
  s.spread = v[5];
  s.stereo_phase = v[6];
  s.wave_shape = v[7];
  s.drift = v[8];
  s.low_cut_hz = v[9];
  s.high_cut_hz = v[10];
  s.width = v[11];
  s.gain_db = v[12];
  s.mix = v[13];
  s.cycle_beats = v[14];
  return s;
}

StereoChorusSettings StereoChorusSettings::sanitized() const noexcept {
  StereoChorusSettings s;
  // Truncated after the clamp, so 3.9 gives 3 voices. The count is at least 1, so voice 0 always
  // has a target of 1 and the gain total in process() stays above zero.
  s.voices = std::trunc(sanitised_parameter(voices, 3.0, 1.0, 4.0));
  s.lfo_rate_hz = sanitised_parameter(lfo_rate_hz, 0.65, 0.02, 12.0);
  s.cycle_beats = sanitised_parameter(cycle_beats, 0.0, 0.0, 16.0);
  s.base_delay_ms = sanitised_parameter(base_delay_ms, 9.0, 2.0, 48.0);
  s.mod_depth_ms = sanitised_parameter(mod_depth_ms, 3.2, 0.0, 12.0);
  s.tap_spread_ms = sanitised_parameter(tap_spread_ms, 7.0, 0.0, 18.0);
  s.spread = sanitised_parameter(spread, 0.9, 0.0, 1.0);
  s.stereo_phase = sanitised_parameter(stereo_phase, 110.0, 0.0, 180.0);
  s.wave_shape = sanitised_parameter(wave_shape, 0.0, 0.0, 1.0);
  s.drift = sanitised_parameter(drift, 0.18, 0.0, 1.0);
  s.low_cut_hz = sanitised_parameter(low_cut_hz, 120.0, 0.0, 2400.0);
  s.high_cut_hz = sanitised_parameter(high_cut_hz, 9600.0, 0.0, 20000.0);
  s.width = sanitised_parameter(width, 1.0, 0.0, 2.0);
  s.gain_db = sanitised_parameter(gain_db, 0.0, -18.0, 12.0);
  s.mix = sanitised_parameter(mix, 0.36, 0.0, 1.0);
  return s;
}

double ChorusSmoothed::step() noexcept {
  if (coefficient == 1.0) {
    current = target;
  } else {
    const double difference = target - current;
    // If target − current overflows to infinity, the weighted sum of the two still gives a finite
    // value.
    current = std::isfinite(difference) ? current + coefficient * difference
                                        : target * coefficient + (1.0 - coefficient) * current;
  }
  return current;
}

std::array<double, 5> advance_chorus_smoothers(ChorusSmoothed& excursion, ChorusSmoothed& phase_spread,
                                               ChorusSmoothed& right_phase, ChorusSmoothed& shape,
                                               ChorusSmoothed& drift_amount) noexcept {
  return {excursion.step(), phase_spread.step(), right_phase.step(), shape.step(), drift_amount.step()};
}

double StereoChorus::effective_rate(double sample_rate) noexcept {
  // layout() and the constructor share this clamp, so the lines are sized for the same rate that
  // later turns milliseconds into samples.
  return std::isfinite(sample_rate) ? base::fclamp(sample_rate, 8000.0, 384000.0) : 48000.0;
}

std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> StereoChorus::layout(double sample_rate) noexcept {
  return delay_layout::two_lines(effective_rate(sample_rate), {kMaximumMs, kMaximumMs});
}

StereoChorus::StereoChorus(const DelayLineLayout<2>& layout, double sample_rate, const StereoChorusSettings& settings)
    : lines_(layout),
      rate_(effective_rate(sample_rate)),
      drift_step_(0.17 / rate_),
      tap_glide_(rate_),
      settings_(settings.sanitized()),
      wet_(rate_) {
  const double coefficient = smoothing_coefficient(rate_);
  for (ChorusSmoothed* s : smoothed()) s->coefficient = coefficient;
  apply();
}

// The one list through which smoothers get their coefficient, their starting value and their check
// for rest; process() could come to rest while a smoother left out of it was still moving.
std::array<ChorusSmoothed*, 12> StereoChorus::smoothed() noexcept {
  return {&lfo_step_,      &excursion_,     &phase_spread_,  &right_phase_, &shape_, &drift_amount_, &mix_,
          &wet_gain_,      &voice_gain_[0], &voice_gain_[1], &voice_gain_[2], &voice_gain_[3]};
}

void StereoChorus::set_lfo_target() noexcept {
  // Tempo sync wins when cycle_beats is above 0: 120 bpm with 4 beats per cycle gives 120 / 240 =
  // 0.5 Hz. The clamp matches the range of the free rate.
  const double hz = settings_.cycle_beats > 0.0
                        ? base::fclamp(tempo_ / (settings_.cycle_beats * 60.0), 0.02, 12.0)
                        : settings_.lfo_rate_hz;
  const double step = hz / rate_;
  if (std::isfinite(step)) lfo_step_.target = step;
}

void StereoChorus::apply() noexcept {
  const StereoChorusSettings& s = settings_;
  resting_ = false;
  set_lfo_target();
  // These two have no smoother: process() hands them to tap_glide_, and the voices crossfade
  // between the old and new delays.
  base_samples_ = s.base_delay_ms * rate_ / 1000.0;
  spread_samples_ = s.tap_spread_ms * rate_ / 1000.0;
  const auto target = [](ChorusSmoothed& smoothed, double value) {
    if (std::isfinite(value)) smoothed.target = value;
  };
  target(excursion_, s.mod_depth_ms * rate_ / 1000.0);
  target(phase_spread_, s.spread);
  target(right_phase_, s.stereo_phase / 360.0);
  target(shape_, s.wave_shape);
  target(drift_amount_, s.drift * 0.055);
  for (std::size_t i = 0; i < 4; ++i) target(voice_gain_[i], static_cast<double>(i) < s.voices ? 1.0 : 0.0);
  target(mix_, s.mix);
  target(wet_gain_, std::pow(10.0, s.gain_db * 0.05));
  wet_.set(s.low_cut_hz, s.high_cut_hz, s.width);
  if (!started_) {
    // Nothing has sounded yet, so there is no old value to glide from.
    for (ChorusSmoothed* smoothed_value : smoothed()) smoothed_value->current = smoothed_value->target;
    tap_glide_.seat({base_samples_, spread_samples_});
  }
}

void StereoChorus::set(const StereoChorusSettings& settings) noexcept {
  const StereoChorusSettings s = settings.sanitized();
  if (s == settings_) return;
  settings_ = s;
  apply();
}

void StereoChorus::set_tempo(double bpm) noexcept {
  if (!(bpm > 0.0) || !std::isfinite(bpm) || bpm == tempo_) return;
  // Stored even with sync off, because apply() uses it when cycle_beats is later raised above 0.
  tempo_ = bpm;
  if (settings_.cycle_beats > 0.0) {
    resting_ = false;
    set_lfo_target();
    if (!started_) lfo_step_.current = lfo_step_.target;
  }
}

// Flattened: the cut filters, history reads and smoother steps inline here.
[[gnu::flatten]] StereoFrame StereoChorus::process(float left, float right) noexcept {
  started_ = true;
  double step, excursion, phase_spread, right_phase, shape, drift_amount, mix, wet_gain;
  std::array<double, 4> gains;
  std::array<float, 4> shares;
  if (resting_) {
    step = lfo_step_.current;
    excursion = excursion_.current;
    phase_spread = phase_spread_.current;
    right_phase = right_phase_.current;
    shape = shape_.current;
    drift_amount = drift_amount_.current;
    for (std::size_t i = 0; i < 4; ++i) gains[i] = voice_gain_[i].current;
    mix = mix_.current;
    wet_gain = wet_gain_.current;
    shares = resting_shares_;
  } else {
    std::array<std::uint64_t, 12> before;
    const std::array<ChorusSmoothed*, 12> all = smoothed();
    // A step depends only on current, target and coefficient, so a sample that changes no bit of
    // any smoother shows that later ones will not either, until a target moves.
    for (std::size_t k = 0; k < all.size(); ++k) before[k] = bits_of(all[k]->current);
    step = lfo_step_.step();
    const std::array<double, 5> moved =
        advance_chorus_smoothers(excursion_, phase_spread_, right_phase_, shape_, drift_amount_);
    excursion = moved[0];
    phase_spread = moved[1];
    right_phase = moved[2];
    shape = moved[3];
    drift_amount = moved[4];
    for (std::size_t i = 0; i < 4; ++i) {
      ChorusSmoothed& g = voice_gain_[i];
      gains[i] = g.step();
      // An exponential fade only nears zero; the snap ends it, so the voice's sines and reads can
      // be skipped. From 1 at 48000 Hz that takes about 17900 samples, or 0.37 s.
      if (g.target == 0.0 && g.current < 1e-9) gains[i] = g.current = 0.0;
    }
    mix = mix_.step();
    if (mix_.target == 0.0 && mix < 1e-9) mix = mix_.current = 0.0;
    wet_gain = wet_gain_.step();
    const double total = gains[0] + gains[1] + gains[2] + gains[3];
    // Shares add up to 1, so the level does not grow with the voice count: three full voices get a
    // third each.
    for (std::size_t i = 0; i < 4; ++i) shares[i] = gains[i] == 0.0 ? 0.0f : static_cast<float>(gains[i] / total);
    bool unchanged = true;
    for (std::size_t k = 0; k < all.size(); ++k) unchanged = unchanged && before[k] == bits_of(all[k]->current);
    if (unchanged) {
      resting_ = true;
      resting_shares_ = shares;
    }
  }
  const double theta0 = phase_;
  phase_ = frac(phase_ + step);
  const double d0 = drift_phase_;
  drift_phase_ = frac(drift_phase_ + drift_step_);

  const GlidePoint<std::array<double, 2>> tap = tap_glide_.advance({base_samples_, spread_samples_});

  float sum_left = 0.0f;
  float sum_right = 0.0f;
  // At zero mix only the voices are skipped. Phases, tap glide, lines and wet filters still
  // advance, so raising the mix finds recent input in the lines.
  if (mix != 0.0) {
    const double drift_sin = std::sin(2.0 * std::numbers::pi * d0);
    const double drift_cos = std::cos(2.0 * std::numbers::pi * d0);
    // One slow cycle taken a quarter turn apart per voice, so two calls serve four voices that
    // wander differently.
    const double drift[4] = {drift_sin, drift_cos, -drift_sin, -drift_cos};
    // The sines of every sounding voice first, left and right, so that few
    // values live across the calls; then the reads.
    double p_left[4];
    double p_right[4];
    double sine_left[4];
    double sine_right[4];
    for (std::size_t i = 0; i < 4; ++i) {
      if (gains[i] == 0.0) continue;
      p_left[i] = theta0 + kPhaseOffset[i] * phase_spread + drift[i] * drift_amount;
      p_right[i] = p_left[i] + right_phase;
      sine_left[i] = std::sin(2.0 * std::numbers::pi * p_left[i]);
      sine_right[i] = std::sin(2.0 * std::numbers::pi * p_right[i]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (gains[i] == 0.0) continue;
      const double swing_left = swing_of(sine_left[i], p_left[i], shape, excursion);
      const double swing_right = swing_of(sine_right[i], p_right[i], shape, excursion);
      sum_left += chorus_voice_read(lines_.left, tap, swing_left, i) * shares[i];
      sum_right += chorus_voice_read(lines_.right, tap, swing_right, i) * shares[i];
    }
  }

  // Written after the reads, so this sample's voices hear input only up to the previous sample.
  lines_.left.write(flush_subnormal(left));
  lines_.right.write(flush_subnormal(right));

  auto [wl, wr] = wet_.process_inlined(sum_left, sum_right);
  if (mix == 0.0) return {left, right};
  wl = static_cast<float>(wl * wet_gain);
  wr = static_cast<float>(wr * wet_gain);
  if (mix == 1.0) return {wl, wr};
  return {static_cast<float>(left + (wl - left) * mix), static_cast<float>(right + (wr - right) * mix)};
}

void StereoChorus::reset() noexcept {
  lines_.clear();
  phase_ = 0.0;
  drift_phase_ = 0.0;
  wet_.reset();
  // Must be cleared before apply(), which then seats the smoothers and the tap glide at their
  // targets instead of gliding from old values.
  started_ = false;
  apply();
}

} // namespace fx
