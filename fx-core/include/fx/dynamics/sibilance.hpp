#pragma once
// The de-esser: a unity-peak band-pass at the sibilance frequency feeds a
// binary32 mean square per channel; one gain computer per channel turns the
// linked level into a gain, floored at the maximum reduction and applied to
// the whole signal or to the band alone.
#include <array>
#include <span>

#include "filter/svf.hpp"
#include "fx/dynamics/compressor_core.hpp"
#include "fx/node/frame.hpp"

namespace fx {

class DeEsserNode {
 public:
  static constexpr std::size_t kParameterCount = 13;
  enum Value : std::size_t {
    frequency, q, threshold, ratio, max_reduction, attack, release, knee, detector, link, split, mix, listen,
  };

  DeEsserNode(float sample_rate, std::span<const double> values) noexcept;

  // Applies only what changed since the last values.
  void update(const std::array<double, kParameterCount>& values) noexcept;
  StereoFrame process_sample(float left, float right) noexcept;
  // Detector states, gain states and mean squares to 0.
  void reset() noexcept;
  // Both band filters at rest.
  bool is_silent() const noexcept;

  // One band-pass step of a channel (0 or 1): returns the band sample and
  // updates that channel's mean square.
  float sibilance_band(std::size_t channel, float x) noexcept;
  // The gain stage of a channel for its input and band samples.
  float sibilance_gain(std::size_t channel, float linked_mean_square, float x, float band) noexcept;

  const filter::TptSection& section(std::size_t channel) const noexcept { return sections_[channel]; }
  const GainComputer& computer(std::size_t channel) const noexcept { return computers_[channel]; }
  float mean_square(std::size_t channel) const noexcept { return mean_squares_[channel]; }
  float floor_gain() const noexcept { return floor_; }
  float mean_square_coefficient() const noexcept { return ms_coefficient_; }
  float sample_rate() const noexcept { return rate_; }

 private:
  std::array<filter::TptSection, 2> sections_;
  std::array<GainComputer, 2> computers_;
  std::array<float, 2> mean_squares_{};
  std::array<double, kParameterCount> values_;
  float rate_;
  float ms_coefficient_ = 0.0f;
  float floor_ = 1.0f;
};

} // namespace fx
