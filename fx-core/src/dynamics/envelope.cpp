/*
 * Sweeps a stereo filter's cutoff with the level of its own input. Each frame is filtered into a
 * sidechain, followed per channel by a peak/RMS envelope, mapped to a cutoff, and passed through a
 * state-variable filter that morphs between low, band and high pass. A second filter can hold back
 * changes to the low end before dry, wet and sidechain are mixed. Both envelopes must be known
 * before either cutoff, since linking uses the louder one. update() recomputes the coefficients
 * whose inputs changed and leaves the filter states running.
 */
#include "fx/dynamics/envelope.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"

namespace fx {
namespace {

constexpr double kProtectionQ = 0.7071067811865476;

void check_channel(std::size_t channel) noexcept {
  if (channel > 1) base::invariant_failure_abort("envelope filter channel index out of range");
}

// Rounds to single precision before widening. The constructor and update() both come through here,
// so equal times give equal coefficients.
double envelope_fraction(double ms, double rate) noexcept {
  return static_cast<double>(static_cast<float>(time_constant_coefficient(ms, rate)));
}

struct Tick {
  double band;
  double low;
};

// Advances a trapezoidal state-variable filter by one sample. Both outputs must be computed from
// the old states before either is overwritten. The high-pass part is left to the caller, as x - k
// * band - low.
Tick envelope_tick(filter::TptSection& s, double x) noexcept {
  const double bp = s.a1 * s.state1 + s.a2 * (x - s.state2);
  const double lp = s.state2 + s.a2 * s.state1 + s.a3 * (x - s.state2);
  s.state1 = flush_subnormal(2.0 * bp - s.state1);
  s.state2 = flush_subnormal(2.0 * lp - s.state2);
  return {bp, lp};
}

bool at_rest(const filter::TptSection& s) noexcept { return s.state1 == 0.0 && s.state2 == 0.0; }

} // namespace

namespace envelope_filter {

TimeCoefficients time_coefficients(double attack_ms, double release_ms, double rms_ms, double rate) noexcept {
  return {envelope_fraction(attack_ms, rate), envelope_fraction(release_ms, rate), envelope_fraction(rms_ms, rate)};
}

} // namespace envelope_filter

double envelope_cutoff(double e, double linked, double link, double sensitivity, double contour, double direction,
                       double low_hz, double high_hz) noexcept {
  const double level = e + (linked - e) * link;
  // Maps any level from zero upwards into 0 to 1 without reaching 1. A level equal to the
  // sensitivity gives 0.5.
  double u = level / (sensitivity + level);
  // Contour bends the curve towards an S shape that leaves 0, 0.5 and 1 fixed. At full contour, u
  // = 0.25 becomes 0.15625.
  u = u + ((3.0 - 2.0 * u) * u * u - u) * contour;
  // Direction 0 sweeps upwards with level, 1 downwards, and 0.5 holds the midpoint. The
  // interpolation is geometric: halfway between 200 and 3200 Hz is 800 Hz.
  return low_hz * std::pow(high_hz / low_hz, u + (1.0 - 2.0 * u) * direction);
}

EnvelopeFilterNode::EnvelopeFilterNode(float sample_rate, std::span<const double> values) noexcept
    : protection_{filter::tpt_f64_rate(sample_rate), filter::tpt_f64_rate(sample_rate)},
      main_{filter::tpt_f64_rate(sample_rate), filter::tpt_f64_rate(sample_rate)},
      sidechain_(sample_rate),
      rate_(sample_rate) {
  if (values.size() != kParameterCount) base::invariant_failure_abort("envelope filter descriptor shape");
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = values[i];
  const double rate = rate_;
  sidechain_.set_cutoffs(values_[low_cut], values_[high_cut], false);
  for (auto& s : protection_) filter::tpt_f64(s, values_[protection], kProtectionQ);
  decay_ = static_cast<double>(static_cast<float>(std::exp(-1000.0 / (8.0 * rate))));
  times_ = envelope_filter::time_coefficients(values_[attack], values_[release], values_[detector], rate);
  wet_gain_ = std::pow(10.0, 0.05 * values_[trim]);
  threshold_ = std::pow(10.0, 0.05 * values_[sensitivity]);
  // Reads values_ and rate_, so both must be set by now.
  set_range();
  direction_ = OnePoleSmoother::make(values_[direction], 5.0, rate);
  listen_ = OnePoleSmoother::make(values_[listen], 4.0, rate);
}

void EnvelopeFilterNode::set_range() noexcept {
  const double top = 0.45 * static_cast<double>(rate_);
  const double base = values_[base_cutoff];
  minimum_cutoff_ = std::isnan(base) ? 20.0 : base::fmin(base::fmax(base, 20.0), top);
  // The span counts octaves above the base: 200 Hz and a span of 4 give 3200 Hz. The ceiling is
  // 0.45 of the sample rate.
  const double wide = std::pow(2.0, values_[span]) * minimum_cutoff_;
  maximum_cutoff_ = std::isnan(wide) ? top : base::fmin(top, wide);
}

void EnvelopeFilterNode::update(const std::array<double, kParameterCount>& v) noexcept {
  bool changed[kParameterCount];
  bool any = false;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    // Written as a negated equality so that NaN counts as changed.
    changed[i] = !(v[i] == values_[i]);
    any = any || changed[i];
  }
  if (!any) return;
  const double rate = rate_;
  if (changed[attack]) times_.attack = envelope_fraction(v[attack], rate);
  if (changed[release]) times_.release = envelope_fraction(v[release], rate);
  if (changed[detector]) times_.mean_square = envelope_fraction(v[detector], rate);
  if (changed[low_cut] || changed[high_cut]) sidechain_.set_cutoffs(v[low_cut], v[high_cut], true);
  if (changed[protection]) {
    for (auto& s : protection_) filter::tpt_f64(s, v[protection], kProtectionQ);
  }
  if (changed[sensitivity]) threshold_ = std::pow(10.0, 0.05 * v[sensitivity]);
  if (changed[trim]) wet_gain_ = std::pow(10.0, 0.05 * v[trim]);
  const bool range_changed = changed[base_cutoff] || changed[span];
  // Must come after the comparisons above and before set_range(), which reads the base cutoff and
  // span from values_.
  values_ = v;
  if (range_changed) set_range();
  if (std::isfinite(v[direction])) direction_.set_target(v[direction]);
  if (std::isfinite(v[listen])) listen_.set_target(v[listen]);
}

