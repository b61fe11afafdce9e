/*
 * Runs a stereo bell equaliser whose gain moves with the level in its own band. A detector filter
 * at the bell's frequency and Q isolates the band, its level drives a threshold, ratio and knee
 * curve, and the smoothed result in dB, signed by the range, is added to the static gain.
 * process_sample() finishes both channels' envelopes first, because linking needs the louder one,
 * and then lets dynamic_band() filter the audio. The detector's output doubles as the listen
 * signal.
 */
#include "fx/dynamics/equalizer.hpp"

#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "fx/smoother.hpp"

namespace fx {
namespace {

float fraction(double ms, float rate) noexcept {
  return static_cast<float>(time_constant_coefficient(ms, static_cast<double>(rate)));
}

// One step; returns the band output. Subnormal states are flushed only on an
// exactly zero input, so silence settles to exact zeros.
double equalizer_tick(filter::TptSection& s, double x) noexcept {
  const double bp = s.a1 * s.state1 + s.a2 * (x - s.state2);
  const double lp = s.state2 + s.a2 * s.state1 + s.a3 * (x - s.state2);
  s.state1 = 2.0 * bp - s.state1;
  s.state2 = 2.0 * lp - s.state2;
  if (x == 0.0) {
    s.state1 = flush_subnormal(s.state1);
    s.state2 = flush_subnormal(s.state2);
  }
  return bp;
}

} // namespace

// The amount is a size without direction; the sign of the range decides between boost and cut. An
// amount of 9 with range -6 gives -6 dB, and 4 with range 6 gives +4 dB. A NaN amount counts as
// the full range.
double dynamic_gain_db(double amount, double range_db) noexcept {
  const double limit = std::fabs(range_db);
  const double magnitude = std::isnan(amount) ? limit : base::fmin(limit, amount);
  const double sign = range_db > 0.0 ? 1.0 : (range_db < 0.0 ? -1.0 : 0.0);
  return sign * magnitude;
}

DynamicEqualizerNode::DynamicEqualizerNode(float sample_rate, std::span<const double> values) noexcept
    : detectors_{filter::tpt_f64_rate(sample_rate), filter::tpt_f64_rate(sample_rate)},
      bells_{filter::tpt_f64_rate(sample_rate), filter::tpt_f64_rate(sample_rate)},
      rate_(sample_rate) {
  // NaN compares unequal to everything, so the first update() computes all the coefficients.
  values_.fill(std::numeric_limits<double>::quiet_NaN());
  std::array<double, kParameterCount> v{};
  for (std::size_t i = 0; i < kParameterCount && i < values.size(); ++i) v[i] = values[i];
  update(v);
}

void DynamicEqualizerNode::update(const std::array<double, kParameterCount>& v) noexcept {
  const auto changed = [&](std::size_t i) { return !(v[i] == values_[i]); };
  // Only the detectors are tuned here. The bells also depend on the moving gain, so dynamic_band()
  // tunes them per sample.
  if (changed(frequency) || changed(q)) {
    for (auto& s : detectors_) filter::tpt_f64(s, v[frequency], v[q]);
  }
  // Positive, unlike the slope in the compressor core: ratio 4 gives 0.75 dB of change per dB over
  // the threshold.
  if (changed(ratio)) slope_ = static_cast<float>(1.0 - 1.0 / v[ratio]);
  if (changed(attack)) attack_coefficient_ = fraction(v[attack], rate_);
  if (changed(release)) release_coefficient_ = fraction(v[release], rate_);
  if (changed(detector)) ms_coefficient_ = static_cast<double>(fraction(v[detector], rate_));
  // Must stay last, since the changed() tests compare against the old values.
  values_ = v;
}

// Sets the envelopes directly, keeping linked_ as their maximum, which dynamic_band() relies on.
// The next process_sample() carries on from these amounts.
void DynamicEqualizerNode::set_amounts(float left, float right) noexcept {
  envelopes_ = {left, right};
  linked_ = base::fmax(left, right);
}

float DynamicEqualizerNode::dynamic_band(std::size_t c, float x, double sidechain) noexcept {
  if (c > 1) base::invariant_failure_abort("dynamic equalizer channel index out of range");
  const double own = envelopes_[c];
  // Link 0 uses the channel's own amount and 1 the louder channel's: own 2, linked 6 and link 0.5
  // give 4 dB.
  const double amount = own + (static_cast<double>(linked_) - own) * values_[link];
  const double gain_db = values_[static_gain] + dynamic_gain_db(amount, values_[range]);
  filter::TptSection& bell = bells_[c];
  const double band_gain = filter::shelf_f64(bell, values_[frequency], values_[q], gain_db);
  const double in = x;
  const double bp = equalizer_tick(bell, in);
  // Adds the scaled band to the input, so a band gain of zero returns the input unchanged.
  const double y = in + band_gain * bell.k * bp;
  return static_cast<float>(y + values_[listen] * (sidechain - y));
}

StereoFrame DynamicEqualizerNode::process_sample(float left, float right) noexcept {
  const float s = slope_;
  const float t = static_cast<float>(values_[threshold]);
  const float k = static_cast<float>(values_[knee]);
  const float r = std::fabs(static_cast<float>(values_[range]));
  // With no range or a ratio of 1 the target stays at zero, so the logarithm is skipped. The
  // detectors still run, and any existing envelope releases normally.
  const bool idle = values_[range] == 0.0 || s == 0.0f;
  const double b_blend = values_[blend];
  const float in[2] = {left, right};
  double bands[2];
  for (std::size_t c = 0; c < 2; ++c) {
    filter::TptSection& d = detectors_[c];
    const double x = in[c];
    const double b = d.k * equalizer_tick(d, x);
    bands[c] = b;
    double& ms = mean_squares_[c];
    ms = flush_subnormal(ms + (b * b - ms) * ms_coefficient_);
    const double magnitude = std::fabs(b);
    const double raw = b_blend == 0.0 ? magnitude : magnitude + (std::sqrt(ms) - magnitude) * b_blend;
    // The floor of 1e-6, or -120 dB, keeps the logarithm finite on silence.
    const float level = base::fmax(static_cast<float>(raw), 1e-6f);
    float change = 0.0f;
    if (!idle) {
      const float over = static_cast<float>(20.0 * std::log10(static_cast<double>(level))) - t;
      if (k > 0.0f && std::fabs(over) < k / 2.0f) {
        const float a = over + k / 2.0f;
        // Quadratic knee that joins the straight line at its upper edge. With s = 0.75 and k = 6,
        // over = 0 gives 0.5625 dB.
        change = s * (a * a) / (2.0f * k);
      } else if (over > 0.0f) {
        change = s * over;
      }
      change = std::isnan(change) ? r : base::fmin(change, r);
    }
    float& e = envelopes_[c];
    // Amounts are not negative here, so a larger target means more gain change and takes the
    // attack time, whether the band is boosted or cut.
    const float g = change > e ? attack_coefficient_ : release_coefficient_;
    e = flush_subnormal(e + (change - e) * g);
  }
  linked_ = base::fmax(envelopes_[0], envelopes_[1]);
  return {dynamic_band(0, left, bands[0]), dynamic_band(1, right, bands[1])};
}

void DynamicEqualizerNode::reset() noexcept {
  for (auto& s : detectors_) s.state1 = s.state2 = 0.0;
  for (auto& s : bells_) s.state1 = s.state2 = 0.0;
  mean_squares_ = {};
  envelopes_ = {};
  linked_ = 0.0f;
}

// Checks just the filters that carry signal; the envelopes and mean squares shape the gain and
// make no sound themselves. Exact zeros are reached because equalizer_tick() flushes its states on
// zero input.
bool DynamicEqualizerNode::is_silent() const noexcept {
  for (std::size_t c = 0; c < 2; ++c) {
    if (detectors_[c].state1 != 0.0 || detectors_[c].state2 != 0.0) return false;
    if (bells_[c].state1 != 0.0 || bells_[c].state2 != 0.0) return false;
  }
  return true;
}

} // namespace fx
