/*
 * Adds synthesised voices one and two octaves below and one octave above the tracked pitch of the
 * input. Each frame updates a level follower, feeds the tracker, and lets take_reading set or drop
 * the pitch lock; the lock then drives the glide, the envelope and a phase shared by the voices.
 * The voices are filtered to one mono signal and added equally to both dry channels.
 * set_parameters recomputes only coefficients whose values changed, while reset clears the running
 * state and keeps the settings.
 */
#include "fx/octave/synth.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "fx/history/buffer.hpp"
#include "fx/smoother.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

using base::kNaN;

float sanitised(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

struct Voice {
  double frequency_factor;
  double phase_factor;
  std::size_t level;
  std::size_t colour;
};
// The phase factor is four times the frequency factor because phase_ runs at a quarter of the
// pitch. Whole-number factors keep each sine continuous when phase_ wraps at 1.
constexpr Voice kVoices[3] = {
    {0.5, 2.0, OctaveSynth::down_one, OctaveSynth::sub_colour},
    {0.25, 1.0, OctaveSynth::down_two, OctaveSynth::sub_colour},
    {2.0, 8.0, OctaveSynth::up_one, OctaveSynth::upper_colour},
};

} // namespace

OctaveSynth::OctaveSynth(float sample_rate, std::span<const double> values)
    : tracker_(sample_rate), sample_rate_(static_cast<float>(effective_rate(sample_rate))),
      rate_(effective_rate(sample_rate)), detector_coefficient_(time_constant_coefficient(22.0, rate_)) {
  if (values.size() != kValueCount) base::invariant_failure("octave descriptor shape");
  // NaN differs bitwise from any number, so the first set_parameters call computes the
  // coefficients.
  values_.fill(kNaN);
  set_parameters(values);
}

double OctaveSynth::fifth_fade(double frequency, double rate) noexcept {
  // Fades the fifth harmonic out before it reaches Nyquist: at 48 kHz it is full up to 3840 Hz,
  // half at 4128 Hz and gone from 4416 Hz.
  return base::fclamp((0.46 - 5.0 * frequency / rate) / 0.06, 0.0, 1.0);
}

void OctaveSynth::set_parameters(std::span<const double> values) noexcept {
  if (values.size() != kValueCount) base::invariant_failure_abort("octave descriptor shape");
  std::array<double, kValueCount> v;
  if (!sanitise_parameters(values, kRanges, values_, v)) return;
  const auto changed = [&](std::size_t i) { return !bitwise_equal(v[i], values_[i]); };
  if (changed(subsonic_hz)) subsonic_ = -std::expm1(-2.0 * std::numbers::pi * 0.644 * v[subsonic_hz] / rate_);
  if (changed(cutoff_hz)) {
    const double s = std::sin(std::numbers::pi * base::fmin(v[cutoff_hz], 0.45 * rate_) / rate_);
    const double w = 2.0 * s * s;
    // Solves for the one-pole coefficient with its -3 dB point at the cutoff. Here w equals 1 -
    // cos of the angular frequency, written with sin squared to keep precision at low cutoffs.
    cutoff_ = std::sqrt((2.0 + w) * w) - w;
  }
  if (changed(note_floor_db)) floor_gain_ = std::pow(10.0, v[note_floor_db] / 20.0);
  if (changed(attack_ms)) attack_ = time_constant_coefficient(v[attack_ms], rate_);
  if (changed(release_ms)) release_ = time_constant_coefficient(v[release_ms], rate_);
  if (changed(glide_ms)) glide_ = v[glide_ms] == 0.0 ? 1.0 : time_constant_coefficient(v[glide_ms], rate_);
  // Must come last, since changed() compares against the old values.
  values_ = v;
}

void OctaveSynth::reset() noexcept {
  tracker_.reset();
  power_ = 0.0;
  level_ = 0.0;
  locked_ = 0.0;
  locked_confidence_ = 0.0;
  has_previous_ = false;
  previous_ = 0.0;
  previous_confidence_ = 0.0;
  glided_ = 0.0;
  envelope_ = 0.0;
  phase_ = 0.0;
  high1_ = 0.0f;
  high2_ = 0.0f;
  low_ = 0.0f;
}

