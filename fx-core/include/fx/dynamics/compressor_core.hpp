#pragma once
// The shared dynamics core: a filtered peak/RMS sidechain detector, a
// soft-knee gain curve with attack, release, hold, reduction limit and
// program-dependent release, and a stereo link between one gain for both
// channels and one gain per channel. Arithmetic is binary32 except the
// detector's filters and mean squares and the smoothers.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "fx/conditioning/cut_filter.hpp"
#include "fx/smoother.hpp"

namespace fx {

// powf(10, dB / 20) in binary32.
inline float db_to_gain_f32(float db) noexcept { return std::pow(10.0f, db / 20.0f); }
inline float log10_f32(float x) noexcept { return std::log10(x); }

// A binary32 function's last result, kept with the bits of its argument:
// while the argument repeats bit for bit the stored result is the one the
// call returns.
template <float (*Function)(float)>
class LastResultOf {
 public:
  explicit LastResultOf(float argument) noexcept : argument_(argument), result_(Function(argument)) {}

  float operator()(float x) noexcept {
    if (std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(argument_)) {
      argument_ = x;
      result_ = Function(x);
    }
    return result_;
  }

 private:
  float argument_;
  float result_;
};

using DbToGain = LastResultOf<db_to_gain_f32>;
using Log10Of = LastResultOf<log10_f32>;

struct DynamicsLevels {
  float threshold_db = -20.0f;
  float ratio = 4.0f;
  float attack_ms = 10.0f;
  float release_ms = 120.0f;
  float knee_db = 6.0f;
  float makeup_db = 0.0f;

  // Non-finite values take the defaults above, then each is clamped
  // (threshold −120…0, ratio 1…100, attack 0.01…1000, release 1…5000,
  // knee 0…48, makeup −24…48).
  DynamicsLevels sanitized() const noexcept;
};

class GainComputer {
 public:
  GainComputer() noexcept : GainComputer(48000.0f, {}) {}
  // Zeroed state; the rate is raised to at least 1000.
  GainComputer(float sample_rate, const DynamicsLevels& levels) noexcept;

  // New levels and coefficients; keeps the gain, program and hold state.
  void update(const DynamicsLevels& levels) noexcept;
  // Reduction limit 0…72 dB (0 = none), hold 0…500 ms, program release 0…1.
  void set_release_behaviour(float range_db, float hold_ms, float program_release) noexcept;
  // Advances `gain_db` by one sample for a detector level.
  void step(float level) noexcept;
  // The target gain change in dB of a level, before smoothing.
  float target_db(float level) const noexcept;

  // Takes over the gain, program and hold state of another computer.
  void follow(const GainComputer& other) noexcept;
  // Gain, program and hold state to 0.
  void clear() noexcept;

  const DynamicsLevels& levels() const noexcept { return levels_; }
  float gain_db() const noexcept { return gain_db_; }
  // powf(10, gain_db / 20), without the call while gain_db rests.
  float gain() noexcept { return gain_(gain_db_); }
  float makeup_gain() const noexcept { return makeup_gain_; }
  float sample_rate() const noexcept { return rate_; }
  float attack_coefficient() const noexcept { return attack_coefficient_; }
  float release_coefficient() const noexcept { return release_coefficient_; }
  float slow_release_coefficient() const noexcept { return slow_release_coefficient_; }
  float range_db() const noexcept { return range_db_; }
  float program_state() const noexcept { return program_state_; }
  std::uint64_t hold_samples() const noexcept { return hold_samples_; }
  std::uint64_t hold_counter() const noexcept { return hold_counter_; }

 private:
  void recompute() noexcept;
  // target_db with the logarithm taken through `log10`.
  template <class Log10>
  float curve(float level, Log10&& log10) const noexcept;

