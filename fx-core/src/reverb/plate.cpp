#include "fx/reverb/plate.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "fx/history/line_layout.hpp"
#include "fx/smoother.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

using base::kTwoPiF;
constexpr std::array<float, 4> kLfoPhases = {0.0f, std::numbers::pi_v<float> / 3.0f,
                                             2.0f * std::numbers::pi_v<float> / 3.0f, std::numbers::pi_v<float>};
constexpr std::array<float, 4> kLfoRadiansAt48k = {0.00053f, 0.00089f, 0.00101f, 0.00121f};
constexpr std::array<float, 4> kPlateDiffuserCoefficients = {0.75f, 0.75f, 0.625f, 0.625f};
constexpr std::uint64_t kByteLimit = std::uint64_t{1} << 61;

float one_pole_coefficient(double hz, double rate) noexcept {
  return static_cast<float>(exponential_cutoff_coefficient(hz, rate));
}

} // namespace

// Why a cached offset is exact. Let D = depth, p a finite phase, s = sinf(p)
// and w = fl(fl(fl(s + 1) · 0.5) · D), the binary32 value `exact` rounds.
// Assumed of the libm: |s − sin p| ≤ 2^-22 (glibc's sinf stays below one
// ulp, at most 2^-24 for results of magnitude ≤ 1; four times that is
// taken). The addition s + 1 (result below 4) errs by at most 2^-22, the
// halving is exact, and the product by D by at most 2^-24 · |w| ≤ 2^-23 · D.
// So |w − W(p)| ≤ D/2 · (2^-22 + 2^-22) + 2^-23 · D < E = D · 2^-21, where
// W(p) = D · (sin p + 1) / 2 is the real value. As sin is 1-Lipschitz,
// |W(p) − W(q)| ≤ D/2 · |p − q|.
// After the exact evaluation at q gives w(q) and offset k, let d be the
// distance of w(q) to the nearest value where the chosen offset can change:
// k − 0.5 below (at and above it round() gives k, or the limit to D does),
// and k + 0.5 above unless k = D (every w rounding above D is limited to D).
// For a phase p with |p − q| < r = 2 · (d − 2E) / D,
//   |w(p) − w(q)| ≤ E + D/2 · |p − q| + E < d,
// so w(p) lies strictly inside the same rounding interval and the offset
// is k again. The test takes |p − q| in binary64, exact for two binary32
// values of like magnitude and within a relative 2^-53 otherwise; r itself
// is rounded in binary64 (a few 2^-53 relative), and the factor 1 − 2^-40
// below covers both. Depth 0 always gives 0 for a finite phase. The
// certainty depends on the phase alone, so jumps of the phase (wrapping,
// reset) need no bookkeeping: they leave the interval and re-evaluate.
std::size_t LfoTap::refresh(float phase) noexcept {
  const float wf = unrounded(phase, depth_);
  const std::size_t k = rounded(wf, depth_);
  offset_ = k;
  anchor_ = static_cast<double>(phase);
  radius_ = -1.0;
  if (!std::isfinite(phase)) return k;
  if (depth_ == 0) {
    radius_ = std::numeric_limits<double>::infinity();
    return k;
  }
  const double d_depth = static_cast<double>(depth_);
  const double w = static_cast<double>(wf);
  const double centre = static_cast<double>(k);
  double distance = w - (centre - 0.5);
  if (k < depth_) distance = std::fmin(distance, (centre + 0.5) - w);
  const double e2 = d_depth * 0x1p-20;
  const double r = (distance - e2) * 2.0 / d_depth * (1.0 - 0x1p-40);
  if (r > 0.0) radius_ = r;
  return k;
}

