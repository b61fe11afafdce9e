#pragma once
// The output conditioning of a wet signal: a low cut, a high cut and a
// smoothed stereo width (1 keeps the image, 0 is mono, 2 doubles the side).
#include <utility>

#include "fx/conditioning/cut_filter.hpp"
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
  // The same two steps, defined here for a caller that runs them every
  // sample in its own loop body.
  [[gnu::always_inline]] std::pair<double, double> process_inlined(double left, double right) noexcept;
  [[gnu::always_inline]] std::pair<float, float> process_inlined(float left, float right) noexcept;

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

inline std::pair<double, double> WetStage::process_inlined(double left, double right) noexcept {
  started_ = true;
  const ChannelPair cut = cuts_.process({left, right});
  double l = cut[0];
  double r = cut[1];
  const double w = width_.step();
  if (w != 1.0) {
    if (w != 0.0) {
      const double e = (w - 1.0) * (l - r) / 2.0;
      l += e;
      r -= e;
    } else {
      l = r = (l + r) / 2.0;
    }
  }
  return {l, r};
}

inline std::pair<float, float> WetStage::process_inlined(float left, float right) noexcept {
  const auto [l, r] = process_inlined(static_cast<double>(left), static_cast<double>(right));
  return {static_cast<float>(l), static_cast<float>(r)};
}

} // namespace fx