double EnvelopeFilterNode::envelope_follow(std::size_t c, double a) noexcept {
  check_channel(c);
  Follower& f = followers_[c];
  const double magnitude = std::fabs(a);
  f.peak = std::isnan(magnitude) ? decay_ * f.peak : base::fmax(magnitude, decay_ * f.peak);
  f.mean_square += (a * a - f.mean_square) * times_.mean_square;
  // Blend 0 uses the peak, which jumps up at once and decays over 8 ms; blend 1 uses the RMS
  // level.
  const double level = f.peak + (std::sqrt(base::fmax(f.mean_square, 0.0)) - f.peak) * values_[blend];
  const double g = f.envelope < level ? times_.attack : times_.release;
  f.envelope += (level - f.envelope) * g;
  // The floors bring decaying followers to exact zero. The mean square's floor is the square of
  // the other two.
  if (f.envelope < 1e-15) f.envelope = 0.0;
  if (f.peak < 1e-15) f.peak = 0.0;
  if (f.mean_square < 1e-30) f.mean_square = 0.0;
  return f.envelope;
}

float EnvelopeFilterNode::envelope_filter_stage(std::size_t c, double x, double sidechain, double cutoff,
                                                double p, double l) noexcept {
  check_channel(c);
  filter::TptSection& s = main_[c];
  // Retunes at each sample because the cutoff follows the envelope; the integrator states carry
  // over.
  filter::tpt_f64(s, cutoff, values_[q]);
  const Tick t = envelope_tick(s, x);
  const double band = s.k * t.band;
  // Low, band and high add up to x by construction.
  const double high = x - band - t.low;
  const double r = values_[morph];
  const double pick = r < 0.0 ? t.low : high;
  // Morph -1 is low pass, 0 is band pass and 1 is high pass; -0.5 is an equal mix of low and band.
  const double wet = band + std::fabs(r) * (pick - band);
  const double difference = wet * wet_gain_ - x;
  filter::TptSection& guard = protection_[c];
  // Runs even when the mix is zero, so the guard's states are current when the effect returns.
  const Tick u = envelope_tick(guard, difference);
  const double m = values_[mix];
  double y = x;
  if (m != 0.0 || l != 0.0) {
    y = x + m * (difference - p * (guard.k * u.band + u.low));
    // The bracket is the low-passed plus band part of the difference. With p = 1, removing it
    // leaves just the high-passed difference, so the low end stays close to the dry signal.
    y = y + l * (sidechain - y);
  }
  return static_cast<float>(y);
}

