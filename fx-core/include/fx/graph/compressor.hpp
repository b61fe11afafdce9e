#pragma once
// The compressor node and the linked bus dynamics node: parameter
// bookkeeping around the shared dynamics core, the parallel mix, the
// sidechain listen switch and the output peak guard.
#include <array>
#include <span>

#include "fx/dynamics/compressor_core.hpp"
#include "fx/dynamics/peak_guard.hpp"
#include "fx/graph/studio.hpp"
#include "fx/node/frame.hpp"

namespace fx {

class CompressorNode {
 public:
  static constexpr std::size_t kParameterCount = 16;

  // Values in descriptor order; fewer than 16 end the thread.
  CompressorNode(float sample_rate, std::span<const double> values);

  // Re-applies the levels or the detection settings only when one of their
  // values changed bit for bit.
  void apply_parameters(std::span<const double> values) noexcept;
  StereoFrame process(float left, float right) noexcept;
  void reset() noexcept { core_.reset(); }
  bool is_silent() const noexcept;
  TransferShape transfer_shape() const noexcept;

  const CompressorCore& core() const noexcept { return core_; }
  float mix() const noexcept { return mix_; }
  // How often changed levels and detection settings were passed on.
  std::uint64_t level_updates() const noexcept { return level_updates_; }
  std::uint64_t detection_updates() const noexcept { return detection_updates_; }

 private:
  std::array<float, kParameterCount> values_{};
  std::uint64_t level_updates_ = 0;
  std::uint64_t detection_updates_ = 0;
  CompressorCore core_;
  float mix_ = 1.0f;
};

class LinkedBusDynamics {
 public:
  static constexpr std::size_t kParameterCount = 9;

  // Values in descriptor order; fewer than 9 end the thread.
  LinkedBusDynamics(float sample_rate, std::span<const double> values);

  void apply_parameters(std::span<const double> values) noexcept;
  StereoFrame process(float left, float right) noexcept;
  void reset() noexcept;
  bool is_silent() const noexcept { return true; }
  TransferShape transfer_shape() const noexcept;

  bool enabled() const noexcept { return enabled_; }
  const GainComputer& computer() const noexcept { return computer_; }
  const PeakGuard& guard() const noexcept { return guard_; }

 private:
  bool enabled_ = false;
  // Meaningful only while enabled.
  GainComputer computer_;
  PeakGuard guard_;
  float rate_;
  std::array<float, kParameterCount> values_{};
};

} // namespace fx
