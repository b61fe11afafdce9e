#pragma once
// The downward expander and gate node: a band-limited sidechain with peak
// and RMS detection, three gates (left, right, linked), lookahead, stereo
// link, sidechain listen and dry/wet.
#include <array>
#include <cstdint>
#include <span>

#include "fx/conditioning/cut_filter.hpp"
#include "fx/gate/lookahead.hpp"
#include "fx/node/frame.hpp"
#include "fx/smoother.hpp"

namespace fx {

class ExpanderNode {
 public:
  static constexpr std::size_t kParameterCount = 16;
  enum Value : std::size_t {
    threshold, ratio, knee, range, hysteresis, attack, hold, release,
    peak_decay, blend, detector, low_cut, high_cut, link, listen, mix,
  };

  // `values` holds the 16 descriptor values; allocates the lookahead.
  ExpanderNode(float sample_rate, ExpanderLookahead lookahead, std::span<const double> values);

  // Recomputes only what changed; a NaN always counts as changed.
  void refresh(const std::array<double, kParameterCount>& values) noexcept;
  StereoFrame process(float left, float right) noexcept;
  void reset() noexcept;
  // No delayed non-zero value and both sidechain filters at rest.
  bool is_silent() const noexcept { return lookahead_.nonzero() == 0 && sidechain_.states_are_zero(); }

  const ExpanderGate& gate(std::size_t i) const noexcept { return gates_[i]; }
  const LookaheadDelay& lookahead() const noexcept { return lookahead_; }
  const GateSettings& settings() const noexcept { return settings_; }
  const CutFilterPair& sidechain() const noexcept { return sidechain_; }
  const OnePoleSmoother& listen_smoother() const noexcept { return listen_; }
  double peak_decay_factor() const noexcept { return peak_decay_; }
  double mean_square_coefficient() const noexcept { return ms_coefficient_; }
  double sample_rate() const noexcept { return rate_; }

 private:
  double coefficient(double ms) const noexcept;
  std::uint64_t hold_samples(double ms) const noexcept;
  double level_db(double sidechain, double& peak, double& mean_square) const noexcept;

  std::array<ExpanderGate, 3> gates_{};
  LookaheadDelay lookahead_;
  double rate_;
  CutFilterPair sidechain_;
  double peak_left_ = 0.0, mean_square_left_ = 0.0, peak_right_ = 0.0, mean_square_right_ = 0.0;
  GateSettings settings_;
  double peak_decay_ = 0.0;
  double ms_coefficient_ = 1.0;
  OnePoleSmoother listen_;
  std::array<double, kParameterCount> values_{};
};

} // namespace fx
