/*
 * Runs a stereo echo: for each frame it reads both histories at gliding fractional delays,
 * low-passes the reads and writes them back with the input, swapped between sides in ping-pong
 * mode. The unfiltered reads pass through the wet stage and are mixed with the input. The setters
 * move targets that process glides toward, except that before the first processed frame the delay
 * and offset jump straight to theirs.
 */
#include "fx/delay/echo.hpp"

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/smoother.hpp"
#include "numeric.hpp"

namespace fx {
namespace {

constexpr std::uint64_t kFrameLimit = (std::uint64_t{1} << 61) - 4;

// 1 − e^(−1/samples), or 1 when the time in samples is zero or invalid.
double step_fraction(double samples) noexcept {
  if (!(samples > 2.220446049250313e-16) || !std::isfinite(samples)) return 1.0;
  // expm1 keeps the digits that 1 − e^x would lose when the time is long and the result tiny.
  return -std::expm1(-1.0 / samples);
}

} // namespace

double EchoSmoothed::step() noexcept {
  if (coefficient == 1.0) {
    current = target;
  } else {
    // Two finite values of opposite sign near the top of the double range can overflow when
    // subtracted; the weighted sum reaches the same point without forming the difference.
    const double difference = target - current;
    current = std::isfinite(difference) ? current + coefficient * difference
                                        : coefficient * target + (1.0 - coefficient) * current;
  }
  return current;
}

EchoSettings EchoSettings::from_values(std::span<const double, 6> values) noexcept {
  return {values[0], values[1], values[2], values[3], values[4], values[5] >= 0.5};
}

std::expected<std::size_t, dsp::StorageLayoutError> echo_history_frames(double maximum_delay_ms,
                                                                       double sample_rate) noexcept {
  const double frames = std::ceil(base::fmax(maximum_delay_ms, 1.0) * base::fmax(sample_rate, 1000.0) / 1000.0);
  const auto whole = base::saturating_cast<std::uint64_t>(frames);
  // The floor of 12 frames plus the 4 added below gives at least 16. For 350 ms at 48 kHz the
  // result is 16800 + 4 = 16804.
  const std::uint64_t n = (whole < 12 ? 12 : whole);
  if (n >= kFrameLimit) return std::unexpected(dsp::StorageLayoutError::CapacityOverflow);
  return static_cast<std::size_t>(n + 4);
}

std::uint64_t echo_storage_bytes(double maximum_delay_ms, double sample_rate) {
  const float m = base::fmax(static_cast<float>(maximum_delay_ms), 1.0f);
  const float r = base::fmax(static_cast<float>(sample_rate), 1000.0f);
  const auto frames = base::saturating_cast<std::uint64_t>(std::ceil(m * r / 1000.0f));
  if (frames >= kFrameLimit) base::invariant_failure("echo histories must have an addressable storage layout");
  // Eight bytes hold one float frame for both histories, and 32 covers the 4 added frames of both:
  // 16800 frames need 134432 bytes. The limit checked above keeps this sum below 2^64.
  return 8 * (frames < 12 ? 12 : frames) + 32;
}

Echo::Echo(std::size_t history_frames, double sample_rate, const EchoSettings& settings)
    : left_(history_frames),
      right_(history_frames),
      rate_(sample_rate),
      samples_per_ms_(std::isfinite(sample_rate) ? base::fmax(sample_rate, 8000.0) / 1000.0 : 48.0),
      offset_coefficient_(step_fraction(24.0 * samples_per_ms_)),
      wet_(static_cast<double>(static_cast<float>(sample_rate))) {
  const float r = static_cast<float>(sample_rate);
  // A 15 ms time constant, 720 samples at 48 kHz, shared by feedback and mix.
  const double coefficient =
      std::isfinite(r) ? step_fraction(static_cast<double>(base::fmax(r, 1.0f)) * 0.015) : 1.0;
  feedback_ = {0.35, 0.35, coefficient};
  mix_ = {0.25, 0.25, coefficient};
  set(settings);
  // set has moved the targets away from the starting 0.35 and 0.25, so the values are seated here
  // to keep the first block from gliding.
  feedback_.current = feedback_.target;
  mix_.current = mix_.target;
  delay_current_ = delay_target_;
}

void Echo::set(const EchoSettings& s) noexcept {
  // A read takes the sample at floor(delay) and the one after it, so a cap of length − 2 keeps the
  // second index at length − 1 or less.
  const double longest = static_cast<double>(left_.length()) - 2.0;
  if (!(longest >= 1.0)) base::invariant_failure_abort("echo delay clamp: history shorter than three frames");
  delay_target_ = base::fmin(longest, base::fmax(1.0, base::fmax(finite_or(s.delay_ms, 350.0), 0.0) * rate_ / 1000.0));

  const double slew = base::fclamp(finite_or(s.slew_ms, 80.0), 0.0, 5000.0);
  // A slew of 0 yields the coefficient 1, which process takes as a jump instead of a glide.
  delay_coefficient_ = slew > 0.0 ? -std::expm1(-1.0 / (slew / 1000.0 * rate_)) : 1.0;

  const double top = 0.45 * rate_;
  if (!(top >= 200.0)) base::invariant_failure_abort("echo feedback low-pass clamp: 0.45 × rate below 200 Hz");
  const double damping = base::fmin(top, base::fmax(200.0, finite_or(s.damping_hz, 4500.0)));
  damping_coefficient_ = exponential_cutoff_coefficient(damping, rate_);

  feedback_.target = base::fclamp(finite_or(s.feedback, 0.35), 0.0, 0.98);
  mix_.target = base::fclamp(finite_or(s.mix, 0.25), 0.0, 1.0);
  ping_pong_ = s.ping_pong;
  if (!started_) delay_current_ = delay_target_;
}

void Echo::set_offset(double stereo_offset_ms) noexcept {
  if (!std::isfinite(stereo_offset_ms)) return;
  offset_target_ = base::fclamp(stereo_offset_ms, -100.0, 100.0) * samples_per_ms_;
  if (!offset_started_) offset_current_ = offset_target_;
}

[[gnu::always_inline]] inline double Echo::read(const History& history, double delay) const noexcept {
  // Linear interpolation: a delay of 10.25 gives sample 10 plus a quarter of the step to sample
  // 11.
  const double whole = std::floor(delay);
  const double t = delay - whole;
  const auto a = static_cast<std::ptrdiff_t>(whole);
  const double sa = static_cast<double>(history.sample(a));
  const double sb = static_cast<double>(history.sample(a + 1));
  return sa + t * (sb - sa);
}

void Echo::process(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  if (n == 0) return;
  started_ = true;
  const double longest = static_cast<double>(left_.length()) - 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double l_in = static_cast<double>(left[i]);
    const double r_in = static_cast<double>(right[i]);

    if (delay_coefficient_ < 1.0) {
      // The half-sample limit bounds the pitch bend while the delay moves. Going from 16800 to
      // 24000 samples takes at least 14400 frames, however large the coefficient.
      delay_current_ += base::fclamp(delay_coefficient_ * (delay_target_ - delay_current_), -0.5, 0.5);
    } else {
      delay_current_ = delay_target_;
    }
    offset_started_ = true;
    offset_current_ += base::fclamp(offset_coefficient_ * (offset_target_ - offset_current_), -0.25, 0.25);

    // The offset lengthens one side and never shortens the other: −480 adds 480 samples to the
    // left, +480 adds them to the right. The cap is applied again because the sum can pass the
    // longest delay.
    const double dl = base::fmin(longest, delay_current_ + base::fmax(-offset_current_, 0.0));
    const double dr = base::fmin(longest, delay_current_ + base::fmax(offset_current_, 0.0));
    const double wl = read(left_, dl);
    const double wr = read(right_, dr);

    damp_left_ = flush_subnormal(damp_left_ + damping_coefficient_ * (wl - damp_left_));
    damp_right_ = flush_subnormal(damp_right_ + damping_coefficient_ * (wr - damp_right_));

    const double g = feedback_.step();
    // Both damped values are ready before either history is written, so ping-pong can swap them
    // within the same frame.
    const double to_left = ping_pong_ ? damp_right_ : damp_left_;
    const double to_right = ping_pong_ ? damp_left_ : damp_right_;
    left_.write(static_cast<float>(l_in + g * to_left));
    right_.write(static_cast<float>(r_in + g * to_right));

    const double m = mix_.step();
    // The wet stage takes the reads before damping, so the low-pass colours a repeat only once it
    // has been fed back.
    const auto [ol, orr] = wet_.process(wl, wr);
    left[i] = static_cast<float>(ol * m + l_in * (1.0 - m));
    right[i] = static_cast<float>(orr * m + r_in * (1.0 - m));
  }
}

void Echo::reset() noexcept {
  // Targets survive a reset; the current values are seated on them, so the next block starts with
  // the last settings and no glide.
  offset_current_ = offset_target_;
  offset_started_ = false;
  wet_.reset();
  left_.clear();
  right_.clear();
  damp_left_ = damp_right_ = 0.0;
  delay_current_ = delay_target_;
  started_ = false;
  feedback_.current = feedback_.target;
  mix_.current = mix_.target;
}

bool Echo::is_silent() const noexcept {
  return left_.is_silent() && right_.is_silent() && damp_left_ == 0.0 && damp_right_ == 0.0 && wet_.is_silent();
}

} // namespace fx
