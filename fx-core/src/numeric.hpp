#pragma once
// Small numeric helpers that several processors share: rates and values as
// they take them, and flushing of subnormal states.
#include <cmath>
#include <concepts>

#include "base/num.hpp"

namespace fx {

// 2^(1/12), the ratio of a semitone, as the pitch processors take it.
inline constexpr double kSemitone = 1.059463094359;

// The smallest normal float, 2^−126.
inline constexpr double kSmallestNormal = 1.1754943508222875e-38;

// Values smaller in magnitude than the smallest normal float become zero.
inline double flushed(double v) noexcept { return std::fabs(v) < kSmallestNormal ? 0.0 : v; }
inline float flushed(float v) noexcept { return std::fabs(v) < static_cast<float>(kSmallestNormal) ? 0.0f : v; }

// Whether a setting changed (NaN always counts as changed).
inline bool differs(double a, double b) noexcept { return a != b; }

// A value rounded to float precision.
inline double f32(double v) noexcept { return static_cast<double>(static_cast<float>(v)); }

template <std::floating_point F>
F finite_or(F value, F fallback) noexcept {
  return std::isfinite(value) ? value : fallback;
}

inline float db_to_gain(double db) noexcept { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// The rate a processor runs at: 48 kHz for a non-finite one, at least 8 kHz.
inline double effective_rate(float sample_rate) noexcept {
  if (!std::isfinite(sample_rate)) return 48000.0;
  return base::fmax(static_cast<double>(sample_rate), 8000.0);
}

// A non-finite rate is 48 kHz; rates are held within 8 to 384 kHz.
inline float sanitised_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return base::fclamp(rate, 8000.0f, 384000.0f);
}

}  // namespace fx
