/*
 * Runs two modulation effects one sample at a time. The chorus writes its input into a circular
 * delay line and averages several interpolated reads whose delays swing with an oscillator. The
 * phaser sends its input through a cascade of second-order allpass sections tuned by its own
 * oscillator. Both clamp their settings before storing them, but only the chorus glides depth and
 * mix towards new values; phaser settings act from the next sample.
 */
#include "fx/modulation/engine.hpp"

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

using base::kTwoPiF;
constexpr double kTwoPi64 = 2.0 * std::numbers::pi;

float sanitised(float value, float fallback, float lo, float hi) noexcept {
  return std::isfinite(value) ? base::fclamp(value, lo, hi) : fallback;
}

// The per-sample step of a glide with time constant `seconds`.
float glide_coefficient(float rate, float seconds) noexcept {
  // The guard below turns a tiny or NaN product into 1, which makes the glide jump straight to its
  // target. At 48000 Hz and 0.025 s, c is 1200 and each sample closes about 0.00083 of the
  // remaining gap.
  const float c = base::fmax(rate, 1.0f) * seconds;
  if (!(c > 1.1920929e-7f)) return 1.0f;
  return 1.0f - std::exp(-1.0f / c);
}

} // namespace

ChorusSettings ChorusSettings::sanitised() const noexcept {
  ChorusSettings s;
  s.voices = voices == 0 ? 1 : (voices > 4 ? 4 : voices);
  s.rate_hz = fx::sanitised(rate_hz, 0.8f, 0.01f, 16.0f);
  s.depth = fx::sanitised(depth, 0.5f, 0.0f, 1.0f);
  s.spread = fx::sanitised(spread, 0.7f, 0.0f, 1.0f);
  s.mix = fx::sanitised(mix, 0.35f, 0.0f, 1.0f);
  s.base_delay_ms = fx::sanitised(base_delay_ms, 14.0f, 1.0f, 30.0f);
  s.excursion_ms = fx::sanitised(excursion_ms, 6.0f, 0.0f, 12.0f);
  return s;
}

std::size_t chorus_line_frames(float sample_rate) noexcept {
  const float frames = std::ceil(60.0f * sample_rate / 1000.0f);
  return base::saturating_cast<std::size_t>(frames) + 8;
}

double chorus_lfo_step(double phase, float rate_hz, float sample_rate) noexcept {
  double next = std::fmod(phase + kTwoPi64 * static_cast<double>(rate_hz) / static_cast<double>(sample_rate), kTwoPi64);
  if (next < 0.0) next += kTwoPi64;
  return next;
}

double phaser_lfo_step(double phase, float rate_hz, float sample_rate) noexcept {
  double next = phase + kTwoPi64 * static_cast<double>(rate_hz) / static_cast<double>(sample_rate);
  // Subtracts a single turn, so the step must stay below one turn per sample.
  if (next > kTwoPi64) next -= kTwoPi64;
  return next;
}

ChorusEngine::ChorusEngine(std::size_t line_frames, float sample_rate, const ChorusSettings& settings)
    : settings_(settings.sanitised()), rate_(sanitised_rate(sample_rate)) {
  // Six is the smallest length at which the longest delay in process_one, n - 4, still reaches the
  // shortest, 2.
  if (line_frames < 6) base::invariant_failure("chorus line must hold at least 6 frames");
  line_.assign(line_frames, 0.0f);
  depth_current_ = depth_target_ = settings_.depth;
  mix_current_ = mix_target_ = settings_.mix;
  depth_coefficient_ = glide_coefficient(rate_, 0.025f);
  mix_coefficient_ = glide_coefficient(rate_, 0.015f);
}

void ChorusEngine::set(const ChorusSettings& settings) noexcept {
  settings_ = settings.sanitised();
  depth_target_ = settings_.depth;
  mix_target_ = settings_.mix;
}

void ChorusEngine::process(std::span<float> samples) noexcept {
  for (float& s : samples) s = process_one(s);
}

float ChorusEngine::behind(std::size_t k) const noexcept {
  const std::size_t n = line_.size();
  // Adding n before subtracting keeps the unsigned index from wrapping. k = 0 is the cell at
  // write_.
  return line_[(write_ + n - k) % n];
}

