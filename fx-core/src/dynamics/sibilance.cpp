/*
 * Turns down sibilance in a stereo signal: a band-pass per channel isolates the band, its running
 * mean square drives a gain computer, and the gain acts on the band or on the whole signal.
 * process_sample filters both channels before it computes either gain, since the linked level is
 * the larger of the two mean squares. update rebuilds derived values only where a parameter
 * differs from values_.
 */
#include "fx/dynamics/sibilance.hpp"

#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "fx/smoother.hpp"

namespace fx {
namespace {

void check_deesser_channel(std::size_t channel) noexcept {
  if (channel > 1) base::invariant_failure_abort("de-esser channel index out of range");
}

} // namespace

DeEsserNode::DeEsserNode(float sample_rate, std::span<const double> values) noexcept
    : sections_{filter::tpt_f64_rate(sample_rate), filter::tpt_f64_rate(sample_rate)},
      computers_{GainComputer(sample_rate, {}), GainComputer(sample_rate, {})},
      rate_(sample_rate) {
  // NaN equals nothing, so the first update treats each parameter as changed and computes all
  // derived values.
  values_.fill(std::numeric_limits<double>::quiet_NaN());
  std::array<double, kParameterCount> v{};
  // Parameters missing from a short span stay 0, and surplus ones are ignored.
  for (std::size_t i = 0; i < kParameterCount && i < values.size(); ++i) v[i] = values[i];
  update(v);
}

void DeEsserNode::update(const std::array<double, kParameterCount>& v) noexcept {
  const auto changed = [&](std::size_t i) { return !(v[i] == values_[i]); };
  if (changed(frequency) || changed(q)) {
    for (auto& s : sections_) filter::tpt_f64(s, v[frequency], v[q]);
  }
  if (changed(threshold) || changed(ratio) || changed(max_reduction) || changed(attack) || changed(release) ||
      changed(knee)) {
    const DynamicsLevels levels{static_cast<float>(v[threshold]), static_cast<float>(v[ratio]),
                                static_cast<float>(v[attack]),    static_cast<float>(v[release]),
                                static_cast<float>(v[knee]),      0.0f};
    for (auto& c : computers_) c.update(levels);
    // The reduction limit in dB becomes a linear lower bound for the gain: 20 gives 0.1.
    floor_ = static_cast<float>(std::pow(10.0, -0.05 * v[max_reduction]));
  }
  if (changed(detector)) {
    ms_coefficient_ = static_cast<float>(time_constant_coefficient(v[detector], static_cast<double>(rate_)));
  }
  values_ = v;
}

float DeEsserNode::sibilance_band(std::size_t channel, float x) noexcept {
  check_deesser_channel(channel);
  filter::TptSection& s = sections_[channel];
  const double in = x;
  // Both outputs are taken from the old states, so neither state may be written before bp and lp
  // are known.
  const double bp = s.a1 * s.state1 + s.a2 * (in - s.state2);
  const double lp = s.state2 + s.a2 * s.state1 + s.a3 * (in - s.state2);
  s.state1 = flush_subnormal(2.0 * bp - s.state1);
  s.state2 = flush_subnormal(2.0 * lp - s.state2);
  const float band = static_cast<float>(s.k * bp);
  float& m = mean_squares_[channel];
  m += (band * band - m) * ms_coefficient_;
  m = flush_subnormal(m);
  return band;
}

float DeEsserNode::sibilance_gain(std::size_t channel, float linked, float x, float band) noexcept {
  check_deesser_channel(channel);
  const float own = mean_squares_[channel];
  // Link 0 keeps the channel's own mean square and 1 takes the larger of the pair: own 0.01,
  // linked 0.04 and link 0.5 give 0.025.
  const float m = own + (linked - own) * static_cast<float>(values_[link]);
  const float level = std::fabs(std::sqrt(base::fmax(m, 0.0f)));
  GainComputer& computer = computers_[channel];
  computer.step(level);
  const float wanted = std::pow(10.0f, computer.gain_db() / 20.0f) * computer.makeup_gain();
  const float g = std::isnan(wanted) ? floor_ : base::fmax(floor_, wanted);
  const double t = x;
  const double u = band;
  // Split 1 scales the band alone, 0 the whole signal. With x 0.8, band 0.2, g 0.5 and mix 1,
  // split 1 gives 0.7 and split 0 gives 0.4.
  const double y = t + (static_cast<double>(g) - 1.0) * (t + values_[split] * (u - t)) * values_[mix];
  return static_cast<float>(y + values_[listen] * (u - y));
}

StereoFrame DeEsserNode::process_sample(float left, float right) noexcept {
  const float band_left = sibilance_band(0, left);
  const float band_right = sibilance_band(1, right);
  const float linked = base::fmax(mean_squares_[0], mean_squares_[1]);
  return {sibilance_gain(0, linked, left, band_left), sibilance_gain(1, linked, right, band_right)};
}

// Clears signal memory only; parameters and the coefficients derived from them stay valid.
void DeEsserNode::reset() noexcept {
  for (auto& s : sections_) s.state1 = s.state2 = 0.0;
  for (auto& c : computers_) c.clear();
  mean_squares_ = {};
}

// Looks at the filter states alone; the mean squares may still be decaying when this returns true.
bool DeEsserNode::is_silent() const noexcept {
  for (const auto& s : sections_) {
    if (s.state1 != 0.0 || s.state2 != 0.0) return false;
  }
  return true;
}

} // namespace fx