std::expected<PlateReverbLayout, dsp::StorageLayoutError> PlateReverbLayout::for_rate(float sample_rate) noexcept {
  using delay_lengths::Lengths4;
  PlateReverbLayout layout;
  const float rate = sanitised_rate(sample_rate);
  const double r = rate;
  layout.sample_rate = rate;

  const std::uint64_t whole_rate = static_cast<std::uint64_t>(rate);
  layout.predelay = delay_lengths::scale_from_48k(r, Lengths4{3072, 0, 0, 0})[0] + whole_rate * 200 / 1000;
  layout.diffusers = delay_lengths::scale_from_48k_padded(r, Lengths4{142, 107, 379, 277});
  layout.tank_allpass_delays = delay_lengths::scale_from_48k(r, Lengths4{142, 107, 379, 277});
  layout.modulation_depth = delay_lengths::scale_from_48k(r, Lengths4{4, 0, 0, 0})[0];
  const auto rings = delay_lengths::ring_layouts(layout.tank_allpass_delays, layout.modulation_depth);
  for (std::size_t i = 0; i < 4; ++i) {
    if (rings[i].overflow) return std::unexpected(dsp::StorageLayoutError::CapacityOverflow);
    layout.tank_allpasses[i] = rings[i].capacity;
  }
  layout.tank_lines = delay_lengths::scale_from_48k(r, Lengths4{672, 4453, 1800, 3720});
  layout.output_allpasses = delay_lengths::scale_from_48k(r, Lengths4{677, 913, 677, 913});
  for (std::size_t i = 0; i < 4; ++i) layout.lfo_increments[i] = kLfoRadiansAt48k[i] * (48000.0f / rate);

  dsp::StorageSize parts[17];
  std::size_t n = 0;
  auto add = [&](std::uint64_t length) {
    parts[n++] = {length * 4, length == 0 ? 0u : 1u};
    return length < kByteLimit / 4;
  };
  bool fits = add(layout.predelay);
  for (std::size_t i = 0; i < 4; ++i) {
    fits = add(layout.diffusers[i]) && fits;
    fits = add(layout.tank_allpasses[i]) && fits;
    fits = add(layout.tank_lines[i]) && fits;
    fits = add(layout.output_allpasses[i]) && fits;
  }
  if (!fits) return std::unexpected(dsp::StorageLayoutError::CapacityOverflow);
  dsp::StorageSize total;
  for (const dsp::StorageSize& part : parts) {
    auto next = total.checked_add(part);
    if (!next) return std::unexpected(next.error());
    total = *next;
  }
  layout.total = total;
  return layout;
}

dsp::StorageSize plate_reverb_storage(float sample_rate) noexcept {
  const auto layout = PlateReverbLayout::for_rate(sample_rate);
  if (!layout) base::invariant_failure_abort("reverb histories must have addressable storage layout");
  return layout->total;
}

PlateReverb::PlateReverb(const PlateReverbLayout& layout)
    : predelay_(static_cast<std::size_t>(layout.predelay)),
      depth_(static_cast<std::size_t>(layout.modulation_depth)),
      wet_(layout.sample_rate),
      sample_rate_(layout.sample_rate) {
  for (std::size_t i = 0; i < 4; ++i) {
    tank_allpasses_[i].line = History(static_cast<std::size_t>(layout.tank_allpasses[i]));
    tank_allpasses_[i].delay = static_cast<std::size_t>(layout.tank_allpass_delays[i]);
    diffusers_[i].line = History(static_cast<std::size_t>(layout.diffusers[i]));
    diffusers_[i].coefficient = kPlateDiffuserCoefficients[i];
    tank_lines_[i] = History(static_cast<std::size_t>(layout.tank_lines[i]));
    output_allpasses_[i].line = History(static_cast<std::size_t>(layout.output_allpasses[i]));
    output_allpasses_[i].coefficient = 0.5f;
    lfo_increment_[i] = layout.lfo_increments[i];
    taps_[i] = LfoTap(depth_);
  }
  update_predelay_tap();
  clear_lfo_phases();
  const double rate = sample_rate_;
  damping_coefficient_ = one_pole_coefficient(7200.0, rate);
  highpass_coefficient_ = one_pole_coefficient(25.0, rate);
  const double smoothing_samples = base::fmax(rate, 1.0) * 0.018;
  diffusion_smoothing_ =
      smoothing_samples <= 0x1p-23 ? 1.0f : static_cast<float>(-std::expm1(-1.0 / smoothing_samples));
}

void PlateReverb::clear_lfo_phases() noexcept { lfo_phase_ = kLfoPhases; }

void PlateReverb::set_main(float feedback_decay, float damping, float dry_wet, float predelay_ms) noexcept {
  if (std::isfinite(feedback_decay)) decay_ = base::fclamp(feedback_decay, 0.0f, 0.999f);
  set_damping(damping);
  if (std::isfinite(dry_wet)) dry_wet_ = base::fclamp(dry_wet, 0.0f, 1.0f);
  if (std::isfinite(predelay_ms)) predelay_ms_ = base::fclamp(predelay_ms, 0.0f, 200.0f);
  update_predelay_tap();
}

void PlateReverb::update_predelay_tap() noexcept {
  const float wanted = std::floor(predelay_ms_ * sample_rate_ / 1000.0f);
  const std::size_t longest = predelay_.length() - 1;
  const std::size_t k = wanted >= static_cast<float>(longest) ? longest : static_cast<std::size_t>(wanted);
  predelay_tap_ = k + 1;
}

void PlateReverb::set_damping(float amount) noexcept {
  if (std::isfinite(amount)) damping_ = base::fclamp(amount, 0.0f, 0.999f);
  const float cutoff = (1.0f - damping_) * 9500.0f + 1500.0f;
  damping_coefficient_ = one_pole_coefficient(cutoff, sample_rate_);
}