float ChorusEngine::process_one(float x) noexcept {
  const std::size_t n = line_.size();
  const float stored = flushed(x);
  // Testing the old cell before overwriting it keeps nonzero_ equal to the number of non-zero
  // cells without scanning the line.
  if (line_[write_] != 0.0f) --nonzero_;
  if (stored != 0.0f) ++nonzero_;
  line_[write_] = stored;

  depth_current_ = flushed(depth_current_ + depth_coefficient_ * (depth_target_ - depth_current_));
  const float e = settings_.excursion_ms * depth_current_;
  const std::size_t voices = settings_.voices;
  const float phase = static_cast<float>(phase_);
  const float longest = static_cast<float>(n - 4);
  float sum = 0.0f;
  for (std::size_t i = 0; i < voices; ++i) {
    const float fi = static_cast<float>(i);
    // Later voices sit further back: with a 14 ms base, the first two centre on 14 ms and 17.78
    // ms.
    const float base = (1.0f + 0.27f * fi) * settings_.base_delay_ms;
    const float lfo = std::sin(phase + fi * settings_.spread * kTwoPiF / static_cast<float>(voices));
    float d = (lfo * e + base) * rate_ / 1000.0f;
    // The lower bound keeps a - 1 at 1 or more, and the upper bound keeps a + 2 at n - 2 or less,
    // so the four reads never leave the line.
    d = base::fmin(longest, base::fmax(d, 2.0f));
    const float whole = std::floor(d);
    const float t = d - whole;
    const auto a = static_cast<std::size_t>(whole);
    const float y0 = behind(a - 1), y1 = behind(a), y2 = behind(a + 1), y3 = behind(a + 2);
    // Catmull-Rom between y1 and y2.
    sum += y1 + t * (0.5f * (y2 - y0) + t * ((y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3) +
                                              t * (-0.5f * y0 + 1.5f * y1 - 1.5f * y2 + 0.5f * y3)));
  }
  const float wet = sum / static_cast<float>(voices);
  // Moves only after the reads, because behind() counts from the cell just written.
  write_ = (write_ + 1) % n;

  phase_ = chorus_lfo_step(phase_, settings_.rate_hz, rate_);

  mix_current_ = flushed(mix_current_ + mix_coefficient_ * (mix_target_ - mix_current_));
  return wet * mix_current_ + (1.0f - mix_current_) * x;
}

void ChorusEngine::reset() noexcept {
  for (float& s : line_) s = 0.0f;
  nonzero_ = 0;
  write_ = 0;
  phase_ = 0.0;
  // Jumps to the target, so no glide left over from before the reset is heard.
  if (std::isfinite(depth_target_)) depth_current_ = depth_target_;
  if (std::isfinite(mix_target_)) mix_current_ = mix_target_;
}

PhaserEngine::PhaserEngine(std::size_t stages, float sample_rate)
    : x1_(stages, 0.0f), x2_(stages, 0.0f), y1_(stages, 0.0f), y2_(stages, 0.0f), stages_(stages),
      rate_(sanitised_rate(sample_rate)) {
  if (stages < 2 || stages > 12) base::invariant_failure("phaser stages must be 2 to 12");
}

void PhaserEngine::set(float rate_hz, float depth, float feedback, float mix) noexcept {
  rate_hz_ = sanitised(rate_hz, 0.3f, 0.01f, 16.0f);
  depth_ = sanitised(depth, 0.8f, 0.0f, 1.0f);
  feedback_ = sanitised(feedback, 0.5f, -0.95f, 0.95f);
  mix_ = sanitised(mix, 0.6f, 0.0f, 1.0f);
}

float PhaserEngine::process(float x) noexcept {
  const float s = std::sin(static_cast<float>(phase_));
  // Depth narrows the sweep around 1100 Hz: depth 1 covers 200 to 2000 Hz, 0.8 covers 380 to 1820
  // Hz, and 0 stays at 1100 Hz.
  const float f = ((s * 0.5f + 0.5f) * depth_ + (1.0f - depth_) * 0.5f) * 1800.0f + 200.0f;
  const float w = kTwoPiF * f / rate_;
  const float alpha = std::sin(w) / 2.0f;
  const float k = 1.0f / (1.0f + alpha);
  const float b = k * (1.0f - alpha);
  const float c = 2.0f * std::cos(w) * k;
  float h = x;
  for (std::size_t i = 0; i < stages_; ++i) {
    // An allpass biquad has the same coefficients in numerator and denominator in reverse order,
    // so b and c each serve twice.
    const float y = b * (h - y2_[i]) - c * (x1_[i] - y1_[i]) + x2_[i];
    // The older history must be shifted before the newer value is replaced.
    x2_[i] = x1_[i];
    x1_[i] = flushed(h);
    y2_[i] = y1_[i];
    y1_[i] = flushed(y);
    h = y;
  }
  phase_ = phaser_lfo_step(phase_, rate_hz_, rate_);
  // feedback_ scales the current input here: at 0.5 it adds 0.15 of x to the wet sum.
  return (feedback_ * x * 0.3f + h) * mix_ + (1.0f - mix_) * x;
}

void PhaserEngine::reset() noexcept {
  for (auto* memory : {&x1_, &x2_, &y1_, &y2_}) {
    for (float& v : *memory) v = 0.0f;
  }
  phase_ = 0.0;
}

bool PhaserEngine::is_silent() const noexcept {
  for (const auto* memory : {&x1_, &x2_, &y1_, &y2_}) {
    for (const float v : *memory) {
      if (v != 0.0f) return false;
    }
  }
  return true;
}

} // namespace fx
