#pragma once
// The transient shaper: per channel a fast and a slow follower on the
// (optionally low-cut) signal; their normalised difference weighs the attack
// and sustain gains.
#include <array>
#include <span>

#include "fx/node/frame.hpp"

namespace fx {

class TransientShaper {
 public:
  static constexpr std::size_t kParameterCount = 8;
  enum Value : std::size_t { attack_gain, sustain_gain, attack_time, release_time, link, low_cut, gain, mix };

  // Exactly eight values in descriptor order; zero followers.
  TransientShaper(float sample_rate, std::span<const double> values) noexcept;

  // Recomputes only the coefficients whose parameter changed.
  void set_parameters(const std::array<double, kParameterCount>& values) noexcept;
  StereoFrame process(float left, float right) noexcept;
  // The six follower and low-cut states to 0.
  void reset() noexcept;

  // The shaped (wet) sample of a channel (0 or 1) from its followers and
  // the linked ones.
  float transient_gain(std::size_t channel, float linked_fast, float linked_slow, float x) const noexcept;

  struct Channel {
    float low_cut = 0.0f;
    float fast = 0.0f;
    float slow = 0.0f;
  };
  const Channel& channel(std::size_t c) const noexcept { return channels_[c]; }
  float fast_coefficient() const noexcept { return fast_coefficient_; }
  float slow_coefficient() const noexcept { return slow_coefficient_; }
  float low_cut_coefficient() const noexcept { return low_cut_coefficient_; }
  float output_gain() const noexcept { return output_gain_; }
  float sample_rate() const noexcept { return rate_; }

 private:
  std::array<double, kParameterCount> values_{};
  std::array<Channel, 2> channels_{};
  float rate_;
  float fast_coefficient_ = 0.0f;
  float slow_coefficient_ = 0.0f;
  float low_cut_coefficient_ = 0.0f;
  float output_gain_ = 1.0f;
};

} // namespace fx
