/*
 * Derives a grain window request from granular settings, compares requests, and fills tables of
 * window values from a length, width, peak and shape.
 */
#include "synth/modular/storage/grain_window.hpp"

#include <bit>
#include <cmath>

#include "base/num.hpp"

namespace synth {

bool GrainWindowRequest::same_window(const GrainWindowRequest& other) const noexcept {
  // Comparing bit patterns makes a NaN width equal to itself, which float equality would not,
  // while +0 and -0 count as different.
  return length == other.length && std::bit_cast<std::uint32_t>(width) == std::bit_cast<std::uint32_t>(other.width) &&
         std::bit_cast<std::uint32_t>(peak) == std::bit_cast<std::uint32_t>(other.peak) && shape == other.shape;
}

GrainWindowRequest GrainWindowRequest::for_settings(float internal_rate,
                                                    const sample::GranularSettings& settings) noexcept {
  const sample::GranularSettings s = settings.sanitized();
  GrainWindowRequest out;
  // Triangle windows and spread durations get the default-constructed request, with no length
  // taken from the settings.
  if (s.window_shape == sample::GrainWindowShape::Triangle || s.duration_spread != 0.0f) return out;
  const double rate =
      std::isfinite(internal_rate) ? base::fclamp(static_cast<double>(internal_rate), 8000.0, 1536000.0) : 48000.0;
  // A 10 ms grain at 48000 Hz gives 480 frames; a fraction rounds up and the result never drops
  // below 2.
  const double frames = base::fmax(std::ceil(rate * static_cast<double>(s.duration) / 1000.0), 2.0);
  out.length = base::saturating_cast<std::uint64_t>(frames);
  out.width = s.window_width;
  out.peak = s.window_peak;
  out.shape = static_cast<std::uint8_t>(s.window_shape);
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
  std::vector<double> values(n);
  // Shorter than two frames, every value is an end.
  if (length < 2) return values;
  // Index 0 keeps the zero from the vector's construction, and n of 0 or 1 skips the loop.
  for (std::uint64_t i = 1; i < n; ++i) values[i] = window.value(i);
  return values;
}

}  // namespace synth
