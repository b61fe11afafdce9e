#pragma once
// The parameter smoother of the synthesizer: moves a value exponentially
// toward a target, one sample at a time or many samples in constant time,
// and lands exactly on the target; and the one-pole coefficients the
// processors compute from milliseconds or from a cutoff frequency.
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace fx {

// 1 − e^(−1000/(ms·rate)): after `ms` milliseconds of steps at `rate` the
// remaining distance is e^-1 of its start.
inline double time_constant_coefficient(double ms, double rate) noexcept { return -std::expm1(-1000.0 / (ms * rate)); }

// 1 − e^(−2π·hz/rate): the one-pole low-pass step for a cutoff of `hz`.
inline double exponential_cutoff_coefficient(double hz, double rate) noexcept {
  return -std::expm1(-2.0 * std::numbers::pi * hz / rate);
}

class OnePoleSmoother {
 public:
  constexpr OnePoleSmoother() noexcept = default;

  // Current and target start at `value` (0 when it is not finite). After
  // `time_ms` of single steps the remaining distance is e^-1 of its start;
  // an invalid or zero time or rate gives an immediate coefficient of 1.
  static OnePoleSmoother make(double value, double time_ms, double sample_rate) noexcept {
    OnePoleSmoother s;
    s.current_ = std::isfinite(value) ? value : 0.0;
    s.target_ = s.current_;
    s.coefficient_ = coefficient_for(time_ms, sample_rate);
    return s;
  }

  static double coefficient_for(double time_ms, double sample_rate) noexcept {
    if (!std::isfinite(time_ms) || !std::isfinite(sample_rate)) return 1.0;
    const double samples = (sample_rate < 1.0 ? 1.0 : sample_rate) * ((time_ms < 0.0 ? 0.0 : time_ms) * 0.001);
    if (!(samples > 2.220446049250313e-16) || !std::isfinite(samples)) return 1.0;
    return -std::expm1(-1.0 / samples);
  }

  // Callers pass finite values only.
  void set_target(double value) noexcept { target_ = value; }
  double value() const noexcept { return current_; }
  double target() const noexcept { return target_; }
  double coefficient() const noexcept { return coefficient_; }
  // Sets the current value to the target at once.
  void snap() noexcept { current_ = target_; }

  double step() noexcept {
    // Resting on the target bit for bit, a step changes nothing: the
    // distance is +0, value + c · (+0) is the value and the settle at zero
    // assigns the same bits. Only −0 is stepped, as −0 + 0 turns it into +0.
    if (std::bit_cast<std::uint64_t>(current_) == std::bit_cast<std::uint64_t>(target_) && std::isfinite(current_) &&
        !(current_ == 0.0 && std::signbit(current_))) {
      return current_;
    }
    if (coefficient_ == 1.0) {
      current_ = target_;
    } else {
      const double difference = target_ - current_;
      if (std::isfinite(difference)) {
        current_ = current_ + coefficient_ * difference;
      } else {
        current_ = current_ * (1.0 - coefficient_) + coefficient_ * target_;
      }
      settle_at_zero();
    }
    return current_;
  }

  double advance(std::uint64_t n) noexcept {
    if (n == 0 || current_ == target_) return current_;
    if (coefficient_ == 1.0) {
      current_ = target_;
      return current_;
    }
    const double decay = std::expm1(static_cast<double>(n) * std::log1p(-coefficient_));
    if (decay == -1.0) {
      current_ = target_;
    } else {
      const double difference = target_ - current_;
      if (std::isfinite(difference)) {
        current_ = current_ - difference * decay;
      } else {
        current_ = current_ * (decay + 1.0) - target_ * decay;
      }
      settle_at_zero();
    }
    return current_;
  }

  friend bool operator==(const OnePoleSmoother&, const OnePoleSmoother&) = default;

 private:
  // A glide toward 0 would otherwise end on a subnormal and never arrive, so
  // gates and blends that test for 0 would stay on: within 1e-30 of a zero
  // target the value becomes the target.
  void settle_at_zero() noexcept {
    if (target_ == 0.0 && std::fabs(current_) < 1e-30) current_ = target_;
  }

  double current_ = 0.0;
  double target_ = 0.0;
  double coefficient_ = 1.0;
};

} // namespace fx
