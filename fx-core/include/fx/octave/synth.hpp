#pragma once
// The octave synth: a monophonic pitch-tracking generator of the octave
// below, two octaves below and the octave above the played note, from one
// phase accumulator, coloured with the third and fifth harmonics, enveloped
// by the input level, high-passed below the audio range, low-passed and
// added to the dry signal.
#include <array>
#include <cstddef>
#include <span>

#include "fx/node/frame.hpp"
#include "fx/parameters.hpp"
#include "fx/octave/detector.hpp"

namespace fx {

class OctaveSynth {
 public:
  static constexpr std::size_t kValueCount = 15;
  enum Value : std::size_t {
    dry,
    down_one,
    down_two,
    up_one,
    sub_colour,
    upper_colour,
    subsonic_hz,
    cutoff_hz,
    tracking_low_hz,
    tracking_high_hz,
    lock_confidence,
    note_floor_db,
    attack_ms,
    release_ms,
    glide_ms,
  };
  using Range = ParameterRange;
  static constexpr std::array<Range, kValueCount> kRanges = {{
      {0.0, 1.5, 1.0},
      {0.0, 1.5, 0.55},
      {0.0, 1.5, 0.2},
      {0.0, 1.5, 0.0},
      {0.0, 1.0, 0.28},
      {0.0, 1.0, 0.38},
      {0.0, 60.0, 18.0},
      {80.0, 8000.0, 2400.0},
      {24.0, 210.0, 27.0},
      {65.0, 440.0, 350.0},
      {0.6, 0.98, 0.88},
      {-75.0, -12.0, -48.0},
      {1.0, 120.0, 8.0},
      {10.0, 750.0, 100.0},
      {0.0, 140.0, 14.0},
  }};

  // A value count other than 15 ends the thread with "octave descriptor
  // shape".
  OctaveSynth(float sample_rate, std::span<const double> values);

  // Non-finite values take their defaults and every value is clamped; only
  // coefficients whose source changed are recomputed.
  void set_parameters(std::span<const double> values) noexcept;
  StereoFrame process_frame(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return envelope_ == 0.0 && high1_ == 0.0f && high2_ == 0.0f && low_ == 0.0f; }

  float sample_rate() const noexcept { return sample_rate_; }
  const OctavePitchDetector& tracker() const noexcept { return tracker_; }
  double locked_frequency() const noexcept { return locked_; }
  double locked_confidence() const noexcept { return locked_confidence_; }
  bool has_previous_candidate() const noexcept { return has_previous_; }
  double previous_candidate() const noexcept { return previous_; }
  double glided_frequency() const noexcept { return glided_; }
  double envelope() const noexcept { return envelope_; }
  double phase() const noexcept { return phase_; }
  double level() const noexcept { return level_; }
  double glide_coefficient() const noexcept { return glide_; }
  double subsonic_coefficient() const noexcept { return subsonic_; }
  double cutoff_coefficient() const noexcept { return cutoff_; }
  const std::array<double, kValueCount>& values() const noexcept { return values_; }

  // The fade of a voice's fifth harmonic at frequency f: 1 up to 5f/rate =
  // 0.40, 0 from 0.46.
  static double fifth_fade(double frequency, double rate) noexcept;

 private:
  void take_reading(const PitchReading& reading) noexcept;

  OctavePitchDetector tracker_;
  std::array<double, kValueCount> values_;
  float sample_rate_;
  double rate_;
  double detector_coefficient_;
  double power_ = 0.0;
  double level_ = 0.0;
  double locked_ = 0.0;
  double locked_confidence_ = 0.0;
  bool has_previous_ = false;
  double previous_ = 0.0;
  double previous_confidence_ = 0.0;
  double glided_ = 0.0;
  double envelope_ = 0.0;
  double phase_ = 0.0;
  double attack_ = 1.0;
  double release_ = 1.0;
  double glide_ = 1.0;
  double floor_gain_ = 0.0;
  double subsonic_ = 0.0;
  double cutoff_ = 1.0;
  float high1_ = 0.0f;
  float high2_ = 0.0f;
  float low_ = 0.0f;
};

} // namespace fx
