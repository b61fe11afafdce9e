#pragma once
// Slope selection between the taps of a ladder response: 6, 12, 18 and 24 dB
// per octave give taps 1 … 4, slopes between blend two neighbouring taps.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace filter::ladder_response {

template <class T>
struct TapBlend {
  T value;
  T lower;  // the lower of the two blended taps
};

template <class T>
TapBlend<T> tap_gain(std::span<const std::array<T, 4>> rows, std::size_t row, T slope) noexcept {
  const T s = std::isfinite(slope) ? base::fclamp(slope, T(6), T(24)) : T(24);
  const T p = s / T(6) - T(1);
  const auto i = static_cast<std::size_t>(p);  // p ≥ 0, so truncation is floor
  if (row >= rows.size()) base::invariant_failure_abort("ladder tap row out of range");
  const std::array<T, 4>& taps = rows[row];
  const T lower = taps[i];
  const T upper = taps[std::min<std::size_t>(i, 2) + 1];
  return {lower + (upper - lower) * (p - static_cast<T>(i)), lower};
}

inline TapBlend<float> tap_gain_f32(std::span<const std::array<float, 4>> rows, std::size_t row,
                                    float slope) noexcept {
  return tap_gain<float>(rows, row, slope);
}
inline TapBlend<double> tap_gain_f64(std::span<const std::array<double, 4>> rows, std::size_t row,
                                     double slope) noexcept {
  return tap_gain<double>(rows, row, slope);
}

}  // namespace filter::ladder_response