StereoFrame EnvelopeFilterNode::process_sample(float left, float right) noexcept {
  const ChannelPair x{static_cast<double>(left), static_cast<double>(right)};
  const ChannelPair s = sidechain_.process(x);
  const double e_left = envelope_follow(0, s[0]);
  const double e_right = envelope_follow(1, s[1]);
  const double linked = base::fmax(e_left, e_right);
  // The smoothers step once per frame, outside the per-channel calls, so both channels see the
  // same value.
  const double d = direction_.step();
  const double cut_left = envelope_cutoff(e_left, linked, values_[link], threshold_, values_[contour], d,
                                          minimum_cutoff_, maximum_cutoff_);
  const double cut_right = envelope_cutoff(e_right, linked, values_[link], threshold_, values_[contour], d,
                                           minimum_cutoff_, maximum_cutoff_);
  cutoffs_ = {static_cast<float>(cut_left), static_cast<float>(cut_right)};
  const double p = protection_amount();
  const double l = listen_.step();
  return {envelope_filter_stage(0, x[0], s[0], cut_left, p, l), envelope_filter_stage(1, x[1], s[1], cut_right, p, l)};
}

// Fades the protection in over its first 20 Hz: a setting of 10 gives 0.5.
double EnvelopeFilterNode::protection_amount() const noexcept { return base::fmin(values_[protection] / 20.0, 1.0); }

void EnvelopeFilterNode::reset() noexcept {
  for (auto& s : protection_) s.state1 = s.state2 = 0.0;
  for (auto& s : main_) s.state1 = s.state2 = 0.0;
  followers_ = {};
  sidechain_.reset();
  if (std::isfinite(direction_.target())) direction_.snap();
  if (std::isfinite(listen_.target())) listen_.snap();
  cutoffs_ = {};
}

// Tells whether any state could still be heard. The caller's targets matter as well as the current
// values, because a path that is muted now may be about to open. The followers are not consulted,
// since they steer the cutoff but add no signal.
bool EnvelopeFilterNode::is_silent(double mix_target, double listen_target, double protection_target) const noexcept {
  const bool wet_off = mix_target == 0.0 && values_[mix] == 0.0;
  const bool all_listen = listen_target == 1.0 && listen_.value() == 1.0 && listen_.target() == 1.0;
  // The main filters cannot be heard when the mix is off or the output is entirely sidechain.
  if (!wet_off && !all_listen) {
    if (!at_rest(main_[0]) || !at_rest(main_[1])) return false;
    const bool protection_off = protection_target == 0.0 && values_[protection] == 0.0;
    if (!protection_off && (!at_rest(protection_[0]) || !at_rest(protection_[1]))) return false;
  }
  const bool listen_off = listen_target == 0.0 && listen_.value() == 0.0 && listen_.target() == 0.0;
  return listen_off || sidechain_.states_are_zero();
}

} // namespace fx
