/*
 * Turns five raw switch controls, in float or double form, into one settings struct through a
 * shared template, so both forms follow the same rules. The span must hold at least five values,
 * as no size is checked here.
 */
#include "synth/modular/nodes/controls/values/physical.hpp"

#include "base/num.hpp"

namespace synth {

namespace {

template <typename T>
SwitchSettings quantize(std::span<const T> controls) noexcept {
  SwitchSettings s;
  s.active_stages = physical::control_byte(controls[0]);
  s.reset_stage = physical::control_byte(controls[1]);
  const std::uint8_t direction = physical::control_byte(controls[2]);
  // Only 1 and 2 are kept as directions; another byte, such as 3, falls back to 0.
  s.direction = direction == 1 || direction == 2 ? direction : 0;
  s.threshold = static_cast<float>(controls[3]);
  s.hysteresis = static_cast<float>(controls[4]);
  return s;
}

}  // namespace

std::uint8_t physical::control_byte(float value) noexcept { return base::saturating_cast<std::uint8_t>(value); }
std::uint8_t physical::control_byte(double value) noexcept { return base::saturating_cast<std::uint8_t>(value); }

SwitchSettings physical::quantized_controls_f32(std::span<const float> controls) noexcept { return quantize(controls); }
SwitchSettings physical::quantized_controls_f64(std::span<const double> controls) noexcept { return quantize(controls); }

}  // namespace synth
