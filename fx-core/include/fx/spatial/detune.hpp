#pragma once
// The stereo detune: two pitch-shifted voices for doubling. Each voice reads
// a band-limited copy of the input from a line whose read position drifts
// at a constant rate around the voice's delay; when it has drifted too far
// it jumps back to a waveform-matched position with a 6 ms crossfade. A
// slow sine wobbles each detune, a transient detector ducks the voices on
// attacks, and each voice has an equal-power pan.
#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "filter/svf.hpp"
#include "fx/history/buffer.hpp"
#include "fx/history/line_layout.hpp"
#include "fx/node/frame.hpp"
#include "fx/parameters.hpp"

namespace fx {

struct DetuneVoice {
  bool splicing = false;
  // The read position the crossfade leaves; it keeps drifting meanwhile.
  double old_delay = 0.0;
  std::size_t splice_length = 0;
  std::size_t splice_step = 0;
  // The voice's delay in samples.
  double base = 0.0;
  // Drift of the read position relative to `base`, in samples.
  double offset = 0.0;
  float pan_left = 0.0f;
  float pan_right = 0.0f;
  // 2^(cents/1200).
  double ratio = 1.0;
  // Drift LFO phase in cycles.
  double drift_phase = 0.0;
  float peak = 0.0f;
  float slow = 0.0f;
  float hold = 0.0f;
};

class StereoDetune {
 public:
  static constexpr std::size_t kValueCount = 17;
  enum Value : std::size_t {
    dry,
    wet,
    a_detune,
    b_detune,
    a_delay_ms,
    a_level,
    a_pan,
    b_delay_ms,
    b_level,
    b_pan,
    low_cut_hz,
    high_cut_hz,
    drift_cents,
    lfo_rate_hz,
    protection,
    duck_release_ms,
    source,
  };
  using Range = ParameterRange;
  static constexpr std::array<Range, kValueCount> kRanges = {{
      {0.0, 1.5, 1.0},
      {0.0, 1.5, 1.0},
      {-50.0, 50.0, -9.0},
      {-50.0, 50.0, 12.0},
      {6.0, 120.0, 17.0},
      {0.0, 1.0, 0.28},
      {-1.0, 1.0, -0.84},
      {6.0, 120.0, 28.0},
      {0.0, 1.0, 0.28},
      {-1.0, 1.0, 0.84},
      {0.0, 900.0, 130.0},
      {1200.0, 18000.0, 8800.0},
      {0.0, 12.0, 1.5},
      {0.05, 2.5, 0.31},
      {0.0, 1.0, 0.45},
      {12.0, 240.0, 68.0},
      {0.0, 1.0, 0.0},
  }};
  static constexpr double kLineMs = 147.0;

  // Two lines of 147 ms at the rate.
  static std::expected<DelayLineLayout<2>, delay_layout::Error> layout(float sample_rate) noexcept;

  // Allocates the two lines. A layout shorter than `layout(sample_rate)`
  // or a value count other than 17 ends the thread.
  StereoDetune(float sample_rate, const DelayLineLayout<2>& lines, std::span<const double> values);

  // Non-finite values take their defaults and every value is clamped;
  // nothing happens when no value changed bit for bit.
  void set(std::span<const double> values) noexcept;
  StereoFrame process(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept;

  // Voice 0 reads the left line, voice 1 the right, blended toward the
  // other line by half the smoothed source.
  float read_source(std::size_t voice, double position) const noexcept;

  float sample_rate() const noexcept { return sample_rate_; }
  const DetuneVoice& voice(std::size_t i) const noexcept { return voices_[i]; }
  const StereoHistory& lines() const noexcept { return lines_; }
  float smoothed_source() const noexcept { return source_; }
  const std::array<double, kValueCount>& values() const noexcept { return values_; }
  const filter::SvfSection64& low_cut(std::size_t channel) const noexcept { return low_cut_[channel]; }
  const filter::SvfSection64& high_cut(std::size_t channel) const noexcept { return high_cut_[channel]; }

 private:
  void rest_voices() noexcept;
  float voice_sample(std::size_t index, double multiplier, double limit13, std::size_t splice_length) noexcept;

  StereoHistory lines_;
  std::array<DetuneVoice, 2> voices_{};
  std::array<filter::SvfSection64, 2> low_cut_{};
  std::array<filter::SvfSection64, 2> high_cut_{};
  std::array<double, kValueCount> values_{};
  float sample_rate_;
  double rate_;
  float source_ = 0.0f;
  double fast_;
  double peak_decay_;
  double slow_coefficient_;
  double recovery_ = 1.0;
};

} // namespace fx
