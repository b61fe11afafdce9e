/*
 * Distorts audio in two ways: a memoryless clipper with selectable curves, and an oversampled
 * stereo shaper with filters and a dry/wet mix. For the clipper, set() writes gains into its
 * channels and soft_clip() reads them per sample. For the shaper, set_parameters() turns sanitised
 * values into coefficients, then process_frame() sends each channel through run(): upsample,
 * shape, downsample, low cut, high cut, mix. Both channels share the coefficients and one index
 * into their dry delay lines, so that index may move on only after both have run.
 */
#include "fx/distortion/saturation.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/buffer.hpp"
#include "fx/parameters.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

// The blend of the soft curve u/sqrt(u^2+1) and the cubic clip at u.
float blend(float u, float curve) noexcept {
  const float s = u / std::sqrt(u * u + 1.0f);
  const float a = base::fclamp(u, -1.0f, 1.0f);
  // The slope 1 - a^2 reaches zero at a = ±1, so the cubic meets the clamped part without a
  // corner, at ±2/3. The soft curve tends to ±1 instead.
  const float c = a - a * a * a / 3.0f;
  return s + (c - s) * curve;
}

// Columns are minimum, maximum and fallback. Row order is the parameter index that
// set_parameters() uses as a bare number, so moving a row means changing those indices too.
constexpr ParameterRange kRanges[Saturation::kParameterCount] = {
    {-12.0, 36.0, 7.0},        // drive dB
    {-0.65, 0.65, 0.0},        // bias
    {0.0, 1.0, 0.25},          // curve
    {0.0, 3000.0, 15.0},       // wet low cut Hz
    {1000.0, 172800.0, 18000.0}, // wet high cut Hz
    {0.0, 1.0, 0.45},          // drive compensation
    {-30.0, 18.0, 0.0},        // output gain dB
    {0.0, 1.0, 1.0},           // dry/wet
};

} // namespace

float soft_clip(const SoftClipperChannel& channel, float x) noexcept {
  const float y = base::fclamp(x * channel.drive, -3.0f, 3.0f);
  float out;
  switch (channel.curve) {
    case ClipperCurve::cubic: {
      const float c = base::fclamp(y, -1.0f, 1.0f);
      out = c - c * c * c / 3.0f;
      break;
    }
    case ClipperCurve::tanh: out = std::tanh(y); break;
    case ClipperCurve::hard: out = base::fclamp(y, -1.0f, 1.0f); break;
    // Odd-symmetric exponential curve with slope 2 at zero, where the other curves have slope 1.
    // For y = 1 it gives 1 - e^-2, about 0.865.
    default: out = y > 0.0f ? 1.0f - std::exp(-2.0f * y) : std::exp(2.0f * y) - 1.0f; break;
  }
  return out * channel.output_gain;
}

SoftClipper::SoftClipper(ClipperCurve curve) noexcept
    : last_drive_db(std::numeric_limits<double>::quiet_NaN()), last_output_gain(std::numeric_limits<double>::quiet_NaN()) {
  for (auto& c : channels) c.curve = curve;
}

void SoftClipper::set(double drive_db, double output_gain) noexcept {
  const double db = sanitised_parameter(drive_db, 0.0, -24.0, 60.0);
  const double gain = sanitised_parameter(output_gain, 1.0, 0.0, 4.0);
  // The stored values start as NaN, whose bits match no in-range number, so the first call gets
  // past this test. Later calls with unchanged settings skip the gain conversion.
  if (bitwise_equal(db, last_drive_db) && bitwise_equal(gain, last_output_gain)) return;
  last_drive_db = db;
  last_output_gain = gain;
  for (auto& c : channels) {
    c.drive = db_to_gain(db);
    c.output_gain = static_cast<float>(gain);
  }
}

Saturation::Saturation(float sample_rate, std::span<const double> values)
    : sample_rate_(std::isfinite(sample_rate) ? base::fmax(sample_rate, 8000.0f) : 48000.0f) {
  if (values.size() != kParameterCount) base::invariant_failure("saturation descriptor shape");
  // NaN marks each parameter as not yet applied, so the call below computes all the derived
  // coefficients.
  applied_.fill(std::numeric_limits<double>::quiet_NaN());
  set_parameters(values);
}

