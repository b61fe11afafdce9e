/*
 * Implements an eight-tap stereo delay whose taps sit at multiples of one base time, free or
 * tempo-synced. A frame reads the panned taps and one feedback tap from a left and a right line,
 * then writes the input plus filtered, crossfed and limited feedback. The tap sum goes through the
 * wet stage, is ducked by the input level and mixed with the dry signal. Parameters are stored
 * sanitised, and the coefficients derived from them follow at a slower rate, when process runs a
 * refresh.
 */
#include "fx/spatial/pattern.hpp"

#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "fx/parameters.hpp"
#include "fx/node/timing_division.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

constexpr ParameterRange kHead[14] = {
    {0.0, 1.0, 0.3},    {20.0, 1500.0, 360.0}, {0.0, 7.0, 0.0},    {0.0, 0.94, 0.28},  {0.0, 7.0, 2.0},
    {0.0, 1.0, 0.25},   {0.0, 1500.0, 90.0},   {0.0, 20000.0, 6600.0}, {0.0, 1800.0, 70.0}, {0.0, 20000.0, 0.0},
    {0.0, 24.0, 3.0},   {30.0, 1800.0, 190.0}, {0.0, 2.0, 1.0},    {-18.0, 6.0, -1.5},
};
// Columns are time as a multiple of the base, gain and pan. The last four taps have zero gain, so
// by default they stay out of the sum.
constexpr double kTapDefaults[PatternDelay::kTaps][3] = {
    {0.5, 0.84, -0.6}, {0.75, 0.39, 0.65}, {1.0, 0.53, 0.0}, {1.5, 0.26, 0.8},
    {2.0, 0.0, -0.7},  {2.5, 0.0, 0.65},   {3.0, 0.0, -0.45}, {4.0, 0.0, 0.35},
};
// Only the limits are used here; the fallback comes from kTapDefaults because it differs from tap
// to tap.
constexpr ParameterRange kTapRanges[3] = {{0.125, 4.0, 0.0}, {0.0, 1.0, 0.0}, {-1.0, 1.0, 0.0}};

// The order must match kHead, and kFeedbackLow to kTrimDb must stay eight neighbours because
// refresh walks them as one block.
enum PatternIndex : std::size_t {
  kPatternMix, kBaseMs, kDivision, kPatternFeedback, kFeedbackTap, kPatternCrossfeed, kFeedbackLow, kFeedbackHigh,
  kWetLow, kWetHigh, kPatternDuckDb, kPatternDuckRelease, kPatternWidth, kTrimDb, kFirstTap,
};

double pattern_sanitized(double value, std::size_t i) noexcept {
  if (i < kFirstTap) {
    const ParameterRange& r = kHead[i];
    return sanitised_parameter(value, r.fallback, r.min, r.max);
  }
  // Three values per tap follow the head: index 18 gives tap 1, field 1, so its fallback is 0.39.
  const std::size_t tap = (i - kFirstTap) / 3;
  const std::size_t field = (i - kFirstTap) % 3;
  const ParameterRange& r = kTapRanges[field];
  return sanitised_parameter(value, kTapDefaults[tap][field], r.min, r.max);
}

using base::kNaN;

} // namespace

// Leaves magnitudes up to 1 untouched, then bends towards 2 with no jump in value or slope: 4
// becomes 1.75. NaN passes through.
double pattern_soft_limit(double x) noexcept {
  const double a = std::fabs(x);
  if (!(a > 1.0)) return x;
  return std::copysign(2.0 - 1.0 / a, x);
}

std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> PatternDelay::layout(double sample_rate) noexcept {
  return delay_layout::two_lines(sample_rate, {kMaximumMs, kMaximumMs});
}

