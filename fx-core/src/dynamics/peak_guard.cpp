#include "fx/dynamics/peak_guard.hpp"

#include <cmath>

#include "base/num.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

float sanitized(float value, float fallback, float lo, float hi) noexcept {
  return base::fclamp(finite_or(value, fallback), lo, hi);
}

} // namespace

void PeakGuardSettings::sanitize() noexcept {
  ceiling_db = sanitized(ceiling_db, kDefaultCeilingDb, -18.0f, 0.0f);
  release_ms = sanitized(release_ms, 60.0f, 5.0f, 1000.0f);
  hold_ms = sanitized(hold_ms, 0.0f, 0.0f, 100.0f);
  program_release_percent = sanitized(program_release_percent, 0.0f, 0.0f, 100.0f);
}

PeakGuard::PeakGuard(float sample_rate, PeakGuardSettings settings) noexcept
    : rate_(base::fclamp(finite_or(sample_rate, 48000.0f), 1000.0f, 768000.0f)) {
  settings.sanitize();
  const float linear = settings.ceiling_db == PeakGuardSettings::kDefaultCeilingDb
                           ? 0.95f
                           : std::pow(10.0f, settings.ceiling_db / 20.0f);
  ceiling_ = base::fclamp(finite_or(linear, 0.95f), 0.01f, 1.0f);
  set_release(settings.release_ms);
  const float hold = std::round(settings.hold_ms * rate_ / 1000.0f);
  hold_samples_ = base::saturating_cast<std::uint32_t>(hold);
  program_release_ = 0.01f * settings.program_release_percent;
  smooth_coefficient_ = 1.0f - std::exp(-1.0f / (0.12f * rate_));
}

void PeakGuard::set_release(float release_ms) noexcept {
  const float release = base::fclamp(finite_or(release_ms, 60.0f), 1.0f, 5000.0f);
  const float d = release * rate_;
  release_coefficient_ = 1.0f - std::exp(-1.0f / (d / 1000.0f));
  slow_release_coefficient_ = 1.0f - std::exp(-1.0f / (6.0f * d / 1000.0f));
}

void PeakGuard::configure(float ceiling, float release_ms) noexcept {
  ceiling_ = base::fclamp(finite_or(ceiling, 0.95f), 0.01f, 1.0f);
  set_release(release_ms);
}

StereoFrame PeakGuard::process(float left, float right) noexcept {
  const float l = finite_or(left, 0.0f);
  const float r = finite_or(right, 0.0f);
  const float peak = base::fmax(std::fabs(l), std::fabs(r));
  // ceiling / max(ceiling, peak): at or below the ceiling the quotient is
  // ceiling / ceiling, exactly 1 (the ceiling is finite and at least 0.01).
  const float e = std::isnan(peak) ? 1.0f : peak > ceiling_ ? ceiling_ / peak : 1.0f;
  if (program_release_ > 0.0f) {
    const float next = program_state_ + (base::fmin(2.0f * (1.0f - e), 1.0f) - program_state_) * smooth_coefficient_;
    // Stored as 0 rather than subnormal once it has decayed.
    program_state_ = std::fpclassify(next) == FP_SUBNORMAL ? 0.0f : next;
  }
  if (e == 1.0f && gain_ == 1.0f && hold_counter_ == 0) {
    // At rest: the release step 1 + (1 − 1) · h keeps the gain at 1, and
    // l · 1 and r · 1, within the ceiling, pass the clamp unchanged.
    return {l, r};
  }
  if (e < 1.0f && e <= gain_) {
    gain_ = e;
    hold_counter_ = hold_samples_;
  } else if (hold_counter_ > 0) {
    --hold_counter_;
  } else {
    const float h =
        release_coefficient_ + (slow_release_coefficient_ - release_coefficient_) * program_release_ * program_state_;
    const float candidate = gain_ + (1.0f - gain_) * h;
    // Close to 1 a slow release step is below half a binary32 step and the
    // gain would stall short of 1 for good; with nothing to limit it lands.
    gain_ = e == 1.0f && candidate == gain_ ? 1.0f : base::fmin(e, candidate);
  }
  if (e == 1.0f && gain_ > 0.999999f) gain_ = 1.0f;
  return {base::fclamp(l * gain_, -ceiling_, ceiling_), base::fclamp(r * gain_, -ceiling_, ceiling_)};
}

void PeakGuard::reset() noexcept {
  gain_ = 1.0f;
  program_state_ = 0.0f;
  hold_counter_ = 0;
}

} // namespace fx
