/*
 * Delays left and right by separate times, swept by a sine LFO with a phase offset between the
 * sides, and ducks the wet signal by the input level. A linear read of each line goes through the
 * low and high cuts into the feedback, partly crossed to the other side, while a cubic read feeds
 * the output. set prepares the coefficients that process uses, and the first process call after
 * construction or reset seats both glides.
 */
#include "fx/delay/stereo_delay.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/parameters.hpp"

namespace fx {
namespace {

constexpr ParameterRange kDelayRanges[StereoDelay::kValueCount] = {
    {1.0, 2000.0, 340.0}, {1.0, 2000.0, 435.0}, {0.0, 0.97, 0.38}, {0.0, 1.0, 0.35}, {0.0, 3000.0, 95.0},
    {200.0, 172800.0, 6500.0}, {0.02, 8.0, 0.4}, {0.0, 6.0, 0.22}, {0.0, 180.0, 90.0}, {0.0, 30.0, 0.0},
    {20.0, 2000.0, 250.0}, {0.0, 2.0, 1.0}, {0.0, 1.0, 0.25}, {0.0, 4.0, 0.0}, {0.0, 4.0, 0.0},
};

// These positions index the incoming values, the stored parameters and the rows of kDelayRanges
// alike, so the three must keep one order.
enum Index : std::size_t {
  kLeftMs, kRightMs, kFeedback, kCrossfeed, kLowCut, kHighCut, kLfoRate, kDepth, kStereoPhase, kDuckDb,
  kDuckRelease, kWidth, kMix, kLeftBeats, kRightBeats,
};

double sanitized(double value, const ParameterRange& r) noexcept {
  return sanitised_parameter(value, r.fallback, r.min, r.max);
}

bool changed(double a, double b) noexcept { return a != b; }

} // namespace

float one_pole_lowpass_coefficient(double hz, double sample_rate) noexcept {
  // r equals 1 − cos(2π·hz/rate), formed from the squared sine to stay accurate at low
  // frequencies. The root is the one-pole step whose response is 3 dB down at hz: 6500 Hz at 48
  // kHz gives about 0.552.
  const double s = std::sin(std::numbers::pi * hz / sample_rate);
  const double r = 2.0 * s * s;
  return static_cast<float>(std::sqrt((2.0 + r) * r) - r);
}

std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> StereoDelay::layout(double sample_rate) noexcept {
  return delay_layout::two_lines(sample_rate, {kMaximumMs, kMaximumMs});
}

StereoDelay::StereoDelay(const DelayLineLayout<2>& layout, double sample_rate, std::span<const double> values)
    : lines_(layout), rate_(sample_rate), glide_left_(sample_rate), glide_right_(sample_rate) {
  if (values.size() != kValueCount) base::invariant_failure_abort("stereo delay descriptor shape");
  duck_attack_ = static_cast<float>(1.0 - std::exp(-1000.0 / (3.0 * rate_)));
  // NaN differs from every value, so the first set finds all parameters changed and computes each
  // derived coefficient.
  for (double& p : params_) p = std::numeric_limits<double>::quiet_NaN();
  set(values);
}

void StereoDelay::set(std::span<const double> values) noexcept {
  if (values.size() != kValueCount) base::invariant_failure_abort("stereo delay descriptor shape");
  std::array<double, kValueCount> v;
  for (std::size_t i = 0; i < kValueCount; ++i) v[i] = sanitized(values[i], kDelayRanges[i]);
  if (changed(v[kLowCut], params_[kLowCut])) {
    // A low cut of 0 Hz gives exactly 0, which process tests for to bypass the filter.
    lowcut_coefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * v[kLowCut] / rate_));
  }
  if (changed(v[kHighCut], params_[kHighCut])) highcut_coefficient_ = one_pole_lowpass_coefficient(v[kHighCut], rate_);
  if (changed(v[kStereoPhase], params_[kStereoPhase])) {
    const double radians = v[kStereoPhase] * std::numbers::pi / 180.0;
    phase_sin_ = std::sin(radians);
    phase_cos_ = std::cos(radians);
  }
  // Stored so that 1 / (1 + envelope × amount) reaches the full reduction at envelope 1: 6 dB
  // gives 0.995 and a gain near 0.501.
  if (changed(v[kDuckDb], params_[kDuckDb])) duck_amount_ = static_cast<float>(std::pow(10.0, v[kDuckDb] / 20.0) - 1.0);
  if (changed(v[kDuckRelease], params_[kDuckRelease])) {
    duck_release_ = static_cast<float>(1.0 - std::exp(-1000.0 / (rate_ * v[kDuckRelease])));
  }
  params_ = v;
}

double StereoDelay::side_ms(double ms, double beats, double tempo_bpm) noexcept {
  if (beats == 0.0) return ms;
  const double from_tempo = beats * 60000.0 / tempo_bpm;
  // A tempo that is not a number keeps the millisecond time instead of
  // handing a NaN delay to the reads.
  if (std::isnan(from_tempo)) return ms;
  // One beat at 120 BPM is 500 ms. A tempo of 0 gives infinity for positive beats, which the clamp
  // brings down to 2000 ms.
  return base::fclamp(from_tempo, 1.0, 2000.0);
}

