/*
 * Reshapes a stereo frame through its mid (half sum) and side (half difference): the side can lose
 * its bass, pass a high shelf and be widened, the mid gets a gain, and a monitor blend picks what
 * is heard. update() resolves raw values into clamped settings and derives gains, coefficients and
 * ramp targets from what changed; process_sample() then advances the ramps and filters frame by
 * frame. A new cutoff acts on filters that keep their memory, while reset() clears that memory and
 * ends the ramps.
 */
#include "fx/graph/stereo_image.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "base/num.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kButterworth4a = 1.8477590650225735;
constexpr double kButterworth4b = 0.7653668647301795;
constexpr double kFloatMax = 3.4028234663852886e38;

// An absent entry, a NaN and an infinity give the fallback, so a short list still resolves.
double value_at(std::span<const double> values, std::size_t i, double missing) noexcept {
  return i < values.size() && std::isfinite(values[i]) ? values[i] : missing;
}

// Trims: tiny magnitudes count as 0 dB exactly.
double trim_db(std::span<const double> values, std::size_t i, double lo, double hi) noexcept {
  const double v = value_at(values, i, 0.0);
  return std::fabs(v) < 1e-9 ? 0.0 : base::fclamp(v, lo, hi);
}

// Trapezoidal state-variable filter: g is the prewarped cutoff and k the damping. With g = 1 and k
// = 1, a1, a2 and a3 are 1/3 each.
void set_coefficients(filter::TptSection& s, double g, double k) noexcept {
  s.g = g;
  s.k = k;
  s.a1 = 1.0 / (1.0 + g * (g + k));
  s.a2 = g * s.a1;
  s.a3 = g * s.a2;
}

struct BandHigh {
  double band;
  double high;
};

// Advances the filter one sample. Band and low are both solved from the old states, so neither
// state may be overwritten before both are known; high is what remains of x.
BandHigh image_tick(filter::TptSection& s, double x) noexcept {
  const double band = s.a1 * s.state1 + s.a2 * (x - s.state2);
  const double low = s.state2 + s.a2 * s.state1 + s.a3 * (x - s.state2);
  s.state1 = flushed(2.0 * band - s.state1);
  s.state2 = flushed(2.0 * low - s.state2);
  return {band, x - s.k * band - low};
}

} // namespace

StereoImageSettings StereoImageSettings::resolve(float sample_rate, std::span<const double> values) noexcept {
  StereoImageSettings s;
  s.width = base::fclamp(value_at(values, 0, 1.0), 0.0, 2.0);
  const double bass = value_at(values, 1, 0.0);
  s.bass_hz = bass < 1e-6 ? 0.0 : base::fclamp(bass, 0.25, 600.0);
  s.bass_slope = base::fclamp(std::round(value_at(values, 2, 0.0)), 0.0, 1.0);
  s.mid_db = trim_db(values, 3, -24.0, 12.0);
  // The cap stays under half the sample rate, where tan() would blow up: 3600 Hz at 8000, 12000 Hz
  // at 48000.
  s.shelf_hz = base::fclamp(value_at(values, 4, 3500.0), 500.0, base::fmin(12000.0, 0.45 * double(sample_rate)));
  s.shelf_db = trim_db(values, 5, -12.0, 12.0);
  const double monitor = base::fclamp(std::round(value_at(values, 6, 0.0)), 0.0, 2.0);
  // Mode 0 gives normal left and right, 1 sends the mid to both outputs, 2 sends the side to both.
  s.monitor_normal = monitor == 0.0 ? 1.0 : 0.0;
  s.monitor_side = monitor == 2.0 ? 1.0 : 0.0;
  s.output_db = trim_db(values, 7, -24.0, 12.0);
  return s;
}

// Defaults are resolved first because update() derives values just for settings that differ from
// settings_; reset() then lands the ramps update() started, so the first frame does not fade in.
StereoImageNode::StereoImageNode(float sample_rate, std::span<const double> values) noexcept {
  const float rate = std::isfinite(sample_rate) ? sample_rate : 48000.0f;
  sample_rate_ = base::fclamp(rate, 8000.0f, 384000.0f);
  ramp_length_ = base::saturating_cast<std::uint32_t>(std::round(0.008 * double(sample_rate_)));
  constexpr double kDefaults[] = {1.0, 0.0, 0.0, 0.0, 3500.0, 0.0, 0.0, 0.0};
  settings_ = StereoImageSettings::resolve(sample_rate_, kDefaults);
  update(values);
  reset();
}

