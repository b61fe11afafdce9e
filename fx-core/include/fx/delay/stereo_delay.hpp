#pragma once
// The stereo delay: two delay lines whose times are set in milliseconds or in
// beats of the transport tempo, cross-fed feedback through a high-pass and a
// low-pass, one sine modulation of both reads (the right one phase-shifted),
// input-driven ducking of the wet signal, width and dry/wet. A new time is
// reached by a 24 ms crossfade between the old and the new read, never by a
// slide, so time changes do not bend the pitch.
#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "fx/history/buffer.hpp"
#include "fx/node/frame.hpp"

namespace fx {

class StereoDelay {
 public:
  static constexpr std::size_t kValueCount = 15;
  // The longest delay per side: 2000 ms plus the 6 ms of modulation.
  static constexpr double kMaximumMs = 2006.0;

  // Two lines of kMaximumMs at the rate.
  static std::expected<DelayLineLayout<2>, dsp::StorageLayoutError> layout(double sample_rate) noexcept;

  // The lines of `layout` (their two allocations), coefficients from the
  // values in descriptor order. A count other than 15 ends the program.
  StereoDelay(const DelayLineLayout<2>& layout, double sample_rate, std::span<const double> values);

  // Values in descriptor order; a non-finite value takes its default, then
  // each is clamped to its range. Coefficients are recomputed only for the
  // values that changed.
  void set(std::span<const double> values) noexcept;
  StereoFrame process(float left, float right, double tempo_bpm) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  // A side's delay in milliseconds: beats × 60000 / tempo clamped to
  // 1 … 2000 when `beats` is not 0, else `ms`.
  static double side_ms(double ms, double beats, double tempo_bpm) noexcept;

  double sample_rate() const noexcept { return rate_; }
  const StereoHistory& lines() const noexcept { return lines_; }
  const DelayGlide& glide_left() const noexcept { return glide_left_; }
  const DelayGlide& glide_right() const noexcept { return glide_right_; }
  const std::array<double, kValueCount>& values() const noexcept { return params_; }
  double phase() const noexcept { return phase_; }
  float duck_envelope() const noexcept { return duck_envelope_; }
  float duck_amount() const noexcept { return duck_amount_; }
  float duck_release() const noexcept { return duck_release_; }
  float lowcut_coefficient() const noexcept { return lowcut_coefficient_; }
  float highcut_coefficient() const noexcept { return highcut_coefficient_; }
  std::array<float, 4> filter_states() const noexcept {
    return {lowcut_left_, lowcut_right_, highcut_left_, highcut_right_};
  }

 private:
  StereoHistory lines_;
  double rate_;
  DelayGlide glide_left_;
  DelayGlide glide_right_;
  float lowcut_left_ = 0.0f;
  float lowcut_right_ = 0.0f;
  float highcut_left_ = 0.0f;
  float highcut_right_ = 0.0f;
  double phase_ = 0.0;
  double phase_sin_ = 0.0;
  double phase_cos_ = 1.0;
  std::array<double, kValueCount> params_{};
  float duck_envelope_ = 0.0f;
  float duck_attack_ = 0.0f;
  float duck_release_ = 0.0f;
  float duck_amount_ = 0.0f;
  float lowcut_coefficient_ = 0.0f;
  float highcut_coefficient_ = 0.0f;
  bool prepared_ = false;
};

// The one-pole low-pass coefficient √((2 + r)·r) − r, r = 2·sin²(π·f/rate).
float one_pole_lowpass_coefficient(double hz, double sample_rate) noexcept;

} // namespace fx
