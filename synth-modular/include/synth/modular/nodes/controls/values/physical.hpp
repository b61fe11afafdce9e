#pragma once
// Quantised settings read from a node's physical control values: whole
// numbers as bytes (clamped to 0..255 and truncated, NaN 0) and levels as
// binary32.
#include <cstdint>
#include <span>

namespace synth {

// The sequential switch's settings (controls 0..4).
struct SwitchSettings {
  std::uint8_t active_stages = 1;
  std::uint8_t reset_stage = 0;
  // 0 forward, 1 reverse, 2 ping-pong; any other byte reads as 0.
  std::uint8_t direction = 0;
  float threshold = 0.5f;
  float hysteresis = 0.0f;
};

namespace physical {

// A control value as a byte: clamped to 0..255, truncated toward zero, NaN 0.
std::uint8_t control_byte(float value) noexcept;
std::uint8_t control_byte(double value) noexcept;

// Controls 0..4 (at least five): active stages, reset stage, direction,
// threshold and hysteresis; binary64 levels are narrowed.
SwitchSettings quantized_controls_f32(std::span<const float> controls) noexcept;
SwitchSettings quantized_controls_f64(std::span<const double> controls) noexcept;

}  // namespace physical

}  // namespace synth
