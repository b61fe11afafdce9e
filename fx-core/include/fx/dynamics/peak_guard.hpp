#pragma once
// An output guard that keeps every sample inside a linear ceiling: instant
// reduction, optional hold, and a release that slows after deep reduction
// when program release is set.
#include <cstdint>

#include "fx/node/frame.hpp"

namespace fx {

// The settings of an output peak guard.
struct PeakGuardSettings {
  // The binary32 value nearest 20·log10(0.95).
  static constexpr float kDefaultCeilingDb = -0.4455280005931854f;

  float ceiling_db = kDefaultCeilingDb;
  float release_ms = 60.0f;
  float hold_ms = 0.0f;
  float program_release_percent = 0.0f;

  // Non-finite values take the defaults above; then ceiling −18…0 dB,
  // release 5…1000 ms, hold 0…100 ms, program release 0…100 %.
  void sanitize() noexcept;
};
using PeakGuardConfig = PeakGuardSettings;

class PeakGuard {
 public:
  PeakGuard() noexcept : PeakGuard(48000.0f, PeakGuardSettings{}) {}
  // The settings are sanitised first; the rate (non-finite 48000) is clamped
  // to 1000…768000. The default ceiling of −0.445528 dB is exactly 0.95.
  PeakGuard(float sample_rate, PeakGuardSettings settings) noexcept;

  // Ceiling (non-finite 0.95) 0.01…1 linear, release (non-finite 60)
  // 1…5000 ms; hold and program release stay.
  void configure(float ceiling, float release_ms) noexcept;
  StereoFrame process(float left, float right) noexcept;
  // Gain 1, program and hold state 0.
  void reset() noexcept;

  float ceiling() const noexcept { return ceiling_; }
  float gain() const noexcept { return gain_; }
  float sample_rate() const noexcept { return rate_; }
  float release_coefficient() const noexcept { return release_coefficient_; }
  std::uint32_t hold_samples() const noexcept { return hold_samples_; }

 private:
  void set_release(float release_ms) noexcept;

  float rate_;
  float ceiling_ = 0.95f;
  float release_coefficient_ = 0.0f;
  float slow_release_coefficient_ = 0.0f;
  std::uint32_t hold_samples_ = 0;
  float program_release_ = 0.0f;
  float smooth_coefficient_ = 0.0f;
  float program_state_ = 0.0f;
  std::uint32_t hold_counter_ = 0;
  float gain_ = 1.0f;
};

} // namespace fx
