#pragma once
// Pitch of a monophonic line for the octave synth: each stereo frame is
// band-limited, the stream is decimated to about 3 kHz, sliding-window
// correlation sums are kept for every candidate period, and every few
// milliseconds the period is picked from the normalised correlation peaks,
// with a correction toward a near-integer multiple above the tracking range.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filter/svf.hpp"

namespace fx {

struct PitchReading {
  // Analysed, nothing found.
  static constexpr std::uint64_t kNone = 0;
  // Pitch found: frequency in Hz, confidence at most 1.
  static constexpr std::uint64_t kPitch = 1;
  // No analysis on this frame.
  static constexpr std::uint64_t kPending = 2;

  std::uint64_t tag = kPending;
  double frequency = 0.0;
  double confidence = 0.0;
};

// Sets both states of every section given to 0; coefficients stay.
void clear_sections(std::span<filter::SvfSection64> sections) noexcept;

class OctavePitchDetector {
 public:
  static constexpr std::size_t kHistory = 512;
  static constexpr std::size_t kLags = 276;
  static constexpr std::array<double, 4> kLowPassQ = {0.5097955791041592, 0.6013448869350453, 0.8999762231364156,
                                                      2.5629154477415055};

  explicit OctavePitchDetector(float sample_rate) noexcept;

  void reset() noexcept;
  // Filters the frame in place (high-pass, then the 8th-order low-pass) and
  // reports what this frame's analysis found, if one ran.
  PitchReading push(std::array<double, 2>& frame, double upper_limit_hz) noexcept;

  std::uint64_t decimation() const noexcept { return decimation_; }
  double decimated_rate() const noexcept { return decimated_rate_; }
  double low_pass_hz() const noexcept { return low_pass_hz_; }
  std::uint64_t maximum_lag() const noexcept { return maximum_lag_; }
  std::uint64_t window() const noexcept { return window_; }
  std::uint64_t analysis_interval() const noexcept { return analysis_interval_; }
  // Frames of a fresh history whose lags are never used.
  std::uint64_t skip() const noexcept { return skip_; }
  std::uint64_t filled() const noexcept { return filled_; }
  const filter::SvfSection64& high_pass(std::size_t channel) const noexcept { return high_pass_[channel]; }
  const filter::SvfSection64& low_pass(std::size_t channel, std::size_t stage) const noexcept {
    return low_pass_[channel][stage];
  }

 private:
  struct Sums {
    double cross = 0.0;
    double energy_now = 0.0;
    double energy_lagged = 0.0;
  };

  PitchReading analyse(double upper_limit_hz) const noexcept;
  double correlation(std::size_t lag) const noexcept;

  std::array<std::array<double, 2>, kHistory> history_{};
  std::array<Sums, kLags> sums_{};
  std::array<filter::SvfSection64, 2> high_pass_{};
  std::array<std::array<filter::SvfSection64, 4>, 2> low_pass_{};
  std::size_t write_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t decimation_countdown_ = 1;
  std::uint64_t decimation_ = 1;
  std::uint64_t analysis_countdown_ = 1;
  std::uint64_t analysis_interval_ = 1;
  std::uint64_t window_ = 1;
  std::uint64_t maximum_lag_ = 1;
  std::uint64_t skip_ = 0;
  double decimated_rate_ = 3000.0;
  double low_pass_hz_ = 840.0;
};

// The name the octave synth knows its tracker by.
using OctavePitchTracker = OctavePitchDetector;

} // namespace fx
