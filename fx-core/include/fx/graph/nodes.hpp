#pragma once
// The node objects the runtime runs directly: echo, plate reverb, soft
// clipper, chorus and phaser. Each keeps the values it last applied and
// reconfigures its engines only when one of them changed bit for bit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fx/delay/echo.hpp"
#include "fx/distortion/saturation.hpp"
#include "fx/modulation/engine.hpp"
#include "fx/node/frame.hpp"
#include "fx/reverb/plate.hpp"

namespace fx {

// Ten values: delay, feedback, mix, feedback low-pass, time constant,
// ping-pong, left/right offset, wet low cut, wet high cut, wet width.
class EchoNode {
 public:
  static constexpr std::size_t kValueCount = 10;
  EchoNode(std::size_t history_frames, float sample_rate, std::span<const double> values);

  void update(std::span<const double> values) noexcept;
  StereoFrame process(StereoFrame x) noexcept;
  // process() over every frame, in place and in order, with the engine's
  // block render.
  void process_frames(std::span<StereoFrame> frames) noexcept;
  void reset() noexcept { engine_.reset(); }
  bool is_silent() const noexcept { return engine_.is_silent(); }
  const EchoEngine& engine() const noexcept { return engine_; }

 private:
  EchoEngine engine_;
  std::array<double, kValueCount> applied_;
};

// Nine values: decay, damping, mix, pre-delay, input diffusion, tank
// diffusion, wet low cut, wet high cut, wet width.
class ReverbNode {
 public:
  static constexpr std::size_t kValueCount = 9;
  ReverbNode(const PlateReverbLayout& layout, std::span<const double> values);

  void update(std::span<const double> values) noexcept;
  StereoFrame process(StereoFrame x) noexcept;
  void reset() noexcept { plate_.reset(); }
  bool is_silent() const noexcept { return plate_.is_silent(); }
  const PlateReverb& plate() const noexcept { return plate_; }
  const PlateReverbLayout& layout() const noexcept { return layout_; }

 private:
  void apply_main(std::span<const double> v) noexcept;

  PlateReverbLayout layout_;
  PlateReverb plate_;
  std::array<double, kValueCount> applied_;
};

// Drive in dB and output gain; the curve is the kind's.
class SoftClipperNode {
 public:
  SoftClipperNode(ClipperCurve curve, std::span<const double> values) noexcept;

  void update(std::span<const double> values) noexcept;
  StereoFrame process(StereoFrame x) const noexcept;
  bool is_silent() const noexcept;
  ClipperCurve curve() const noexcept { return channels_[0].curve; }
  const std::array<SoftClipperChannel, 2>& channels() const noexcept { return channels_; }

 private:
  float drive_db_;
  float output_gain_;
  std::array<SoftClipperChannel, 2> channels_;
};

// Seven values: voices, LFO rate, depth, spread, mix, base delay, excursion.
class ChorusNode {
 public:
  static constexpr std::size_t kValueCount = 7;
  ChorusNode(std::size_t line_frames, float sample_rate, std::span<const double> values);

  void update(std::span<const double> values) noexcept;
  StereoFrame process_sample(StereoFrame x) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return left_.is_silent() && right_.is_silent(); }
  const ChorusEngine& left() const noexcept { return left_; }
  const ChorusEngine& right() const noexcept { return right_; }
  std::size_t line_frames() const noexcept { return left_.line_frames(); }

 private:
  static ChorusSettings settings(const std::array<float, kValueCount>& v) noexcept;

  ChorusEngine left_;
  ChorusEngine right_;
  std::array<float, kValueCount> applied_;
};

// Four values: LFO rate, depth, feedback, mix; the stage count is the kind's.
class PhaserNode {
 public:
  static constexpr std::size_t kValueCount = 4;
  PhaserNode(std::uint32_t stages, float sample_rate, std::span<const double> values);

  void update(std::span<const double> values) noexcept;
  StereoFrame process(StereoFrame x) noexcept { return {left_.process(x.left), right_.process(x.right)}; }
  void reset() noexcept;
  bool is_silent() const noexcept { return left_.is_silent() && right_.is_silent(); }
  std::uint32_t stages() const noexcept { return stages_; }
  const PhaserEngine& left() const noexcept { return left_; }
  const PhaserEngine& right() const noexcept { return right_; }

 private:
  void write(const std::array<float, kValueCount>& raw) noexcept;

  PhaserEngine left_;
  PhaserEngine right_;
  std::array<float, kValueCount> applied_;
  std::uint32_t stages_;
};

} // namespace fx