  DynamicsLevels levels_;
  std::uint64_t hold_samples_ = 0;
  std::uint64_t hold_counter_ = 0;
  float range_db_ = 0.0f;
  float program_release_ = 0.0f;
  float program_state_ = 0.0f;
  float smooth_coefficient_ = 0.0f;
  float slow_release_coefficient_ = 0.0f;
  float rate_ = 48000.0f;
  float attack_coefficient_ = 0.0f;
  float release_coefficient_ = 0.0f;
  float makeup_gain_ = 1.0f;
  float gain_db_ = 0.0f;
  // 1 / ratio − 1, from the levels.
  float slope_ = 0.0f;
  // Detector magnitudes at or below this give a target of exactly 0 dB
  // without the logarithm (see recompute).
  double quiet_limit_ = 0.0;
  Log10Of log10_{1.0f};
  DbToGain gain_{0.0f};
};

struct DetectorOutput {
  std::array<float, 2> sidechain{};
  std::array<float, 2> level{};
};

class SidechainDetector {
 public:
  SidechainDetector() noexcept : SidechainDetector(48000.0) {}
  explicit SidechainDetector(double sample_rate) noexcept;

  // With `running` false every change takes effect at once.
  void configure(double low_cut_hz, double high_cut_hz, double detector_ms, double rms_blend, bool running) noexcept;
  void clear() noexcept;
  DetectorOutput process(float left, float right) noexcept;

  const CutFilterPair& filters() const noexcept { return filters_; }
  const OnePoleSmoother& rms_coefficient() const noexcept { return rms_coefficient_; }
  const OnePoleSmoother& rms_blend() const noexcept { return rms_blend_; }

 private:
  std::array<double, 2> mean_square_{};
  CutFilterPair filters_;
  double rate_;
  OnePoleSmoother rms_coefficient_;
  OnePoleSmoother rms_blend_;
};

struct DetectionSettings {
  float low_cut_hz = 0.0f;
  float high_cut_hz = 0.0f;
  float detector_ms = 12.0f;
  float rms_blend = 0.0f;
  float range_db = 0.0f;
  float hold_ms = 0.0f;
  float program_release = 0.0f;
  float stereo_link = 1.0f;
  bool listen = false;
};

struct CoreOutput {
  float left = 0.0f;
  float right = 0.0f;
  // Linear, makeup included.
  float gain_left = 1.0f;
  float gain_right = 1.0f;
  std::array<float, 2> sidechain{};
  float listen = 0.0f;
};

class CompressorCore {
 public:
  CompressorCore() noexcept : CompressorCore(48000.0f, {}) {}
  // The rate (non-finite 48000) is clamped to 8000…384000.
  CompressorCore(float sample_rate, const DynamicsLevels& levels) noexcept;

  // Does nothing when the six levels equal those applied.
  void set_levels(const DynamicsLevels& levels) noexcept;
  // Does nothing when every setting equals the applied one.
  void set_detection(const DetectionSettings& settings) noexcept;
  // Clears signal state and snaps the smoothers; keeps the settings.
  void reset() noexcept;
  CoreOutput process(float left, float right) noexcept;

  const SidechainDetector& detector() const noexcept { return detector_; }
  const GainComputer& linked() const noexcept { return linked_; }
  const GainComputer& left() const noexcept { return left_; }
  const GainComputer& right() const noexcept { return right_; }
  const OnePoleSmoother& link() const noexcept { return link_; }
  const OnePoleSmoother& listen() const noexcept { return listen_; }
  bool running() const noexcept { return running_; }

 private:
  SidechainDetector detector_;
  GainComputer linked_;
  GainComputer left_;
  GainComputer right_;
  OnePoleSmoother link_;
  OnePoleSmoother listen_;
  DbToGain gain_left_{0.0f};
  DbToGain gain_right_{0.0f};
  DetectionSettings detection_;
  // 0 or 1: the listen flag applied; 2: nothing applied yet.
  std::uint8_t detection_state_ = 2;
  bool running_ = false;
};

} // namespace fx
