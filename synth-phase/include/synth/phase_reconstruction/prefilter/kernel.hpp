#pragma once
// The B-spline prefilter of the moment path: the Bernstein coefficients of
// the degree-7 cardinal B-spline on each of its eight unit intervals, scaled by
// 7! = 5040, as point and interval taps.
#include <array>
#include <cstdint>

#include "dsp/enclosure/interval.hpp"

namespace synth {

using KernelNumerators = std::array<std::array<std::int64_t, 8>, 8>;

namespace prefilter_kernel {

// Row r (lag), column j (moment); checked as below.
KernelNumerators bspline_numerators() noexcept;
// Every numerator >= 0, centrosymmetric, every column summing to 5040;
// otherwise a broken invariant.
void check_numerators(const KernelNumerators& numerators) noexcept;

}  // namespace prefilter_kernel

namespace kernel_numerator {

// The next numerator of a row as n / 5040 (outward), exactly [0, 0] for 0.
dsp::Interval to_interval(const std::int64_t*& cursor) noexcept;

}  // namespace kernel_numerator

struct PrefilterKernel {
  std::array<std::array<double, 8>, 8> point_taps{};
  std::array<std::array<dsp::Interval, 8>, 8> interval_taps{};
  bool avx2 = false;

  // Also initialises the process-wide enclosure of pi, so that the render
  // path only reads it.
  static PrefilterKernel prepare() noexcept;
};

}  // namespace synth