void StereoImageNode::update(std::span<const double> values) noexcept {
  const std::size_t count = values.size() < 8 ? values.size() : 8;
  if (has_last_ && count == last_count_ && std::memcmp(last_values_, values.data(), count * sizeof(double)) == 0) {
    return;
  }
  if (count > 0) std::memcpy(last_values_, values.data(), count * sizeof(double));
  last_count_ = count;
  has_last_ = true;
  const StereoImageSettings next = StereoImageSettings::resolve(sample_rate_, values);
  const double rate = sample_rate_;
  if (next.width != settings_.width) width_fast_ = base::fclamp(static_cast<float>(next.width), 0.0f, 2.0f);
  if (next.bass_hz != settings_.bass_hz) {
    double candidate = 0.0;
    // Coefficients are left alone when the cutoff goes to 0, since the filters keep running while
    // the enable ramp fades out.
    if (next.bass_hz > 0.0) {
      const double g = std::tan(std::numbers::pi * next.bass_hz / rate);
      set_coefficients(bass_[0], g, kSqrt2);
      set_coefficients(bass_[1], g, kButterworth4a);
      set_coefficients(bass_[2], g, kButterworth4b);
      candidate = 1.0;
    }
    if (candidate != bass_enable_.target) {
      bass_enable_.target = candidate;
      bass_enable_.remaining = ramp_length_;
    }
  }
  if (next.shelf_hz != settings_.shelf_hz || next.shelf_db != settings_.shelf_db) {
    // Square root of the shelf's linear gain: +6 dB gives about 1.413, which process_sample()
    // squares to about 1.995.
    shelf_gain_ = std::pow(10.0, 0.025 * next.shelf_db);
    // A flat shelf is skipped in process_sample(), so its memory would otherwise stay frozen and
    // could keep is_silent() false.
    if (next.shelf_db == 0.0) {
      shelf_.state1 = shelf_.state2 = 0.0;
    } else {
      set_coefficients(shelf_, std::tan(std::numbers::pi * next.shelf_hz / rate) * std::sqrt(shelf_gain_), kSqrt2);
    }
  }
  if (next.mid_db != settings_.mid_db) mid_gain_ = std::pow(10.0, 0.05 * next.mid_db);
  if (next.output_db != settings_.output_db) output_gain_ = std::pow(10.0, 0.05 * next.output_db);
  if (next.bass_slope != bass_slope_.target) {
    bass_slope_.target = next.bass_slope;
    bass_slope_.remaining = ramp_length_;
  }
  if (next.monitor_normal != monitor_target_[0] || next.monitor_side != monitor_target_[1]) {
    monitor_target_[0] = next.monitor_normal;
    monitor_target_[1] = next.monitor_side;
    monitor_remaining_ = ramp_length_;
  }
  settings_ = next;
}

void StereoImageNode::clear_bass() noexcept {
  for (auto& s : bass_) s.state1 = s.state2 = 0.0;
}

// Linear ramp that divides the remaining distance by the remaining steps: from 0 to 1 over 4 steps
// it gives 0.25, 0.5, 0.75, then exactly 1. A retarget midway continues from the current value.
void StereoImageNode::step_monitor() noexcept {
  if (monitor_remaining_ == 0) return;
  for (int i = 0; i < 2; ++i) {
    monitor_value_[i] = monitor_remaining_ == 1
                            ? monitor_target_[i]
                            : monitor_value_[i] + (monitor_target_[i] - monitor_value_[i]) / monitor_remaining_;
  }
  --monitor_remaining_;
}

StereoFrame StereoImageNode::process_sample(float left, float right) noexcept {
  const float l = std::isfinite(left) ? left : 0.0f;
  const float r = std::isfinite(right) ? right : 0.0f;
  const double enable_before = bass_enable_.value;
  bass_enable_.step();
  bass_slope_.step();
  step_monitor();
  const double e = bass_enable_.value;
  if (e == 0.0) {
    // Happens on the frame where the fade-out ends, so a later fade-in starts from empty filters.
    if (enable_before != 0.0) clear_bass();
    if (shelf_gain_ == 1.0 && mid_gain_ == 1.0 && output_gain_ == 1.0 && monitor_value_[1] == 0.0 &&
        monitor_value_[0] == 1.0) {
      // At unit width the mid/side round trip is the identity; returning the
      // input keeps it exact where the binary32 sums would round.
      if (width_fast_ == 1.0f) return {l, r};
      const float mid = (l + r) * 0.5f;
      const float side = (l - r) * 0.5f * width_fast_;
      const float out_l = mid + side;
      const float out_r = mid - side;
      // A binary32 sum of huge inputs can overflow; those frames fall through to the double path,
      // which clamps.
      if (std::isfinite(out_l) && std::isfinite(out_r)) return {out_l, out_r};
    }
  }
  double mid = (double(l) + double(r)) * 0.5;
  double side = (double(l) - double(r)) * 0.5;
  if (e != 0.0) {
    // Both slopes run while the cut is engaged, so bass_slope_ can crossfade between filters that
    // are already warmed up.
    const double h2 = image_tick(bass_[0], side).high;
    const double h4 = image_tick(bass_[2], image_tick(bass_[1], side).high).high;
    const double s = bass_slope_.value;
    side = e * (s * h4 + (1.0 - s) * h2) + (1.0 - e) * side;
  }
  mid = mid * mid_gain_;
  const double a = shelf_gain_;
  if (a != 1.0) {
    const BandHigh bh = image_tick(shelf_, side);
    side = side + (a * a - 1.0) * bh.high + (a - 1.0) * kSqrt2 * bh.band;
  }
  side = side * settings_.width;
  const double n = monitor_value_[0];
  const double m = monitor_value_[1];
  const double x = m * side + (1.0 - m) * mid;
  const double out_l = (n * side + x) * output_gain_;
  const double out_r = (x - n * side) * output_gain_;
  return {static_cast<float>(base::fclamp(out_l, -kFloatMax, kFloatMax)),
          static_cast<float>(base::fclamp(out_r, -kFloatMax, kFloatMax))};
}

bool StereoImageNode::is_silent() const noexcept {
  for (const auto& s : bass_) {
    if (s.state1 != 0.0 || s.state2 != 0.0) return false;
  }
  return shelf_.state1 == 0.0 && shelf_.state2 == 0.0;
}

void StereoImageNode::reset() noexcept {
  clear_bass();
  shelf_.state1 = shelf_.state2 = 0.0;
  bass_enable_.snap();
  bass_slope_.snap();
  monitor_value_[0] = monitor_target_[0];
  monitor_value_[1] = monitor_target_[1];
  monitor_remaining_ = 0;
}

} // namespace fx
