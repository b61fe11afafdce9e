#pragma once
// A rigorous upper bound of what truncating the Taylor expansion of
// c * A_1(t) ... A_n(t) * exp(2 pi i d Phi(t)) at order m drops over |t| <= B,
// by Cauchy estimates on a few power-of-two radii.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/cauchy/cache.hpp"
#include "dsp/periodic/cell_taylor.hpp"
#include "dsp/spectral_proof/trig.hpp"

namespace dsp::cauchy {

using phase_plan::Magnitudes;

struct PhaseTailBound {
  bool present = false;
  double bound = 0.0;
};

struct Context {
  phase_plan::PhasePlanCache* plan = nullptr;
  std::uint32_t m = 24;
  periodic::TailPowerCache* powers = nullptr;
};

struct RadiusBound {
  bool success = false;
  double bound = 0.0;
};

PhaseTailBound bounds(std::span<const Interval> phi, std::span<const std::span<const Interval>> rows,
                      double c, std::uint64_t d, double b, const Context& context);

RadiusBound bound_at_radius(const Magnitudes& phase, const std::array<Magnitudes, 3>& rows,
                            std::size_t n, double c, std::uint64_t d, Interval two_pi_d, double b,
                            double rho, const Context& context);

// An f64 >= e^x, for 0 <= x <= 1024.
std::optional<double> exp_upper_bound(double x) noexcept;

Magnitudes coefficient_magnitudes(const Interval* phi, std::size_t count) noexcept;
Magnitudes row_magnitude(std::span<const Interval> row) noexcept;
std::array<Magnitudes, 3> row_magnitudes(std::span<const std::span<const Interval>> rows,
                                         std::size_t n) noexcept;

// The outward majorant pieces shared with the plan cache.
Interval phase_majorant_uncached(double rho, const Magnitudes& magnitudes) noexcept;
double derivative_sum_uncached(double rho, const Magnitudes& magnitudes) noexcept;

}  // namespace dsp::cauchy