void Saturation::set_parameters(std::span<const double> values) noexcept {
  if (values.size() != kParameterCount) base::invariant_failure_abort("saturation descriptor shape");
  std::array<double, kParameterCount> v;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    double hi = kRanges[i].max;
    // Keeps the cutoffs below Nyquist. At 48 kHz the high cut stops at 21600 Hz. The constructor's
    // 8000 Hz floor keeps this bound at 3600 Hz or more, above both rows' minimums.
    if (i == 3 || i == 4) hi = base::fmin(hi, 0.45 * static_cast<double>(sample_rate_));
    v[i] = sanitised_parameter(values[i], kRanges[i].fallback, kRanges[i].min, hi);
  }
  bool changed[kParameterCount];
  for (std::size_t i = 0; i < kParameterCount; ++i) changed[i] = !bitwise_equal(v[i], applied_[i]);
  const double rate = sample_rate_;
  if (changed[0]) drive_ = db_to_gain(v[0]);
  if (changed[1] || changed[2]) {
    bias_ = static_cast<float>(v[1]);
    curve_ = static_cast<float>(v[2]);
    // The curve's value at zero input. shape() subtracts it, so silence stays at zero whatever the
    // bias; it depends on bias and curve, hence the joint test.
    offset_ = blend(bias_, curve_);
  }
  // A cutoff of 0 Hz gives exactly 0, which run() takes as the low cut being off.
  if (changed[3]) low_cut_coef_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * v[3] / rate));
  if (changed[4]) {
    const double s = std::sin(std::numbers::pi * v[4] / rate);
    const double w = 2.0 * s * s;
    // With w = 1 - cos(2 pi f / rate), this is the one-pole coefficient that puts the -3 dB point
    // at f. The sine form of w avoids cancellation at low f. For 18000 Hz at 48 kHz, w is about
    // 1.707 and the coefficient about 0.809.
    high_cut_coef_ = static_cast<float>(std::sqrt((2.0 + w) * w) - w);
  }
  // Only positive drive is compensated. The defaults give 0 - 7 * 0.45 = -3.15 dB.
  if (changed[0] || changed[5] || changed[6]) output_gain_ = db_to_gain(v[6] - base::fmax(v[0], 0.0) * v[5]);
  dry_wet_ = static_cast<float>(v[7]);
  applied_ = v;
}

float Saturation::shape(float x) const noexcept { return blend(x * drive_ + bias_, curve_) - offset_; }

float Saturation::run(Channel& c, float x) noexcept {
  float& slot = c.dry[dry_index_];
  const float dry = slot;
  const float stored = flush_subnormal(x);
  // Keeps a running count of nonzero samples in the delay line, so is_silent() need not scan it.
  // It must be updated before the slot is overwritten, and reset() must zero it with the line.
  c.dry_nonzero = c.dry_nonzero - (slot != 0.0f ? 1 : 0) + (stored != 0.0f ? 1 : 0);
  slot = stored;

  std::array<float, 4> up = c.path.upsample(x);
  for (float& s : up) s = shape(s);
  float w = c.path.downsample(up);

  if (low_cut_coef_ != 0.0f) {
    c.low_cut = flush_subnormal(c.low_cut + (w - c.low_cut) * low_cut_coef_);
    w -= c.low_cut;
  } else {
    // Drops the old state while the low cut is off; otherwise it would stay nonzero and
    // is_silent() could not return true.
    c.low_cut = 0.0f;
  }
  c.high_cut = flush_subnormal(c.high_cut + (w - c.high_cut) * high_cut_coef_);
  w = c.high_cut;

  // Returns after the resampling path and filters have run, so their states are current when the
  // wet signal is turned up again.
  if (dry_wet_ == 0.0f) return dry;
  w *= output_gain_;
  return dry_wet_ == 1.0f ? w : dry + dry_wet_ * (w - dry);
}

std::pair<float, float> Saturation::process_frame(float left, float right) noexcept {
  const float l = run(channels_[0], left);
  const float r = run(channels_[1], right);
  dry_index_ = dry_index_ + 1 == kOversampledLatency ? 0 : dry_index_ + 1;
  return {l, r};
}

void Saturation::reset() noexcept {
  for (Channel& c : channels_) {
    c.path.reset();
    c.dry.fill(0.0f);
    c.dry_nonzero = 0;
    c.low_cut = 0.0f;
    c.high_cut = 0.0f;
  }
  dry_index_ = 0;
}

// Exact comparison with zero works for the filter states because run() flushes subnormals as they
// decay.
bool Saturation::is_silent() const noexcept {
  for (const Channel& c : channels_) {
    if (!c.path.is_silent() || c.dry_nonzero != 0) return false;
    if (c.low_cut != 0.0f || c.high_cut != 0.0f) return false;
  }
  return true;
}

} // namespace fx
