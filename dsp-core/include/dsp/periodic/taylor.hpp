#pragma once
// Rotor balls (a centre near the unit circle with one error radius) for the
// powers e^(2 pi i k theta) of a phase interval, and the Taylor coefficients
// of up to four mixture components that share that phase.
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "dsp/enclosure/complex_interval.hpp"

namespace dsp::periodic::taylor {

// Encloses every z with |Re z - x| <= radius and |Im z - y| <= radius; the
// radius is never negative, NaN or above 4.
struct RotorBall {
  double x = 0.0;
  double y = 0.0;
  double radius = 0.0;
};

std::optional<RotorBall> rotor_of_phase(double scale_lo, double scale_hi, Interval theta);
RotorBall rotor_from_intervals(ComplexInterval ci) noexcept;
RotorBall rotor_product(RotorBall power, RotorBall base) noexcept;
ComplexInterval rotor_to_intervals(RotorBall ball);
ComplexInterval point_times_complex_interval(double x, double y, ComplexInterval ci) noexcept;

using TaylorRow = std::array<Interval, 24>;

struct ComplexPoint {
  double re = 0.0;
  double im = 0.0;
};

struct TaylorComponent {
  const ComplexPoint* coefficients = nullptr;  // harmonic k = index + 1
  std::size_t count = 0;
  std::span<const TaylorRow> rows;  // one row per harmonic index
  double scale_lo = 0.0;
  double scale_hi = 0.0;
  bool silent = false;
};

struct TaylorCoefficients {
  bool present = false;
  std::array<Interval, 25> orders{};
};

using Accumulator = std::array<Interval, 25>;

// N = 1 ... 4 components in mixture order; theta in turns.
template <std::size_t N>
std::array<TaylorCoefficients, N> prepare_components(const std::array<const TaylorComponent*, N>& components,
                                                     double theta_lower, double theta_upper);

template <std::size_t N>
TaylorCoefficients finish_component(const std::array<const TaylorComponent*, N>& components,
                                    const Interval& zero, const std::array<Accumulator, N>& accumulators,
                                    std::size_t index);

std::optional<TaylorCoefficients> silent_or_none(const TaylorComponent& component, const Interval& zero);

}  // namespace dsp::periodic::taylor
