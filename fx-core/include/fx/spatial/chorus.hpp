#pragma once
// The stereo chorus: up to four voices read one stereo line at staggered
// taps, each on its own phase of a sine/triangle LFO (free or on the tempo)
// with a slow quadrature drift, the right reads phase-shifted. Every
// continuous setting glides with an 18 ms one-pole; voice changes fade, and a
// new base delay or tap spread is reached by a 24 ms crossfade.
#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "fx/conditioning/wet_stage.hpp"
#include "fx/history/buffer.hpp"
#include "fx/node/frame.hpp"

namespace fx {

struct StereoChorusSettings {
  double voices = 3.0;
  double lfo_rate_hz = 0.65;
  double cycle_beats = 0.0;
  double base_delay_ms = 9.0;
  double mod_depth_ms = 3.2;
  double tap_spread_ms = 7.0;
  double spread = 0.9;
  double stereo_phase = 110.0;
  double wave_shape = 0.0;
  double drift = 0.18;
  double low_cut_hz = 120.0;
  double high_cut_hz = 9600.0;
  double width = 1.0;
  double gain_db = 0.0;
  double mix = 0.36;

  static constexpr std::size_t kValueCount = 15;
  // The node's values in descriptor order: voices, rate, excursion, base
  // delay, tap spread, phase spread, right phase, wave shape, drift, low cut,
  // high cut, width, gain, mix, cycle in beats.
  static StereoChorusSettings from_values(std::span<const double> values) noexcept;

  // Non-finite values take the defaults above, then the ranges; voices are
  // whole, 1 … 4.
  StereoChorusSettings sanitized() const noexcept;

  friend bool operator==(const StereoChorusSettings&, const StereoChorusSettings&) = default;
};

// A smoothed value {current, target, coefficient}.
struct ChorusSmoothed {
  double current = 0.0;
  double target = 0.0;
  double coefficient = 1.0;

  // One step toward the target; returns the new current value.
  double step() noexcept;
};

// Steps excursion, phase spread, right phase, shape and drift amount once
// and returns their new current values in that order.
std::array<double, 5> advance_chorus_smoothers(ChorusSmoothed& excursion, ChorusSmoothed& phase_spread,
                                               ChorusSmoothed& right_phase, ChorusSmoothed& shape,
                                               ChorusSmoothed& drift_amount) noexcept;

class StereoChorus {
 public:
  static constexpr double kMaximumMs = 78.0;

  // The rate the chorus runs at: 8000 … 384000 Hz, 48000 when not finite.
  static double effective_rate(double sample_rate) noexcept;
  // Two lines of 78 ms at the effective rate.
  static std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> layout(double sample_rate) noexcept;

  // Every smoothed value and the tap glide start at their targets.
  StereoChorus(const DelayLineLayout<2>& layout, double sample_rate, const StereoChorusSettings& settings);

  void set(const StereoChorusSettings& settings) noexcept;
  // Ignored unless positive, finite and new.
  void set_tempo(double bpm) noexcept;
  StereoFrame process(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return lines_.is_silent() && wet_.is_silent(); }

  double sample_rate() const noexcept { return rate_; }
  double tempo() const noexcept { return tempo_; }
  const StereoChorusSettings& settings() const noexcept { return settings_; }
  const StereoHistory& lines() const noexcept { return lines_; }
  const StereoDelayGlide& tap_glide() const noexcept { return tap_glide_; }
  const ChorusSmoothed& lfo_step() const noexcept { return lfo_step_; }
  const ChorusSmoothed& voice_gain(std::size_t i) const noexcept { return voice_gain_[i]; }
  const ChorusSmoothed& mix() const noexcept { return mix_; }
  const ChorusSmoothed& wet_gain() const noexcept { return wet_gain_; }
  double phase() const noexcept { return phase_; }
  double drift_phase() const noexcept { return drift_phase_; }
  const WetStage& wet() const noexcept { return wet_; }

 private:
  void apply() noexcept;
  void set_lfo_target() noexcept;
  std::array<ChorusSmoothed*, 12> smoothed() noexcept;

  StereoHistory lines_;
  double rate_;
  // The drift phase's step, 0.17 Hz at the rate.
  double drift_step_;
  std::array<ChorusSmoothed, 4> voice_gain_;
  double base_samples_ = 0.0;
  double spread_samples_ = 0.0;
  StereoDelayGlide tap_glide_;
  double tempo_ = 120.0;
  StereoChorusSettings settings_;
  double phase_ = 0.0;
  double drift_phase_ = 0.0;
  ChorusSmoothed lfo_step_;
  ChorusSmoothed excursion_;
  ChorusSmoothed phase_spread_;
  ChorusSmoothed right_phase_;
  ChorusSmoothed shape_;
  ChorusSmoothed drift_amount_;
  ChorusSmoothed mix_;
  ChorusSmoothed wet_gain_;
  WetStage wet_;
  bool started_ = false;
  // Set by a frame whose steps left every smoothed value (and the zeroing of
  // a faded voice or mix) where it was: the step is then an identity and is
  // skipped until a target changes. `resting_shares_` are the voices' shares
  // of the output at those gains.
  bool resting_ = false;
  std::array<float, 4> resting_shares_{};
};

} // namespace fx