StereoFrame StereoDelay::process(float left, float right, double tempo_bpm) noexcept {
  const double theta = 2.0 * std::numbers::pi * phase_;
  phase_ += params_[kLfoRate] / rate_;
  if (phase_ >= 1.0) phase_ -= 1.0;
  const double depth = rate_ * params_[kDepth] * 0.001;
  const double sin_t = std::sin(theta);
  const double cos_t = std::cos(theta);
  const double offset_left = depth * sin_t;
  // The angle-sum identity gives sin(theta + stereo phase) without a third sine per frame; at 90
  // degrees the right side follows the cosine.
  const double offset_right = depth * (sin_t * phase_cos_ + cos_t * phase_sin_);

  const double target_left = side_ms(params_[kLeftMs], params_[kLeftBeats], tempo_bpm) * rate_ * 0.001;
  const double target_right = side_ms(params_[kRightMs], params_[kRightBeats], tempo_bpm) * rate_ * 0.001;
  // Without this the first frames would glide from a stale delay to the wanted one.
  if (!prepared_) {
    glide_left_.seat(target_left);
    glide_right_.seat(target_right);
    prepared_ = true;
  }

  const ModulatedRead read_left = read_glided_modulated(glide_left_.advance(target_left), offset_left, lines_.left);
  float fb_left = read_left.linear;
  if (lowcut_coefficient_ != 0.0f) {
    lowcut_left_ = flush_subnormal(lowcut_left_ + lowcut_coefficient_ * (fb_left - lowcut_left_));
    fb_left -= lowcut_left_;
  } else {
    // Clearing the state while bypassed lets the low cut start from zero when it is turned on
    // again.
    lowcut_left_ = 0.0f;
  }
  highcut_left_ = flush_subnormal(highcut_left_ + highcut_coefficient_ * (fb_left - highcut_left_));

  const ModulatedRead read_right =
      read_glided_modulated(glide_right_.advance(target_right), offset_right, lines_.right);
  float fb_right = read_right.linear;
  if (lowcut_coefficient_ != 0.0f) {
    lowcut_right_ = flush_subnormal(lowcut_right_ + lowcut_coefficient_ * (fb_right - lowcut_right_));
    fb_right -= lowcut_right_;
  } else {
    lowcut_right_ = 0.0f;
  }
  highcut_right_ = flush_subnormal(highcut_right_ + highcut_coefficient_ * (fb_right - highcut_right_));

  const double feedback = params_[kFeedback];
  const double cross = params_[kCrossfeed];
  const double hl = highcut_left_;
  const double hr = highcut_right_;
  // The two weights sum to 1, so crossfeed moves feedback between sides without adding to it. With
  // feedback 0.38 and crossfeed 0.35 the left line gets 0.247 of its own signal and 0.133 of the
  // right.
  lines_.left.write(static_cast<float>(left + feedback * ((1.0 - cross) * hl + cross * hr)));
  lines_.right.write(static_cast<float>(right + feedback * ((1.0 - cross) * hr + cross * hl)));

  // Capping the level at 1 keeps input above full scale from ducking deeper than the set decibels.
  const float level = base::fmin(base::fmax(std::fabs(left), std::fabs(right)), 1.0f);
  const float coefficient = level > duck_envelope_ ? duck_attack_ : duck_release_;
  duck_envelope_ = flush_subnormal(duck_envelope_ + coefficient * (level - duck_envelope_));

  const double mix = params_[kMix];
  // This exit comes after the line writes and the envelope update, so the echoes are already
  // running when the mix is raised again.
  if (mix == 0.0) return {left, right};
  const float gain = 1.0f / (duck_envelope_ * duck_amount_ + 1.0f);
  double wet_left = read_left.cubic * gain;
  double wet_right = read_right.cubic * gain;
  const double width = params_[kWidth];
  if (width != 1.0) {
    // Width scales the side part alone: 0 gives both outputs the mid, and 2 doubles the difference
    // between them.
    const double mid = (wet_left + wet_right) / 2.0;
    const double side = (wet_left - wet_right) / 2.0 * width;
    wet_left = mid + side;
    wet_right = mid - side;
  }
  return {static_cast<float>(left * (1.0 - mix) + wet_left * mix),
          static_cast<float>(right * (1.0 - mix) + wet_right * mix)};
}

void StereoDelay::reset() noexcept {
  prepared_ = false;
  lines_.clear();
  duck_envelope_ = 0.0f;
  lowcut_left_ = lowcut_right_ = highcut_left_ = highcut_right_ = 0.0f;
  phase_ = 0.0;
}

bool StereoDelay::is_silent() const noexcept {
  // The duck envelope is left out because it merely scales the wet signal and cannot produce sound
  // from empty lines.
  return lines_.is_silent() && lowcut_left_ == 0.0f && lowcut_right_ == 0.0f && highcut_left_ == 0.0f &&
         highcut_right_ == 0.0f;
}

} // namespace fx
