#pragma once
// The one-channel modulation engines of the chorus and phaser nodes: a short
// delay line read by up to four modulated voices, and a chain of
// second-order all-pass stages swept by a sine. The audio arithmetic is
// binary32; the LFO phase is accumulated in binary64 (a binary32 sum of a
// small increment stalls or drifts at slow rates and high sample rates) and
// read rounded to binary32.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fx {

struct ChorusSettings {
  std::size_t voices = 3;
  float rate_hz = 0.8f;
  float depth = 0.5f;
  float spread = 0.7f;
  float mix = 0.35f;
  float base_delay_ms = 14.0f;
  float excursion_ms = 6.0f;

  // Voices 0 become 1 and at most 4; a non-finite value takes its default,
  // then each is clamped to its range.
  ChorusSettings sanitised() const noexcept;
};

// The frames of a chorus line at `sample_rate`: 60 ms, formed in binary32,
// rounded up, plus 8.
std::size_t chorus_line_frames(float sample_rate) noexcept;

// One sample's step of the LFO phase (radians) at `rate_hz` and
// `sample_rate`: the chorus wraps with fmod into [0, 2π), the phaser
// subtracts 2π once the phase has passed it.
double chorus_lfo_step(double phase, float rate_hz, float sample_rate) noexcept;
double phaser_lfo_step(double phase, float rate_hz, float sample_rate) noexcept;

class ChorusEngine {
 public:
  // Allocates the line (one allocation); `line_frames` must be at least 6.
  ChorusEngine(std::size_t line_frames, float sample_rate, const ChorusSettings& settings);

  // Depth and mix glide to the new values; the others apply at once.
  void set(const ChorusSettings& settings) noexcept;
  void process(std::span<float> samples) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return nonzero_ == 0; }

  const ChorusSettings& settings() const noexcept { return settings_; }
  std::size_t line_frames() const noexcept { return line_.size(); }
  double phase() const noexcept { return phase_; }
  float depth_current() const noexcept { return depth_current_; }
  float mix_current() const noexcept { return mix_current_; }

 private:
  float process_one(float x) noexcept;
  float behind(std::size_t k) const noexcept;

  std::vector<float> line_;
  std::size_t nonzero_ = 0;
  std::size_t write_ = 0;
  ChorusSettings settings_;
  double phase_ = 0.0;
  float rate_;
  float depth_current_, depth_target_, depth_coefficient_;
  float mix_current_, mix_target_, mix_coefficient_;
};

class PhaserEngine {
 public:
  // Allocates the four per-stage memories; `stages` is 2 to 12.
  PhaserEngine(std::size_t stages, float sample_rate);

  // LFO rate, depth, feedback and mix; a non-finite value takes its default,
  // then each is clamped to its range.
  void set(float rate_hz, float depth, float feedback, float mix) noexcept;
  float process(float x) noexcept;
  void reset() noexcept;
  // True only when every stage memory is exactly 0.
  bool is_silent() const noexcept;

  std::size_t stages() const noexcept { return stages_; }
  double phase() const noexcept { return phase_; }
  float rate_hz() const noexcept { return rate_hz_; }
  float depth() const noexcept { return depth_; }
  float feedback() const noexcept { return feedback_; }
  float mix() const noexcept { return mix_; }

 private:
  std::vector<float> x1_, x2_, y1_, y2_;
  std::size_t stages_;
  double phase_ = 0.0;
  float rate_hz_ = 0.3f;
  float depth_ = 0.8f;
  float feedback_ = 0.5f;
  float mix_ = 0.6f;
  float rate_;
};

} // namespace fx
