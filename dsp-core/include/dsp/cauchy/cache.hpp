#pragma once
// Per-phase-polynomial memo of the Cauchy tail bound: the coefficient
// magnitudes, the phase majorants and exponential bounds of the last five
// power-of-two radii, and the derivative sums of every power-of-two radius.
// Owned by one caller; not shared between threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"

namespace dsp::phase_plan {

using Magnitudes = std::array<double, 20>;

enum SlotKind : std::uint8_t {
  kExpFailed = 0,
  kExpPresent = 1,
  kMajorantOnly = 2,
  kEmpty = 3,
};

struct RadiusSlot {
  std::uint8_t kind = kEmpty;
  double exp_bound = 0.0;
  std::uint64_t d = 0;
  double key = 0.0;  // compared bit for bit
  Interval majorant{};
};

struct PhasePlanCache {
  const Interval* coefficients = nullptr;
  std::size_t count = 0;
  bool magnitudes_ready = false;
  Magnitudes magnitudes{};
  std::array<double, 31> derivative_sums{};
  std::uint32_t derivative_mask = 0;
  std::array<RadiusSlot, 5> slots{};
  std::uint32_t next = 0;
};

// `new` in the plan's own vocabulary: every slot empty, mask clear, next 0.
PhasePlanCache new_plan(const Interval* coefficients, std::size_t count) noexcept;

// The twenty phase magnitudes, computed on first use.
const Magnitudes& magnitudes(PhasePlanCache& cache) noexcept;

// sum_{i >= 1} |Phi_i| rho^i as an interval.
Interval phase_majorant(PhasePlanCache& cache, double rho, const Magnitudes& magnitudes) noexcept;
// An upper bound of exp(upper end of two_pi_d * a).
std::optional<double> exp_bound_cached(PhasePlanCache& cache, double rho, std::uint64_t d,
                                       Interval two_pi_d, Interval a) noexcept;
// sum_i i |Phi_i| rho^i in plain floating point.
double derivative_sum(PhasePlanCache& cache, double rho, const Magnitudes& magnitudes) noexcept;

}  // namespace dsp::phase_plan
