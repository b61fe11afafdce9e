/*
 * Shapes attacks and sustained parts of a stereo signal by comparing a fast and a slow envelope
 * follower in each channel. process first advances the followers of both channels, then takes the
 * larger envelopes as linked values, and only then asks transient_gain for each output. Raw
 * parameters go through the range table before they are stored, and the coefficients built from
 * them are cached.
 */
#include "fx/dynamics/transient.hpp"

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "fx/parameters.hpp"
#include "fx/smoother.hpp"

namespace fx {
namespace {

// Each row is minimum, maximum, fallback, and the row position is the parameter index, so rows and
// indices must be reordered together.
constexpr ParameterRange kTransientRanges[TransientShaper::kParameterCount] = {
    {-18.0, 18.0, 4.0}, {-18.0, 18.0, 0.0}, {0.15, 15.0, 1.8}, {20.0, 350.0, 45.0},
    {0.0, 1.0, 1.0},    {0.0, 3000.0, 0.0}, {-24.0, 12.0, 0.0}, {0.0, 1.0, 1.0},
};

double sanitized(double v, std::size_t i) noexcept {
  return sanitised_parameter(v, kTransientRanges[i].fallback, kTransientRanges[i].min, kTransientRanges[i].max);
}

float follower_coefficient(double ms, float rate) noexcept {
  return static_cast<float>(time_constant_coefficient(ms, static_cast<double>(rate)));
}

} // namespace

// A rate that is not finite becomes 48000, and one below 8000 is raised to 8000. The finite test
// comes first because a maximum alone would let infinity through.
TransientShaper::TransientShaper(float sample_rate, std::span<const double> values) noexcept
    : rate_(std::isfinite(sample_rate) ? base::fmax(sample_rate, 8000.0f) : 48000.0f) {
  if (values.size() != kParameterCount) base::invariant_failure_abort("transient shaper descriptor shape");
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = sanitized(values[i], i);
  fast_coefficient_ = follower_coefficient(values_[attack_time], rate_);
  slow_coefficient_ = follower_coefficient(values_[release_time], rate_);
  low_cut_coefficient_ =
      static_cast<float>(exponential_cutoff_coefficient(values_[low_cut], static_cast<double>(rate_)));
  output_gain_ = static_cast<float>(std::pow(10.0, 0.05 * values_[gain]));
}

// Compares the sanitized values with the stored ones, so two raw values that sanitize to the same
// number cause no recomputation. values_ is replaced last because the comparisons need the old
// contents.
void TransientShaper::set_parameters(const std::array<double, kParameterCount>& raw) noexcept {
  std::array<double, kParameterCount> v;
  for (std::size_t i = 0; i < kParameterCount; ++i) v[i] = sanitized(raw[i], i);
  if (v[attack_time] != values_[attack_time]) fast_coefficient_ = follower_coefficient(v[attack_time], rate_);
  if (v[release_time] != values_[release_time]) slow_coefficient_ = follower_coefficient(v[release_time], rate_);
  if (v[low_cut] != values_[low_cut]) {
    low_cut_coefficient_ = static_cast<float>(exponential_cutoff_coefficient(v[low_cut], static_cast<double>(rate_)));
  }
  if (v[gain] != values_[gain]) output_gain_ = static_cast<float>(std::pow(10.0, 0.05 * v[gain]));
  values_ = v;
}

float TransientShaper::transient_gain(std::size_t c, float linked_fast, float linked_slow, float x) const noexcept {
  if (c > 1) base::invariant_failure_abort("transient shaper channel index out of range");
  const Channel& ch = channels_[c];
  const float l = static_cast<float>(values_[link]);
  const float f = ch.fast + (linked_fast - ch.fast) * l;
  const float s = ch.slow + (linked_slow - ch.slow) * l;
  // The difference is scaled by the mean of both envelopes, so the result depends little on
  // loudness; the small constant prevents 0 / 0 in silence. Fast 0.2 and slow 0.1 give about 0.67,
  // which with an attack gain of 6 dB means 4 dB, a factor of about 1.58.
  const float b = 2.0f * (f - s) / (f + s + 0.0001f);
  // Attack and sustain come from opposite signs of b, so at most one of them is above 0.
  const float attack = base::fmin(base::fmax(b, 0.0f), 1.0f);
  const float sustain = base::fmin(base::fmax(-b, 0.0f), 1.0f);
  const double db = static_cast<double>(sustain) * values_[sustain_gain] + static_cast<double>(attack) * values_[attack_gain];
  return x * output_gain_ * static_cast<float>(std::pow(10.0, 0.05 * db));
}

StereoFrame TransientShaper::process(float left, float right) noexcept {
  const float x[2] = {left, right};
  for (std::size_t c = 0; c < 2; ++c) {
    Channel& ch = channels_[c];
    float d = x[c];
    // The low cut shapes only what the followers hear; the output is computed from the unfiltered
    // input. With the cut off, its state is held at 0 so that switching it on does not start from
    // an old value.
    if (low_cut_coefficient_ != 0.0f) {
      ch.low_cut = flush_subnormal(ch.low_cut + (x[c] - ch.low_cut) * low_cut_coefficient_);
      d = x[c] - ch.low_cut;
    } else {
      ch.low_cut = 0.0f;
    }
    ch.fast = flush_subnormal(ch.fast + (std::fabs(d) - ch.fast) * fast_coefficient_);
    ch.slow = flush_subnormal(ch.slow + (std::fabs(d) - ch.slow) * slow_coefficient_);
  }
  const float fast = base::fmax(channels_[0].fast, channels_[1].fast);
  const float slow = base::fmax(channels_[0].slow, channels_[1].slow);
  const float wet_left = transient_gain(0, fast, slow, left);
  const float wet_right = transient_gain(1, fast, slow, right);
  const float m = static_cast<float>(values_[mix]);
  // Tested after the followers have advanced, so the envelopes are current when mix is raised
  // again. The input is returned exactly, even if the wet value is not finite.
  if (m == 0.0f) return {left, right};
  return {left * (1.0f - m) + wet_left * m, right * (1.0f - m) + wet_right * m};
}

void TransientShaper::reset() noexcept { channels_ = {}; }

} // namespace fx
