#pragma once
// The stereo image node: mid/side width, bass mono below a cutoff, a side
// high shelf, mid and output trims and a mid/side monitor, with 8 ms ramps
// for every switch.
#include <cstddef>
#include <cstdint>
#include <span>

#include "filter/svf.hpp"
#include "fx/node/frame.hpp"

namespace fx {

// A value that moves in equal steps to its target over a fixed count.
struct LinearRamp {
  double value = 0.0;
  double target = 0.0;
  std::uint32_t remaining = 0;

  void step() noexcept {
    if (remaining == 0) return;
    if (remaining == 1) {
      value = target;
    } else {
      value = value + (target - value) / remaining;
    }
    --remaining;
  }
  void snap() noexcept {
    value = target;
    remaining = 0;
  }
};

struct StereoImageSettings {
  double monitor_normal = 1.0;
  double monitor_side = 0.0;
  double width = 1.0;
  double bass_hz = 0.0;
  double bass_slope = 0.0;
  double mid_db = 0.0;
  double shelf_hz = 3500.0;
  double shelf_db = 0.0;
  double output_db = 0.0;

  // Values in descriptor order; a value at or beyond `values.size()` counts
  // as missing, a non-finite one takes its default.
  static StereoImageSettings resolve(float sample_rate, std::span<const double> values) noexcept;

  friend bool operator==(const StereoImageSettings&, const StereoImageSettings&) = default;
};

class StereoImageNode {
 public:
  StereoImageNode(float sample_rate, std::span<const double> values) noexcept;

  void update(std::span<const double> values) noexcept;
  StereoFrame process_sample(float left, float right) noexcept;
  bool is_silent() const noexcept;
  // Clears the filter states and snaps every ramp to its target.
  void reset() noexcept;

  const StereoImageSettings& settings() const noexcept { return settings_; }
  float sample_rate() const noexcept { return sample_rate_; }
  std::uint32_t ramp_length() const noexcept { return ramp_length_; }

 private:
  void clear_bass() noexcept;
  void step_monitor() noexcept;

  StereoImageSettings settings_;
  // The raw values of the last update, so an unchanged list costs nothing.
  double last_values_[8] = {};
  std::size_t last_count_ = 0;
  bool has_last_ = false;
  filter::TptSection bass_[3]{};
  filter::TptSection shelf_{};
  LinearRamp bass_enable_;
  LinearRamp bass_slope_;
  double monitor_value_[2] = {1.0, 0.0};
  double monitor_target_[2] = {1.0, 0.0};
  std::uint32_t monitor_remaining_ = 0;
  double mid_gain_ = 1.0;
  double output_gain_ = 1.0;
  double shelf_gain_ = 1.0;
  float sample_rate_ = 48000.0f;
  std::uint32_t ramp_length_ = 384;
  float width_fast_ = 1.0f;
};

} // namespace fx
