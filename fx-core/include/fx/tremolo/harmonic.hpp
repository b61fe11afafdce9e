#pragma once
// Tremolo building blocks (the LFO wave shape, the stereo tremolo's gain and
// a two-band modulator) and the harmonic tremolo: a one-pole crossover whose
// low and high bands swell in alternation under four LFOs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fx/node/frame.hpp"

namespace fx {

// The LFO wave in -1..1 at phase + offset cycles: a cosine whose first half
// cycle is squeezed into `symmetry` of the cycle, blended by `shape` toward
// a rounded square with the same zero crossings.
double tremolo_shape(double phase_cycles, double offset_cycles, double symmetry, double shape) noexcept;

// The stereo tremolo's gain at phase p in 0..1: 1 at the wave's crest and
// 1 - depth at its trough.
float tremolo_gain(double phase, double symmetry, double shape, double depth) noexcept;

// The values a two-band modulator takes per sample.
struct BandModulation {
  // One-pole TPT low-pass coefficient G at the crossover frequency.
  double crossover = 0.0;
  double mix = 1.0;
  // Linear band gains.
  double low_trim = 1.0;
  double high_trim = 1.0;
  double low_depth = 0.64;
  double high_depth = 0.76;
  // Scales both depths.
  double depth_scale = 1.0;
  // Per channel: the (low, high) modulator values in -1..1.
  std::array<std::array<double, 2>, 2> modulators{};
};

// Splits each channel by a one-pole low-pass and scales the two bands.
class BandModulator {
 public:
  BandModulation& modulation() noexcept { return modulation_; }
  const BandModulation& modulation() const noexcept { return modulation_; }

  // Channel 0 (left) or 1 (right); any other index ends the program.
  float modulate_band(std::size_t channel, float input) noexcept;
  void reset() noexcept { states_ = {}; }
  bool is_silent() const noexcept { return states_[0] == 0.0 && states_[1] == 0.0; }
  double state(std::size_t channel) const noexcept { return states_[channel & 1]; }

 private:
  BandModulation modulation_;
  std::array<double, 2> states_{};
};

// Values in descriptor order, with the timing division already given as its
// beat length (0 runs free at the rate).
class HarmonicTremoloNode {
 public:
  static constexpr std::size_t kValueCount = 17;

  // A value count other than 17 ends the thread.
  HarmonicTremoloNode(float sample_rate, std::span<const double> values);

  // Recomputes only what depends on a changed value.
  void update(std::span<const double> values) noexcept;
  StereoFrame process_sample(float left, float right, double tempo_bpm) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return crossover_states_[0] == 0.0 && crossover_states_[1] == 0.0; }

  // A beat position to lock the LFO to on the next sample while the timing
  // division follows beats; nothing in the effects sets it.
  void set_beat_position(double beats) noexcept { pending_beat_ = beats; }

  float sample_rate() const noexcept { return sample_rate_; }
  double phase() const noexcept { return phase_; }
  // Low left, high left, low right, high right.
  const std::array<double, 4>& lfo_values() const noexcept { return lfo_values_; }
  const std::array<double, 4>& cells() const noexcept { return cells_; }
  const std::array<double, 2>& crossover_states() const noexcept { return crossover_states_; }
  double crossover_coefficient() const noexcept { return crossover_; }
  std::uint64_t declick_countdown() const noexcept { return declick_countdown_; }
  // 1 - protection x the held pick amount of the last sample.
  double duck() const noexcept { return duck_; }

 private:
  float channel_output(std::size_t channel, float input, double cell_low, double cell_high) noexcept;
  void recompute_rate_constants() noexcept;

  std::optional<double> pending_beat_;
  double phase_ = 0.0;
  std::array<double, 4> lfo_values_{};
  std::array<double, 4> declick_offsets_{};
  std::uint64_t declick_countdown_ = 0;
  std::uint64_t declick_length_ = 0;
  bool started_ = false;
  std::array<double, kValueCount> values_;
  std::array<double, 2> crossover_states_{};
  double crossover_ = 0.0;
  double low_gain_ = 1.0;
  double high_gain_ = 1.0;
  std::array<double, 4> cells_{};
  double optical_attack_ = 1.0;
  double optical_release_ = 1.0;
  double peak_ = 0.0;
  double slow_ = 0.0;
  double held_ = 0.0;
  double duck_ = 1.0;
  double peak_decay_ = 0.0;
  double slow_fraction_ = 0.0;
  double pick_floor_ = 0.0;
  double pick_recovery_ = 0.0;
  float sample_rate_;
};

} // namespace fx
