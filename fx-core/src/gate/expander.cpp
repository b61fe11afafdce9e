/*
 * Expands a stereo signal downwards below a threshold, with a filtered sidechain and a lookahead
 * delay. process measures the sidechain level per channel and feeds three gates: left, right and
 * the louder of the two. Audio and sidechain then pass through the same delay, so the gates react
 * before the sound they act on reaches the output. refresh converts changed parameters into the
 * settings those steps read.
 */
#include "fx/gate/expander.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx {

ExpanderNode::ExpanderNode(float sample_rate, ExpanderLookahead lookahead, std::span<const double> values)
    : lookahead_(lookahead), rate_(sample_rate), sidechain_(sample_rate) {
  if (values.size() != kParameterCount) base::invariant_failure("expander descriptor shape");
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = values[i];
  sidechain_.set_cutoffs(values_[low_cut], values_[high_cut], false);
  settings_.threshold_db = values_[threshold];
  settings_.hysteresis_db = values_[hysteresis];
  settings_.ratio = values_[ratio];
  settings_.knee_db = values_[knee];
  settings_.range_db = values_[range];
  settings_.open_coefficient = coefficient(values_[attack]);
  settings_.close_coefficient = coefficient(values_[release]);
  settings_.hold_samples = hold_samples(values_[hold]);
  // This is the share of the peak kept per sample, the complement of a glide coefficient. A time
  // of 0 ms gives 0, so the peak follows the magnitude at once.
  peak_decay_ = 1.0 - coefficient(values_[peak_decay]);
  ms_coefficient_ = coefficient(values_[detector]);
  listen_ = OnePoleSmoother::make(values_[listen], 4.0, rate_);
}

// A time of 0 gives coefficient 1, which reaches the target in a single step.
double ExpanderNode::coefficient(double ms) const noexcept {
  if (ms == 0.0) return 1.0;
  return time_constant_coefficient(ms, rate_);
}

// The gates run ahead of the delayed audio, so the hold is lengthened by the delay; otherwise a
// gate could start closing while held sound is still in the line. 10 ms at 48000 Hz with 96 frames
// gives 480 + 96 = 576.
std::uint64_t ExpanderNode::hold_samples(double ms) const noexcept {
  const auto held = base::saturating_cast<std::uint64_t>(std::round(0.001 * ms * rate_));
  const std::uint64_t frames = lookahead_.frames();
  // The room left is checked before adding, so a huge hold saturates instead of wrapping to a
  // short one.
  return held > std::numeric_limits<std::uint64_t>::max() - frames ? std::numeric_limits<std::uint64_t>::max()
                                                                   : held + frames;
}

void ExpanderNode::refresh(const std::array<double, kParameterCount>& values) noexcept {
  bool changed[kParameterCount];
  bool any = false;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    // Written as a negated equality so that NaN counts as a change.
    changed[i] = !(values[i] == values_[i]);
    any = any || changed[i];
  }
  if (!any) return;
  if (changed[low_cut] || changed[high_cut]) sidechain_.set_cutoffs(values[low_cut], values[high_cut], true);
  if (changed[attack]) settings_.open_coefficient = coefficient(values[attack]);
  if (changed[release]) settings_.close_coefficient = coefficient(values[release]);
  if (changed[hold]) settings_.hold_samples = hold_samples(values[hold]);
  if (changed[peak_decay]) peak_decay_ = 1.0 - coefficient(values[peak_decay]);
  if (changed[detector]) ms_coefficient_ = coefficient(values[detector]);
  settings_.threshold_db = values[threshold];
  settings_.hysteresis_db = values[hysteresis];
  settings_.ratio = values[ratio];
  settings_.knee_db = values[knee];
  settings_.range_db = values[range];
  // A value that is not finite leaves the smoother heading for its previous target.
  if (std::isfinite(values[listen])) listen_.set_target(values[listen]);
  values_ = values;
}

double ExpanderNode::level_db(double s, double& peak, double& mean_square) const noexcept {
  const double magnitude = std::fabs(s);
  peak = std::isnan(magnitude) ? peak * peak_decay_ : base::fmax(peak * peak_decay_, magnitude);
  mean_square = mean_square + (s * s - mean_square) * ms_coefficient_;
  // Decaying values snap to exact zero at -240 dB; 1e-24 is 1e-12 squared, so both limits mean the
  // same level.
  if (peak < 1e-12) peak = 0.0;
  if (mean_square < 1e-24) mean_square = 0.0;
  const double b = values_[blend];
  // Blend moves from peak to RMS: peak 0.5, RMS 0.3 and blend 0.5 give 0.4.
  const double level = b == 0.0 ? peak : peak + b * (std::sqrt(mean_square) - peak);
  return 20.0 * std::log10(base::fmax(level, 1e-12));
}

StereoFrame ExpanderNode::process(float left, float right) noexcept {
  const ChannelPair s = sidechain_.process({static_cast<double>(left), static_cast<double>(right)});
  const double db_left = level_db(s[0], peak_left_, mean_square_left_);
  const double db_right = level_db(s[1], peak_right_, mean_square_right_);
  gates_[0].update(db_left, settings_);
  gates_[1].update(db_right, settings_);
  gates_[2].update(base::fmax(db_left, db_right), settings_);

  // The sidechain travels with the audio so that listening to it stays aligned with the normal
  // output.
  const LookaheadDelay::Frame d = lookahead_.process(
      {left, right, static_cast<float>(s[0]), static_cast<float>(s[1])});
  // Stepped once per sample ahead of the early returns, so the fade advances on each path.
  const double a = listen_.step();
  if (a == 1.0) return {d[2], d[3]};
  const double m = values_[mix];
  if (a == 0.0 && m == 0.0) return {d[0], d[1]};
  const double l = values_[link];
  const double h = gates_[2].attenuation_db;
  float out[2];
  for (std::size_t c = 0; c < 2; ++c) {
    // Link 0 uses the channel's own gate and 1 the shared one: 6 dB and 2 dB at link 0.5 give 4
    // dB, a gain of about 0.63.
    const double attenuation = (gates_[c].attenuation_db - h) * (1.0 - l) + h;
    const double gain = std::pow(10.0, attenuation / -20.0);
    const double dry = d[c];
    const double wet = dry * ((gain - 1.0) * m + 1.0);
    out[c] = static_cast<float>(wet + (static_cast<double>(d[2 + c]) - wet) * a);
  }
  return {out[0], out[1]};
}

void ExpanderNode::reset() noexcept {
  gates_ = {};
  peak_left_ = mean_square_left_ = peak_right_ = mean_square_right_ = 0.0;
  sidechain_.reset();
  lookahead_.clear();
  if (std::isfinite(listen_.target())) listen_.snap();
}

} // namespace fx