PatternDelay::PatternDelay(const DelayLineLayout<2>& layout, double sample_rate, std::span<const double> values)
    : lines_(layout),
      feedback_tap_(sample_rate),
      rate_(sample_rate),
      feedback_filter_(sample_rate),
      wet_(sample_rate) {
  if (values.size() != kValueCount) base::invariant_failure_abort("pattern delay descriptor shape");
  for (DelayGlide& g : tap_glides_) g = DelayGlide(sample_rate);
  cache_.fill(kNaN);
  // At 48 kHz this gives a refresh every 24 samples; below 4 kHz it happens on every sample.
  const double per_refresh = std::floor(sample_rate / 2000.0);
  refresh_interval_ = per_refresh >= 1.0 ? base::saturating_cast<std::size_t>(per_refresh) : 1;
  duck_attack_ = static_cast<float>(1.0 - std::exp(-1000.0 / (4.0 * rate_)));
  store(values);
}

void PatternDelay::store(std::span<const double> values) noexcept {
  if (values.size() != kValueCount) base::invariant_failure_abort("pattern delay descriptor shape");
  for (std::size_t i = 0; i < kValueCount; ++i) params_[i] = pattern_sanitized(values[i], i);
}

double PatternDelay::base_ms(double free_ms, double division, double tempo_bpm) noexcept {
  const double d = std::round(division);
  double ms = free_ms;
  if (d != 0.0 && !std::isnan(d)) {
    // A zero, negative or non-finite tempo counts as 120 BPM, where a one-beat division lasts 500
    // ms.
    const double tempo = tempo_bpm > 0.0 && std::isfinite(tempo_bpm) ? tempo_bpm : 120.0;
    const auto index = base::saturating_cast<std::size_t>(base::fmin(d, 7.0));
    ms = kTimingDivisions[index].beats * 60000.0 / tempo;
  }
  if (std::isnan(ms)) ms = 360.0;
  return base::fclamp(ms, 20.0, 1500.0);
}

void PatternDelay::refresh() noexcept {
  // From here p[0] and p[1] are the feedback cutoffs, p[2] and p[3] the wet cutoffs, p[4] and p[5]
  // the duck depth and release, p[6] the width and p[7] the trim.
  const double* p = &params_[kFeedbackLow];
  bool any = false;
  for (std::size_t i = 0; i < 8; ++i) any = any || differs(p[i], cache_[i]);
  if (!any) return;
  if (differs(p[0], cache_[0]) || differs(p[1], cache_[1])) {
    feedback_filter_.set_cutoffs(p[0], p[1], prepared_);
  }
  if (differs(p[2], cache_[2]) || differs(p[3], cache_[3]) || differs(p[6], cache_[6])) {
    wet_.set(p[2], p[3], p[6]);
  }
  // Stored as linear gain minus 1, so a full envelope divides the wet signal by exactly the chosen
  // depth: 6 dB gives 0.995 and a gain of about 0.5.
  if (differs(p[4], cache_[4])) duck_amount_ = static_cast<float>(std::pow(10.0, p[4] / 20.0) - 1.0);
  if (differs(p[5], cache_[5])) duck_release_ = static_cast<float>(1.0 - std::exp(-1000.0 / (p[5] * rate_)));
  if (differs(p[7], cache_[7])) trim_ = static_cast<float>(std::pow(10.0, p[7] / 20.0));
  for (std::size_t i = 0; i < 8; ++i) cache_[i] = p[i];
}

