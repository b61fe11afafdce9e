#pragma once
// The fourth-order crossover and the clamped stereo gain; both run per
// sample.
#include <utility>

#include "filter/svf.hpp"

namespace fx {

struct BandSplit {
  double low = 0.0;
  double high = 0.0;
};

// Two state-variable sections in series; with both at Q 1/√2 the low output
// is the fourth-order Linkwitz-Riley low-pass and low + high is an all-pass.
class LinkwitzRileyCrossover {
 public:
  static constexpr double kQ = 0.7071067811865476;

  LinkwitzRileyCrossover() noexcept : LinkwitzRileyCrossover(48000.0f) {}
  explicit LinkwitzRileyCrossover(float sample_rate) noexcept;

  // Tunes both sections to `hz` with Q 1/√2; the states stay.
  void set_frequency(double hz) noexcept;
  BandSplit split(double x) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  filter::TptSection& first() noexcept { return first_; }
  filter::TptSection& second() noexcept { return second_; }
  const filter::TptSection& first() const noexcept { return first_; }
  const filter::TptSection& second() const noexcept { return second_; }

 private:
  filter::TptSection first_;
  filter::TptSection second_;
};

// Each sample times the gain, limited to ±1e6; a non-finite sample (or
// product that is not a number) gives 0.
std::pair<float, float> stereo_gain_clamped(float left, float right, float gain) noexcept;

} // namespace fx
