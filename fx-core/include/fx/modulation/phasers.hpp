#pragma once
// The stereo phaser: per channel twelve first-order all-pass stages in
// normalised lattice form, tapped after 4, 6, 8 and 12 stages with a
// crossfade between taps, swept by a sine/triangle LFO (free or on the
// tempo) blended with the input envelope, with damped regeneration, wet trim
// and bass protection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fx/node/frame.hpp"

namespace fx {

// 2^(offset_i x spread) for the stage offsets -1/2, +1/2, -1/6, +1/6, -1/3,
// +1/3, -1/12, +1/12, -5/12, +5/12, -1/4, +1/4: every tap is spread
// symmetrically around the centre.
std::array<double, 12> stage_spread_multipliers(double spread) noexcept;

// What both channels share.
struct PhaserChannelSettings {
  double regeneration = 0.0;
  double damping = 1.0;
  double wet_gain = 1.0;
  // 0 switches bass protection off.
  float bass = 0.0f;
  float mix = 0.0f;
};

class PhaserLattice {
 public:
  struct Stage {
    double state = 0.0;
    double coefficient = 0.0;
    double increment = 0.0;
  };
  static constexpr std::size_t kStages = 12;

  // `weights` mix the taps after 4, 6, 8 and 12 stages.
  float process(float x, const PhaserChannelSettings& settings, const std::array<double, 4>& weights) noexcept;
  void clear() noexcept;
  void clear_bass() noexcept { bass_ = {}; }
  bool is_silent() const noexcept;

  std::array<Stage, kStages>& stages() noexcept { return stages_; }
  const std::array<Stage, kStages>& stages() const noexcept { return stages_; }
  double feedback_state() const noexcept { return feedback_; }
  const std::array<float, 2>& bass_states() const noexcept { return bass_; }

 private:
  std::array<Stage, kStages> stages_{};
  double feedback_ = 0.0;
  std::array<float, 2> bass_{};
};

class StereoPhaserNode {
 public:
  static constexpr std::size_t kValueCount = 16;

  // A value count other than 16 ends the thread.
  StereoPhaserNode(float sample_rate, std::span<const double> values);

  // Recomputes only what depends on a changed value.
  void update(std::span<const double> values) noexcept;
  StereoFrame process_sample(float left, float right, double tempo_bpm) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return left_.is_silent() && right_.is_silent(); }

  float sample_rate() const noexcept { return sample_rate_; }
  const PhaserLattice& lattice(std::size_t channel) const noexcept { return channel == 0 ? left_ : right_; }
  const PhaserChannelSettings& channel_settings() const noexcept { return settings_; }
  double phase() const noexcept { return phase_; }
  double envelope() const noexcept { return envelope_; }
  const std::array<double, 4>& weights() const noexcept { return weights_; }
  std::uint64_t tap() const noexcept { return tap_; }
  std::uint64_t control_interval() const noexcept { return interval_; }
  double attack_coefficient() const noexcept { return attack_; }
  double release_coefficient() const noexcept { return release_; }
  double weight_coefficient() const noexcept { return weight_coefficient_; }
  const std::array<double, 12>& multipliers() const noexcept { return multipliers_; }

 private:
  void recompute_coefficients(double p) noexcept;

  PhaserLattice left_, right_;
  double phase_ = 0.0;
  double envelope_ = 0.0;
  double attack_ = 0.0;
  double release_ = 0.0;
  std::array<double, 4> weights_{};
  double weight_coefficient_ = 0.0;
  std::uint64_t tap_ = 0;
  std::uint64_t interval_ = 1;
  std::uint64_t countdown_ = 0;
  double spread_used_ = 0.0;
  std::array<double, 12> multipliers_;
  PhaserChannelSettings settings_;
  std::array<double, kValueCount> values_;
  float sample_rate_;
  bool initialised_ = false;
};

} // namespace fx
