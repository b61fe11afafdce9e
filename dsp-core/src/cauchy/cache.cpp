/*
 * Keeps phase values that repeated bound evaluations share: coefficient magnitudes, and for radii
 * with a power-of-two index the majorant, the exponential bound and the derivative sum.
 * phase_majorant() must run before exp_bound_cached() for a radius, since only it creates the slot
 * the exponential is stored in.
 */
#include "dsp/cauchy/cache.hpp"

#include <bit>

#include "dsp/cauchy/bounds.hpp"
#include "dsp/periodic/cell_taylor.hpp"

namespace dsp::phase_plan {
namespace {

RadiusSlot* find_slot(PhasePlanCache& cache, double rho) {
  const auto key = std::bit_cast<std::uint64_t>(rho);
  for (RadiusSlot& s : cache.slots) {
    if (s.kind != kEmpty && std::bit_cast<std::uint64_t>(s.key) == key) return &s;
  }
  return nullptr;
}

std::optional<double> exp_of(Interval two_pi_d, Interval a) {
  return cauchy::exp_upper_bound(Interval::mul_or_zero(two_pi_d, a).upper);
}

}  // namespace

// Only the pointer is kept, so the coefficients must stay alive until magnitudes() first reads
// them.
PhasePlanCache new_plan(const Interval* coefficients, std::size_t count) noexcept {
  PhasePlanCache c;
  c.coefficients = coefficients;
  c.count = count;
  return c;
}

const Magnitudes& magnitudes(PhasePlanCache& cache) noexcept {
  if (!cache.magnitudes_ready) {
    cache.magnitudes = cauchy::coefficient_magnitudes(cache.coefficients, cache.count);
    cache.magnitudes_ready = true;
  }
  return cache.magnitudes;
}

// The magnitudes are not part of the key, so a plan must always be given the same ones.
Interval phase_majorant(PhasePlanCache& cache, double rho, const Magnitudes& magnitudes) noexcept {
  if (periodic::power_of_two_index(rho) < 0) return cauchy::phase_majorant_uncached(rho, magnitudes);
  if (const RadiusSlot* s = find_slot(cache, rho)) return s->majorant;
  const Interval a = cauchy::phase_majorant_uncached(rho, magnitudes);
  cache.slots[cache.next] = {kMajorantOnly, 0.0, 0, rho, a};
  // Slots are replaced in turn: a sixth new radius overwrites the first.
  cache.next = (cache.next + 1) % 5;
  return a;
}

std::optional<double> exp_bound_cached(PhasePlanCache& cache, double rho, std::uint64_t d,
                                       Interval two_pi_d, Interval a) noexcept {
  RadiusSlot* s = find_slot(cache, rho);
  if (!s) return exp_of(two_pi_d, a);
  // A slot remembers one d, and failures as well as bounds. Since two_pi_d and a are not compared,
  // they must follow from d and the radius.
  if ((s->kind == kExpFailed || s->kind == kExpPresent) && s->d == d) {
    if (s->kind == kExpPresent) return s->exp_bound;
    return std::nullopt;
  }
  const auto x = exp_of(two_pi_d, a);
  s->kind = x ? kExpPresent : kExpFailed;
  s->exp_bound = x ? *x : 0.0;
  s->d = d;
  return x;
}

double derivative_sum(PhasePlanCache& cache, double rho, const Magnitudes& magnitudes) noexcept {
  const int k = periodic::power_of_two_index(rho);
  if (k < 0) return cauchy::derivative_sum_uncached(rho, magnitudes);
  // Bit k marks the sum for index k as filled, so a stored zero is not mistaken for a missing one.
  const std::uint32_t bit = 1u << k;
  if ((cache.derivative_mask & bit) == 0) {
    cache.derivative_sums[k] = cauchy::derivative_sum_uncached(rho, magnitudes);
    cache.derivative_mask |= bit;
  }
  return cache.derivative_sums[k];
}

}  // namespace dsp::phase_plan