StereoFrame PatternDelay::process(float left, float right, double tempo_bpm) noexcept {
  if (countdown_ > 0) {
    --countdown_;
  } else {
    countdown_ = refresh_interval_ - 1;
    refresh();
  }

  const double base = rate_ * 0.001 * base_ms(params_[kBaseMs], params_[kDivision], tempo_bpm);
  const auto feedback_tap = base::saturating_cast<std::size_t>(params_[kFeedbackTap]);
  // On the first frame after a reset the glides start at their targets, so the taps do not sweep
  // in from an old position.
  if (!prepared_) {
    for (std::size_t i = 0; i < kTaps; ++i) tap_glides_[i].seat(params_[kFirstTap + 3 * i] * base);
    feedback_tap_.seat(feedback_tap);
  }
  TapPoints points;
  for (std::size_t i = 0; i < kTaps; ++i) points[i] = tap_glides_[i].advance(params_[kFirstTap + 3 * i] * base);
  const GlidePoint<std::size_t> fed = feedback_tap_.advance(feedback_tap);
  prepared_ = true;

  float sum_left = 0.0f;
  float sum_right = 0.0f;
  for (std::size_t i = 0; i < kTaps; ++i) {
    const auto g = static_cast<float>(params_[kFirstTap + 3 * i + 1]);
    // Skipping saves two interpolated reads. The tap can still feed back, since its point was
    // already advanced above.
    if (g == 0.0f) continue;
    const auto pan = static_cast<float>(params_[kFirstTap + 3 * i + 2]);
    const float h = read_glided(points[i], lines_.left).value;
    const float v = read_glided(points[i], lines_.right).value;
    const float a = std::fabs(pan);
    // Panning folds both channels into the near side and fades the far one. Pan -0.6 gives the
    // left 0.4 h + 0.424 (h + v) and the right 0.4 v, each times the gain.
    const float mono = (h + v) * 0.70710677f * a;
    if (pan < 0.0f) {
      sum_left += g * ((1.0f - a) * h + mono);
      sum_right += g * (1.0f - a) * v;
    } else {
      sum_left += g * (1.0f - a) * h;
      sum_right += g * ((1.0f - a) * v + mono);
    }
  }

  // Feedback is read before this frame's write, which depends on it.
  const double fl = read_glided_tap(fed, points, lines_.left).value;
  const double fr = read_glided_tap(fed, points, lines_.right).value;
  const ChannelPair filtered = feedback_filter_.process({fl, fr});
  const double c = params_[kPatternCrossfeed];
  // A crossfeed of 0 keeps the channels apart, 0.5 makes them equal and 1 swaps them. The limiter
  // stays within 2 and feedback within 0.94, so the returned part cannot grow without bound.
  const double xl = pattern_soft_limit((1.0 - c) * filtered[0] + c * filtered[1]);
  const double xr = pattern_soft_limit(c * filtered[0] + (1.0 - c) * filtered[1]);
  const double feedback = params_[kPatternFeedback];
  lines_.left.write(static_cast<float>(xl * feedback + left));
  lines_.right.write(static_cast<float>(xr * feedback + right));

  const float level = base::fmin(base::fmax(std::fabs(left), std::fabs(right)), 1.0f);
  const float coefficient = level > duck_envelope_ ? duck_attack_ : duck_release_;
  duck_envelope_ = flush_subnormal(duck_envelope_ + coefficient * (level - duck_envelope_));

  const auto [wl, wr] = wet_.process(sum_left, sum_right);
  const double mix = params_[kPatternMix];
  // The exit comes after all state updates, so the echoes are already running when the mix is
  // raised again.
  if (mix == 0.0) return {left, right};
  const double gain = trim_ / (duck_amount_ * duck_envelope_ + 1.0f);
  return {static_cast<float>(left * (1.0 - mix) + wl * gain * mix),
          static_cast<float>(right * (1.0 - mix) + wr * gain * mix)};
}

// Parameters survive. The NaN cache and zero countdown force a full refresh on the next frame, and
// the cleared prepared_ seats the glides again.
void PatternDelay::reset() noexcept {
  lines_.clear();
  feedback_filter_.reset();
  wet_.reset();
  prepared_ = false;
  duck_envelope_ = 0.0f;
  countdown_ = 0;
  cache_.fill(kNaN);
}

bool PatternDelay::is_silent() const noexcept {
  return lines_.is_silent() && feedback_filter_.states_are_zero() && wet_.is_silent();
}

} // namespace fx
