/*
 * A stereo flanger with one modulated delay line per channel and damped feedback. set() sanitises
 * the parameters and refreshes the damping coefficient and the stereo phase pair when their inputs
 * change. For each sample, process() advances one shared phase, reads each line at its modulated
 * delay, writes the input plus filtered feedback back to it, and mixes the cubic read with the dry
 * input.
 */
#include "fx/spatial/flanger.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/parameters.hpp"
#include "fx/delay/stereo_delay.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

// Rows are minimum, maximum and fallback, in the order of FlangerIndex. Feedback stops at ±0.95,
// short of unity.
constexpr ParameterRange kFlangerRanges[Flanger::kValueCount] = {
    {0.02, 8.0, 0.24}, {0.4, 12.0, 3.8},  {0.0, 8.0, 2.9}, {-0.95, 0.95, 0.5},
    {200.0, 172800.0, 7000.0}, {0.0, 180.0, 90.0}, {0.0, 1.0, 0.0}, {0.0, 1.0, 0.5},
};

enum FlangerIndex : std::size_t {
  kRate, kBase, kFlangerDepth, kFlangerFeedback, kDamping, kFlangerStereoPhase, kInvert, kFlangerMix,
};

} // namespace

std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> Flanger::layout(double sample_rate) noexcept {
  return delay_layout::two_lines(sample_rate, {kMaximumMs, kMaximumMs});
}

Flanger::Flanger(const DelayLineLayout<2>& layout, double sample_rate, std::span<const double> values)
    : lines_(layout), rate_(sample_rate) {
  if (values.size() != kValueCount) base::invariant_failure_abort("flanger descriptor shape");
  // NaN makes the first set() compute the damping and phase values.
  params_.fill(std::numeric_limits<double>::quiet_NaN());
  set(values);
}

void Flanger::set(std::span<const double> values) noexcept {
  if (values.size() != kValueCount) base::invariant_failure_abort("flanger descriptor shape");
  std::array<double, kValueCount> v;
  for (std::size_t i = 0; i < kValueCount; ++i) {
    const ParameterRange& r = kFlangerRanges[i];
    v[i] = sanitised_parameter(values[i], r.fallback, r.min, r.max);
  }
  if (differs(v[kDamping], params_[kDamping])) damping_ = one_pole_lowpass_coefficient(v[kDamping], rate_);
  if (differs(v[kFlangerStereoPhase], params_[kFlangerStereoPhase])) {
    const double radians = v[kFlangerStereoPhase] * std::numbers::pi / 180.0;
    phase_sin_ = std::sin(radians);
    phase_cos_ = std::cos(radians);
  }
  params_ = v;
}

StereoFrame Flanger::process(float left, float right) noexcept {
  const double base = params_[kBase] * rate_ * 0.001;
  // Capped so the shortest delay stays 2 samples: at 48000 Hz a 0.4 ms base is 19.2 samples and
  // allows a depth of 17.2.
  const double depth = base::fmin(params_[kFlangerDepth] * rate_ * 0.001, base - 2.0);
  const double theta = 2.0 * std::numbers::pi * phase_;
  const double next = phase_ + params_[kRate] / rate_;
  phase_ = next - std::floor(next);
  const double sin_t = std::sin(theta);
  // The right channel is sin(θ + stereo phase) by the angle sum, using the pair stored by set().
  const double m[2] = {sin_t, std::cos(theta) * phase_sin_ + sin_t * phase_cos_};

  const float in[2] = {left, right};
  History* line[2] = {&lines_.left, &lines_.right};
  float* damp[2] = {&damp_left_, &damp_right_};
  float wet[2];
  // Maps invert 0 to +1 and 1 to −1; 0.5 silences the wet signal. The feedback path does not use
  // it.
  const double sign = 1.0 - 2.0 * params_[kInvert];
  for (std::size_t c = 0; c < 2; ++c) {
    const double d = m[c] * depth + base;
    const ModulatedRead read = line[c]->read_modulated(d, 0.0);
    *damp[c] = flush_subnormal(*damp[c] + damping_ * (read.linear - *damp[c]));
    // Written after the read, so feedback comes from earlier samples. It takes the damped linear
    // read, while the output uses the cubic one.
    line[c]->write(static_cast<float>(*damp[c] * params_[kFlangerFeedback] + in[c]));
    wet[c] = static_cast<float>(read.cubic * sign);
  }
  const double mix = params_[kFlangerMix];
  // Returns the input unchanged, but only after the lines and phase have advanced, so a later mix
  // starts from live history.
  if (mix == 0.0) return {left, right};
  return {static_cast<float>(left * (1.0 - mix) + wet[0] * mix), static_cast<float>(right * (1.0 - mix) + wet[1] * mix)};
}

void Flanger::reset() noexcept {
  lines_.clear();
  damp_left_ = damp_right_ = 0.0f;
  phase_ = 0.0;
}

} // namespace fx