void PlateReverb::set_diffusion(float input, float tank) noexcept {
  if (std::isfinite(input)) input_target_ = base::fclamp(input, 0.0f, 1.0f);
  if (std::isfinite(tank)) tank_target_ = base::fclamp(tank, 0.0f, 1.0f);
  if (!processed_) {
    input_diffusion_ = input_target_;
    tank_diffusion_ = tank_target_;
  }
}

void PlateReverb::set_wet(double low_cut_hz, double high_cut_hz, double width) noexcept {
  wet_.set(low_cut_hz, high_cut_hz, width);
}

[[gnu::always_inline]] inline float PlateReverb::run_allpass(Allpass& stage, float x) noexcept {
  const float z = stage.line.sample(0);
  const float y = z - stage.coefficient * x;
  stage.line.write(x + stage.coefficient * y);
  return y;
}

std::pair<float, float> PlateReverb::process_frame(float left, float right) noexcept {
  processed_ = true;
  predelay_.write((left + right) * 0.5f);
  float w = predelay_.sample(static_cast<std::ptrdiff_t>(predelay_tap_));

  input_diffusion_ += (input_target_ - input_diffusion_) * diffusion_smoothing_;
  const float g1 = 0.75f * input_diffusion_;
  const float g2 = 0.625f * input_diffusion_;
  diffusers_[0].coefficient = g1;
  diffusers_[1].coefficient = g1;
  diffusers_[2].coefficient = g2;
  diffusers_[3].coefficient = g2;
  for (Allpass& d : diffusers_) w = run_allpass(d, w);

  tank_diffusion_ += (tank_target_ - tank_diffusion_) * diffusion_smoothing_;
  const float a = 0.618f * tank_diffusion_;
  std::array<float, 4> y{};
  for (std::size_t k_line = 0; k_line < 4; ++k_line) {
    TankAllpass& ap = tank_allpasses_[k_line];
    ap.coefficient = a;
    const float v = tank_lines_[k_line].sample(0);
    lowpass_[k_line] = flush_subnormal(lowpass_[k_line] + (v - lowpass_[k_line]) * damping_coefficient_);
    highpass_[k_line] = flush_subnormal(highpass_[k_line] + (lowpass_[k_line] - highpass_[k_line]) * highpass_coefficient_);
    const float x = lowpass_[k_line] - highpass_[k_line];
    const std::size_t offset = taps_[k_line].choose(lfo_phase_[k_line]);
    lfo_phase_[k_line] += lfo_increment_[k_line];
    if (lfo_phase_[k_line] > kTwoPiF) lfo_phase_[k_line] -= kTwoPiF;
    const float z = ap.line.sample(static_cast<std::ptrdiff_t>(ap.delay + offset));
    y[k_line] = z - a * x;
    ap.line.write(x + a * y[k_line]);
  }

  const float half_sum = 0.5f * (y[0] + y[1] + y[2] + y[3]);
  for (std::size_t k_line = 0; k_line < 4; ++k_line) {
    const float out = decay_ * (half_sum - y[k_line]);
    tank_lines_[k_line].write(k_line % 2 == 0 ? out + w : out);
  }

  float wet_left = (y[0] + y[1]) * 0.7f;
  float wet_right = (y[2] + y[3]) * 0.7f;
  wet_left = run_allpass(output_allpasses_[1], run_allpass(output_allpasses_[0], wet_left));
  wet_right = run_allpass(output_allpasses_[3], run_allpass(output_allpasses_[2], wet_right));
  const auto wet = wet_.process(wet_left, wet_right);
  return {wet.first * dry_wet_ + left * (1.0f - dry_wet_), wet.second * dry_wet_ + right * (1.0f - dry_wet_)};
}

void PlateReverb::reset() noexcept {
  predelay_.clear();
  for (std::size_t i = 0; i < 4; ++i) {
    tank_allpasses_[i].line.clear();
    diffusers_[i].line.clear();
    tank_lines_[i].clear();
    output_allpasses_[i].line.clear();
  }
  lowpass_.fill(0.0f);
  highpass_.fill(0.0f);
  wet_.reset();
  clear_lfo_phases();
  if (std::isfinite(input_target_)) input_diffusion_ = input_target_;
  if (std::isfinite(tank_target_)) tank_diffusion_ = tank_target_;
  processed_ = false;
}

bool PlateReverb::is_silent() const noexcept {
  if (!predelay_.is_silent() || !wet_.is_silent()) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!tank_allpasses_[i].line.is_silent() || !diffusers_[i].line.is_silent() || !tank_lines_[i].is_silent() ||
        !output_allpasses_[i].line.is_silent()) {
      return false;
    }
    if (!(lowpass_[i] == 0.0f && highpass_[i] == 0.0f)) return false;
  }
  return true;
}

} // namespace fx
