#pragma once
// The pattern delay: eight taps A to H read one stereo line at multiples of a
// base time (milliseconds or a note division of the tempo), each with its own
// level and pan. One selectable tap is fed back through crossfeed, a low-cut
// and high-cut pair and a soft limit; the tap sum is ducked by the input,
// passed through the wet stage and trimmed. Tap times and the fed-back tap
// change by 24 ms crossfades.
#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "fx/conditioning/cut_filter.hpp"
#include "fx/conditioning/wet_stage.hpp"
#include "fx/history/buffer.hpp"
#include "fx/node/frame.hpp"

namespace fx {

class PatternDelay {
 public:
  static constexpr std::size_t kValueCount = 38;
  static constexpr std::size_t kTaps = 8;
  // Four times the longest base time of 1500 ms.
  static constexpr double kMaximumMs = 6000.0;

  static std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> layout(double sample_rate) noexcept;

  // A count other than 38 ends the program.
  PatternDelay(const DelayLineLayout<2>& layout, double sample_rate, std::span<const double> values);

  // Keeps the values in descriptor order (a non-finite value takes its
  // default, then its range) for the next samples; the coefficients that
  // depend on values 6 to 13 follow at the next periodic refresh.
  void store(std::span<const double> values) noexcept;
  StereoFrame process(float left, float right, double tempo_bpm) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  // The base time in ms: a division's beats at the tempo (120 when the tempo
  // is not positive and finite) or the free time, clamped to 20 … 1500.
  static double base_ms(double free_ms, double division, double tempo_bpm) noexcept;

  double sample_rate() const noexcept { return rate_; }
  const StereoHistory& lines() const noexcept { return lines_; }
  const std::array<DelayGlide, kTaps>& tap_glides() const noexcept { return tap_glides_; }
  const TapGlide& feedback_tap_glide() const noexcept { return feedback_tap_; }
  const std::array<double, kValueCount>& values() const noexcept { return params_; }
  const CutFilterPair& feedback_filter() const noexcept { return feedback_filter_; }
  const WetStage& wet() const noexcept { return wet_; }
  float duck_envelope() const noexcept { return duck_envelope_; }
  float duck_amount() const noexcept { return duck_amount_; }
  float duck_release() const noexcept { return duck_release_; }
  float trim() const noexcept { return trim_; }
  std::size_t refresh_countdown() const noexcept { return countdown_; }

 private:
  void refresh() noexcept;

  std::array<DelayGlide, kTaps> tap_glides_;
  std::array<double, 8> cache_;
  StereoHistory lines_;
  TapGlide feedback_tap_;
  std::array<double, kValueCount> params_{};
  double rate_;
  CutFilterPair feedback_filter_;
  std::size_t countdown_ = 0;
  std::size_t refresh_interval_;
  WetStage wet_;
  float duck_envelope_ = 0.0f;
  float duck_attack_;
  float duck_release_ = 0.0f;
  float duck_amount_ = 0.0f;
  float trim_ = 1.0f;
  bool prepared_ = false;
};

// |x| ≤ 1 unchanged, else sign(x)·(2 − 1/|x|): never reaches 2.
double pattern_soft_limit(double x) noexcept;

} // namespace fx
