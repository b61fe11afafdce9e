#pragma once
#include "dsp/enclosure/interval.hpp"

namespace synth {

// The unit roundoff of binary64 arithmetic, 2^-53.
inline constexpr double kUnitRoundoff = 0x1p-53;

// Neither infinite nor NaN.
constexpr bool finite(double v) noexcept { return v - v == 0.0; }

// The magnitude interval of A: A itself when A >= 0, its negation when A <= 0,
// [0, max(-lower, upper)] when it straddles zero.
constexpr dsp::Interval magnitude_interval(dsp::Interval a) noexcept {
  if (a.lower >= 0.0) return a;
  if (a.upper <= 0.0) return {-a.upper, -a.lower};
  return {0.0, dsp::Interval::magnitude(a)};
}

}  // namespace synth
