#pragma once
// A stereo one-pole low-cut (high-pass) and high-cut (low-pass) pair for
// sidechains and wet paths. The coefficient and an engage amount glide over
// 12 ms; a filter switched off settles to an exact bypass.
#include <array>
#include <cmath>

#include "fx/smoother.hpp"

namespace fx {

using ChannelPair = std::array<double, 2>;

class CutFilter {
 public:
  CutFilter() noexcept = default;
  // States, coefficient and engage 0; both smoothers glide over 12 ms.
  explicit CutFilter(double sample_rate) noexcept;

  // One stereo sample; `high_pass` selects the low-cut output.
  ChannelPair process(ChannelPair x, bool high_pass) noexcept;

  // Sets the cutoff targets from a frequency; see CutFilterPair::set_cutoffs.
  void set_cutoff(double hz, double sample_rate, bool keep) noexcept;
  // Snaps both smoothers to their targets and clears the states.
  void reset() noexcept;

  double state_left() const noexcept { return state_[0]; }
  double state_right() const noexcept { return state_[1]; }
  bool states_are_zero() const noexcept { return state_[0] == 0.0 && state_[1] == 0.0; }
  const OnePoleSmoother& coefficient() const noexcept { return coefficient_; }
  const OnePoleSmoother& engage() const noexcept { return engage_; }

 private:
  ChannelPair state_{};
  OnePoleSmoother coefficient_;
  OnePoleSmoother engage_;
};

class CutFilterPair {
 public:
  CutFilterPair() noexcept : CutFilterPair(48000.0) {}
  // Both filters off, coefficients 0, states 0.
  explicit CutFilterPair(double sample_rate) noexcept;

  // The 12 ms step fraction the four smoothers share.
  static double step_for(double sample_rate) noexcept;

  // A cutoff that is not a positive finite number switches its filter off;
  // otherwise it is clamped to 10 Hz … 0.45 × rate. With `keep` false the
  // change takes effect at once and the states are cleared.
  void set_cutoffs(double low_cut_hz, double high_cut_hz, bool keep) noexcept;
  // Low cut then high cut.
  ChannelPair process(ChannelPair x) noexcept;
  void reset() noexcept;
  bool states_are_zero() const noexcept { return low_cut_.states_are_zero() && high_cut_.states_are_zero(); }

  CutFilter& low_cut() noexcept { return low_cut_; }
  CutFilter& high_cut() noexcept { return high_cut_; }
  const CutFilter& low_cut() const noexcept { return low_cut_; }
  const CutFilter& high_cut() const noexcept { return high_cut_; }
  double sample_rate() const noexcept { return sample_rate_; }

 private:
  CutFilter low_cut_;
  CutFilter high_cut_;
  double sample_rate_;
};

// The per-sample steps are defined here so that their callers inline them.
inline ChannelPair CutFilter::process(ChannelPair x, bool high_pass) noexcept {
  const double m = engage_.step();
  if (engage_.target() == 0.0 && m <= 1e-10) {
    state_ = {0.0, 0.0};
    engage_.set_target(0.0);
    engage_.snap();
    return x;
  }
  const double g = coefficient_.step();
  ChannelPair out;
  // Unrolled, so that each channel's result stays in a register rather than
  // going through memory to the next filter.
#pragma GCC unroll 2
  for (std::size_t c = 0; c < 2; ++c) {
    const double s = state_[c];
    const double v = (x[c] - s) * g;
    const double y = s + v;
    const double next = y + v;
    state_[c] = std::fabs(next) < 1e-24 ? 0.0 : next;
    if (high_pass) {
      out[c] = m == 1.0 ? x[c] - y : x[c] - m * y;
    } else {
      out[c] = m == 1.0 ? y : x[c] + m * (y - x[c]);
    }
  }
  return out;
}

inline ChannelPair CutFilterPair::process(ChannelPair x) noexcept {
  return high_cut_.process(low_cut_.process(x, true), false);
}

// The sidechain filters of the dynamics processors are this pair.
using SidechainFilterPair = CutFilterPair;

} // namespace fx
