#pragma once
// The echo: a stereo feedback delay whose time glides at most half a sample
// per sample, with a low-pass in the feedback path, optional ping-pong
// cross-feedback, a left/right offset and the wet output stage. Its dry path
// is the input itself, so it adds no latency.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "dsp/memory/resources.hpp"
#include "fx/conditioning/wet_stage.hpp"
#include "fx/history/buffer.hpp"

namespace fx {

// A smoothed value {current, target, coefficient}; a coefficient of 1 jumps.
struct EchoSmoothed {
  double current = 0.0;
  double target = 0.0;
  double coefficient = 1.0;

  double step() noexcept;
};

// The first six parameters in descriptor order.
struct EchoSettings {
  double delay_ms = 350.0;
  double feedback = 0.35;
  double mix = 0.25;
  double damping_hz = 4500.0;
  double slew_ms = 80.0;
  bool ping_pong = false;

  // Ping-pong is on from 0.5.
  static EchoSettings from_values(std::span<const double, 6> values) noexcept;
};

// Frames per side for the longest delay M ms:
// max(ceil(max(M, 1) × max(rate, 1000) / 1000), 12) + 4; a count of 2^61 − 4
// or more is CapacityOverflow.
std::expected<std::size_t, dsp::StorageLayoutError> echo_history_frames(double maximum_delay_ms,
                                                                       double sample_rate) noexcept;
// Bytes of both histories, 8 × max(frames, 12) + 32 with the frame count
// formed in binary32. A count that cannot be addressed is a broken invariant.
std::uint64_t echo_storage_bytes(double maximum_delay_ms, double sample_rate);

class Echo {
 public:
  // Two zeroed histories of `history_frames` each (their two allocations),
  // then the settings, with every smoothed value starting at its target.
  Echo(std::size_t history_frames, double sample_rate, const EchoSettings& settings);

  // Non-finite values take their defaults; then delay 1 … N − 2 samples,
  // feedback 0 … 0.98, mix 0 … 1, feedback low-pass 200 Hz … 0.45 × rate,
  // time constant 0 … 5000 ms.
  void set(const EchoSettings& settings) noexcept;
  void configure(const EchoSettings& settings) noexcept { set(settings); }
  // −100 … 100 ms; positive delays the right side. Non-finite is ignored.
  void set_offset(double stereo_offset_ms) noexcept;

  // min(left.size(), right.size()) frames in place.
  void process(std::span<float> left, std::span<float> right) noexcept;

  void reset() noexcept;
  bool is_silent() const noexcept;
  static std::uint64_t history_bytes(double maximum_delay_ms, double sample_rate) {
    return echo_storage_bytes(maximum_delay_ms, sample_rate);
  }

  WetStage& wet() noexcept { return wet_; }
  const WetStage& wet() const noexcept { return wet_; }
  std::size_t history_frames() const noexcept { return left_.length(); }
  const History& left_history() const noexcept { return left_; }
  const History& right_history() const noexcept { return right_; }
  double sample_rate() const noexcept { return rate_; }
  double samples_per_ms() const noexcept { return samples_per_ms_; }
  double delay_current() const noexcept { return delay_current_; }
  double delay_target() const noexcept { return delay_target_; }
  double delay_coefficient() const noexcept { return delay_coefficient_; }
  double damping_coefficient() const noexcept { return damping_coefficient_; }
  const EchoSmoothed& feedback() const noexcept { return feedback_; }
  const EchoSmoothed& mix() const noexcept { return mix_; }
  double offset_current() const noexcept { return offset_current_; }
  double offset_target() const noexcept { return offset_target_; }
  bool ping_pong() const noexcept { return ping_pong_; }
  bool started() const noexcept { return started_; }
  bool offset_started() const noexcept { return offset_started_; }

 private:
  double read(const History& history, double delay) const noexcept;

  History left_;
  History right_;
  double rate_;
  double delay_current_ = 1.0;
  double delay_target_ = 1.0;
  double delay_coefficient_ = 1.0;
  EchoSmoothed feedback_;
  EchoSmoothed mix_;
  double damping_coefficient_ = 1.0;
  double damp_left_ = 0.0;
  double damp_right_ = 0.0;
  double samples_per_ms_;
  double offset_coefficient_;
  double offset_current_ = 0.0;
  double offset_target_ = 0.0;
  bool offset_started_ = false;
  WetStage wet_;
  bool ping_pong_ = false;
  bool started_ = false;
};

// The name the runtime knows the echo by.
using EchoEngine = Echo;

} // namespace fx