void OctaveSynth::take_reading(const PitchReading& reading) noexcept {
  if (reading.tag == PitchReading::kPending) return;
  if (reading.tag == PitchReading::kPitch) {
    const double w = reading.frequency;
    const double high = values_[tracking_high_hz];
    const bool accepted = level_ >= floor_gain_ && reading.confidence >= values_[lock_confidence] && w <= high &&
                          w >= base::fmin(values_[tracking_low_hz], high / kSemitone);
    if (accepted) {
      const bool near_locked = std::fabs(locked_ - w) < 0.045 * base::fmax(locked_, w);
      const bool near_previous = has_previous_ && std::fabs(previous_ - w) < 0.045 * base::fmax(previous_, w);
      // A first reading never locks by itself; it needs a neighbour within 4.5 percent. 100 then
      // 103 Hz locks at 103, while 100 then 105 only replaces previous_, leaving an existing lock
      // in place.
      if (near_locked || near_previous) {
        locked_ = w;
        locked_confidence_ = reading.confidence;
      }
      has_previous_ = true;
      previous_ = w;
      previous_confidence_ = reading.confidence;
      return;
    }
  }
  // No pitch, or a pitch that was not accepted, drops the lock at once and the next lock needs two
  // agreeing readings again.
  has_previous_ = false;
  locked_ = 0.0;
  locked_confidence_ = 0.0;
}

StereoFrame OctaveSynth::process_frame(float left, float right) noexcept {
  const float l = sanitised(left);
  const float r = sanitised(right);
  const double dl = l, dr = r;
  const double p = base::fmax(dl * dl, dr * dr);
  power_ += (p - power_) * detector_coefficient_;
  if (power_ < 1e-20) power_ = 0.0;
  // For a sine, the square root gives RMS and the factor of root two turns it into peak amplitude.
  level_ = std::sqrt(power_) * std::numbers::sqrt2;

  std::array<double, 2> frame = {dl, dr};
  take_reading(tracker_.push(frame, values_[tracking_high_hz]));

  double target = 0.0;
  if (locked_ > 0.0) {
    // After silence the pitch jumps straight to the lock instead of gliding from an old note. When
    // the lock is lost, glided_ holds, so the tail fades at its last pitch.
    glided_ = envelope_ == 0.0 ? locked_ : glided_ + (locked_ - glided_) * glide_;
    if (level_ >= floor_gain_) target = level_;
  }
  envelope_ += (target - envelope_) * (envelope_ < target ? attack_ : release_);
  // Snapping the tail to exact zero lets the voices be skipped and the next note start without a
  // glide.
  if (target == 0.0 && envelope_ < 1e-7) envelope_ = 0.0;

  const double phase = phase_;
  phase_ += glided_ * 0.25 / rate_;
  if (phase_ >= 1.0) phase_ -= 1.0;

  float voice[3] = {0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < 3; ++i) {
    const double a = values_[kVoices[i].level];
    if (a == 0.0 || envelope_ == 0.0) continue;
    const double theta = 2.0 * std::numbers::pi * phase * kVoices[i].phase_factor;
    const double s = std::sin(theta);
    // The polynomials give sin(3θ) and sin(5θ) from s alone, scaled to 0.25 and 0.1, without
    // further sine calls.
    const double third = 0.25 * (3.0 * s - 4.0 * s * s * s);
    const double fade = fifth_fade(glided_ * kVoices[i].frequency_factor, rate_);
    const double s2 = s * s;
    const double fifth = 0.1 * s * (16.0 * s2 * s2 - 20.0 * s2 + 5.0);
    voice[i] = static_cast<float>(a * envelope_ * (s + (fifth * fade + third) * values_[kVoices[i].colour]));
  }

  float sub = voice[0] + voice[1];
  // Only the two lower voices pass this pair of one-pole high-passes. When it is off, the states
  // are zeroed so that switching it on starts from rest.
  if (subsonic_ != 0.0) {
    high1_ = flush_subnormal(static_cast<float>(high1_ + (sub - high1_) * subsonic_));
    high2_ = flush_subnormal(static_cast<float>(high2_ + (sub - high1_ - high2_) * subsonic_));
    sub = sub - high1_ - high2_;
  } else {
    high1_ = 0.0f;
    high2_ = 0.0f;
  }
  low_ = flush_subnormal(static_cast<float>(low_ + (voice[2] + sub - low_) * cutoff_));
  const float wet = low_;

  const double dry_level = values_[dry];
  // With unity dry level and no wet signal, the sanitised input passes through unaltered.
  if (dry_level == 1.0 && wet == 0.0f) return {l, r};
  return {static_cast<float>(dl * dry_level) + wet, static_cast<float>(dr * dry_level) + wet};
}

} // namespace fx
