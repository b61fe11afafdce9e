#pragma once
// One curved segment of a multi-segment function in binary64, exact to the
// last bit: the value after k of n samples is
// start + (end - start) x (e^(c k / n) - 1) / (e^c - 1) (k / n for c = 0),
// with levels combined as pairs scaled by 2^512 and nearly straight segments
// (|c| <= 1/256) evaluated by a series so tiny curvatures neither cancel nor
// divide by zero. The exponentials are taken once, at set-up.
#include <array>
#include <cstdint>

#include "synth/numeric/double_double.hpp"

namespace synth {

struct CurveSegment {
  double start = 0.0;
  double end = 0.0;
  std::uint64_t length = 1;
  double curve = 0.0;
  std::uint64_t position = 0;
  DoubleDouble progress{};
  double growth = 0.0;
  double first_increment = 1.0;
  std::array<DoubleDouble, 12> series{};
  // 1 / n as a pair, for the straight and nearly straight branches.
  DoubleDouble reciprocal{};

  friend bool operator==(const CurveSegment&, const CurveSegment&) = default;
};

namespace mseg {

// A length of 0 is taken as 1.
CurveSegment segment_curve_coefficients(double start, double end, std::uint64_t length, double curve) noexcept;

// Advances one sample and returns the value there: the first call gives the
// value after one sample, the n-th and every later call the end level.
double segment_curve_next(CurveSegment& segment) noexcept;

}  // namespace mseg

}  // namespace synth
