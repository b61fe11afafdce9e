#pragma once
// The flanger: per channel a short line read at a base delay swept by a sine
// (the right channel phase-shifted), the low-passed read fed back with a
// signed gain, and the cubic read, optionally inverted, mixed with the dry
// signal. The sweep never goes below 2 samples.
#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "fx/history/buffer.hpp"
#include "fx/node/frame.hpp"

namespace fx {

class Flanger {
 public:
  static constexpr std::size_t kValueCount = 8;
  // 12 ms of base delay plus 8 ms of depth.
  static constexpr double kMaximumMs = 20.0;

  static std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> layout(double sample_rate) noexcept;

  // A count other than 8 ends the program.
  Flanger(const DelayLineLayout<2>& layout, double sample_rate, std::span<const double> values);

  // Values in descriptor order, each sanitised (non-finite takes its default,
  // then its range); coefficients follow only the values that changed.
  void set(std::span<const double> values) noexcept;
  StereoFrame process(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return lines_.is_silent() && damp_left_ == 0.0f && damp_right_ == 0.0f; }

  double sample_rate() const noexcept { return rate_; }
  const StereoHistory& lines() const noexcept { return lines_; }
  const std::array<double, kValueCount>& values() const noexcept { return params_; }
  double phase() const noexcept { return phase_; }
  float damping_coefficient() const noexcept { return damping_; }
  std::array<float, 2> damping_states() const noexcept { return {damp_left_, damp_right_}; }

 private:
  StereoHistory lines_;
  double rate_;
  float damp_left_ = 0.0f;
  float damp_right_ = 0.0f;
  double phase_ = 0.0;
  double phase_sin_ = 0.0;
  double phase_cos_ = 1.0;
  std::array<double, kValueCount> params_{};
  float damping_ = 0.0f;
};

} // namespace fx
