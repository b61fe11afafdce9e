#pragma once
// The dynamic equalizer: one bell whose gain moves from its static value
// toward the dynamic range as the level of its own band rises above a
// threshold. The band-passed sidechain can be auditioned.
#include <array>
#include <span>

#include "filter/svf.hpp"
#include "fx/node/frame.hpp"

namespace fx {

// The dynamic part of the bell gain in dB for a detector amount: the amount
// limited to |range| with the sign of the range (a NaN amount gives the
// range).
double dynamic_gain_db(double amount, double range_db) noexcept;

class DynamicEqualizerNode {
 public:
  static constexpr std::size_t kParameterCount = 13;
  enum Value : std::size_t {
    frequency, q, static_gain, range, threshold, ratio, knee, attack, release, blend, detector, link, listen,
  };

  DynamicEqualizerNode(float sample_rate, std::span<const double> values) noexcept;

  // Applies only what changed since the last values.
  void update(const std::array<double, kParameterCount>& values) noexcept;
  StereoFrame process_sample(float left, float right) noexcept;
  // Section states, mean squares and envelopes to 0.
  void reset() noexcept;
  // Both channels' detector and bell states exactly 0.
  bool is_silent() const noexcept;

  // The bell of a channel (0 or 1) at the channel's linked amount, then the
  // listen crossfade toward the sidechain sample.
  float dynamic_band(std::size_t channel, float x, double sidechain) noexcept;

  // The detector amount in dB a channel and the larger of the two.
  void set_amounts(float left, float right) noexcept;
  float amount(std::size_t c) const noexcept { return envelopes_[c]; }
  const filter::TptSection& detector_section(std::size_t c) const noexcept { return detectors_[c]; }
  const filter::TptSection& bell_section(std::size_t c) const noexcept { return bells_[c]; }
  float slope() const noexcept { return slope_; }
  float sample_rate() const noexcept { return rate_; }

 private:
  std::array<filter::TptSection, 2> detectors_;
  std::array<filter::TptSection, 2> bells_;
  std::array<double, 2> mean_squares_{};
  std::array<float, 2> envelopes_{};
  float linked_ = 0.0f;
  std::array<double, kParameterCount> values_;
  double ms_coefficient_ = 0.0;
  float rate_;
  float attack_coefficient_ = 0.0f;
  float release_coefficient_ = 0.0f;
  float slope_ = 0.0f;
};

} // namespace fx
