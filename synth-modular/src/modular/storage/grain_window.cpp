/*
 * Reduces a grain window to a small request that can be compared, and fills tables with window
 * values. for_settings sanitizes the settings, asks for their fixed window and passes it to
 * for_window, which accepts that there may be none.
 */
#include "synth/modular/storage/grain_window.hpp"

#include <bit>
#include <cmath>

#include "synth/sample/region.hpp"

namespace synth {

bool GrainWindowRequest::same_window(const GrainWindowRequest& other) const noexcept {
  // Floats are compared by their bits: 0.0 and -0.0 count as different, and a NaN matches a NaN of
  // the same bits, so a request always equals itself.
  return length == other.length && std::bit_cast<std::uint32_t>(width) == std::bit_cast<std::uint32_t>(other.width) &&
         std::bit_cast<std::uint32_t>(peak) == std::bit_cast<std::uint32_t>(other.peak) && shape == other.shape;
}

GrainWindowRequest GrainWindowRequest::for_settings(float internal_rate,
                                                    const sample::GranularSettings& settings) noexcept {
  return for_window(
      sample::fixed_birth_window(settings.sanitized(), sample::engine_rate(static_cast<double>(internal_rate))));
}

GrainWindowRequest GrainWindowRequest::for_window(const std::optional<sample::GrainWindow>& window) noexcept {
  GrainWindowRequest out;
  // No window gives the default request rather than an error.
  if (!window) return out;
  out.length = window->length;
  out.width = window->width32;
  out.peak = window->peak32;
  out.shape = static_cast<std::uint8_t>(window->shape);
  return out;
}

std::vector<double> grain_window::fill_values(std::uint64_t n, std::uint64_t length, float width, float peak,
                                              sample::GrainWindowShape shape, double gaussian_edge) {
  sample::GrainWindow window;
  window.length = length;
  window.width = static_cast<double>(width);
  window.peak = static_cast<double>(peak);
  window.gaussian_edge = gaussian_edge;
  window.width32 = width;
  window.peak32 = peak;
  window.shape = shape;
  // The vector starts at 0.0, and entry 0 keeps that value because the loop below begins at 1.
  // With n = 0 the result is empty.
  std::vector<double> values(n);
  // Shorter than two frames, every value is an end.
  if (length < 2) return values;
  for (std::uint64_t i = 1; i < n; ++i) values[i] = window.value(i);
  return values;
}

}  // namespace synth
