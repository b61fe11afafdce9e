#pragma once
// The expander's gate: a per-channel gain computer with hysteresis and hold,
// and the lookahead delay that lets the detector run ahead of the audio.
#include <array>
#include <cstdint>
#include <memory>

#include "fx/node/kinds.hpp"

namespace fx {

// Shared by the three gates of one expander.
struct GateSettings {
  double threshold_db = -40.0;
  double hysteresis_db = 4.0;
  // Expansion ratio, 1…20.
  double ratio = 3.0;
  double knee_db = 6.0;
  // Maximum attenuation, positive dB.
  double range_db = 30.0;
  double open_coefficient = 1.0;
  double close_coefficient = 1.0;
  // Hold in samples plus the lookahead length in frames.
  std::uint64_t hold_samples = 0;
};

struct ExpanderGate {
  std::uint64_t hold_counter = 0;
  // The attenuation the static curve asks for, positive dB.
  double target_db = 0.0;
  // The smoothed attenuation, positive dB.
  double attenuation_db = 0.0;
  bool open = false;

  // Advances the gate by one sample for a level in dB.
  void update(double level_db, const GateSettings& settings) noexcept;
};
using ExpanderDetector = ExpanderGate;

// 0, 96, 240 or 480 frames.
std::uint64_t lookahead_frames(ExpanderLookahead lookahead) noexcept;

// Frames of four binary32 values: dry left, dry right, sidechain left,
// sidechain right. Counts its non-zero values so silence is O(1).
class LookaheadDelay {
 public:
  using Frame = std::array<float, 4>;

  // Allocates the zeroed buffer once.
  explicit LookaheadDelay(ExpanderLookahead lookahead);

  // The frame that entered `frames()` calls earlier (zeros at first); with
  // no lookahead the given frame.
  Frame exchange(const Frame& frame) noexcept;
  Frame process(const Frame& frame) noexcept { return exchange(frame); }
  // Every value 0, position 0.
  void clear() noexcept;

  std::uint64_t frames() const noexcept { return frames_; }
  std::uint64_t nonzero() const noexcept { return nonzero_; }
  std::uint64_t position() const noexcept { return position_; }

 private:
  std::unique_ptr<float[]> buffer_;
  std::uint64_t nonzero_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t position_ = 0;
};

} // namespace fx
