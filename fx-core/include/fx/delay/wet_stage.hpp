#pragma once
// The output conditioning of a wet signal: a low cut, a high cut and a
// smoothed stereo width (1 keeps the image, 0 is mono, 2 doubles the side).
#include <utility>

#include "fx/dynamics/cut_filter.hpp"
#include "fx/smoother.hpp"

namespace fx {

class WetStage {
 public:
  WetStage() noexcept : WetStage(48000.0) {}
  // Both cuts off, width 1 with a 12 ms time constant.
  explicit WetStage(double sample_rate) noexcept;

  // A cut that is not a positive finite frequency is off; otherwise 10 Hz …
  // 0.45 × rate. A finite width is clamped to 0…2; before the first sample
  // every change takes effect at once.
  void set(double low_cut_hz, double high_cut_hz, double width) noexcept;

  std::pair<double, double> process(double left, double right) noexcept;
  std::pair<float, float> process(float left, float right) noexcept;

  void reset() noexcept;
  bool is_silent() const noexcept { return cuts_.states_are_zero(); }

  const CutFilterPair& cuts() const noexcept { return cuts_; }
  const OnePoleSmoother& width() const noexcept { return width_; }
  bool started() const noexcept { return started_; }

 private:
  CutFilterPair cuts_;
  OnePoleSmoother width_;
  bool started_ = false;
};

} // namespace fx
