#pragma once
// Per-panel helpers of mixture completion: the bound of the wavetable read
// error, widening summed moments by error radii, element-wise operations on
// the eight moment enclosures of a slice, and the boundary budget that admits
// crude enclosures of panels no route can certify.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"

namespace synth {

using Moments8 = std::array<dsp::Interval, 8>;

namespace interval {

// Takes the next interval [l, h] at cursor (advancing it) and returns
// max(l s, h s) moved one value up; +inf when either product is NaN.
double upper_scaled(const dsp::Interval*& cursor, double s) noexcept;

}  // namespace interval

namespace completion {

// Bound of the error of amplitude x read over a panel: V slope interval, R
// amplitude tolerance, C amplitude range, g magnitude bound, h variation
// bound, l slope factor. None unless the result is finite and not negative.
std::optional<double> reader_error_bound(dsp::Interval slope, dsp::Interval amplitude_tolerance,
                                         dsp::Interval amplitude_range, double magnitude, double variation,
                                         double factor) noexcept;

// S_k + [-e_k, e_k]; none for a negative or non-finite error or a non-finite end.
std::optional<Moments8> widen_by_errors(const Moments8& sums, const std::array<double, 8>& errors) noexcept;

}  // namespace completion

namespace moments8 {

std::array<double, 8> midpoints(const Moments8& moments) noexcept;
std::array<double, 8> radii(const Moments8& moments) noexcept;
Moments8 scale(dsp::Interval q, const Moments8& weights) noexcept;
std::optional<std::array<double, 8>> finite_values(const std::array<double, 8>& values) noexcept;
Moments8 from_points(const std::array<double, 8>& values) noexcept;
std::array<double, 8> upper_products(const Moments8& weights, double s) noexcept;

}  // namespace moments8

// The per-slice account of panels admitted with crude enclosures.
struct BoundaryBudget {
  std::array<double, 8> accumulated{};
  double total = 0.0;
  double each = 0.0;
  std::uint32_t admitted = 0;
  std::uint32_t limit = 0;

  // Changes the budget only when the panel is admitted.
  bool admit(const Moments8& moments) noexcept;
  // Upper end of [accumulated_k] + [radii_k]; k above 7: broken invariant.
  double admitted_sum(const std::array<double, 8>& radii, std::size_t k) const noexcept;
};

}  // namespace synth
