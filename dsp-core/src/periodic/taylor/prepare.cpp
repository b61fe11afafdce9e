/*
 * Computes interval Taylor coefficients, orders 0 to 24, for up to four harmonic sums that share
 * one phase range. prepare_components builds one rotor ball for the phase, raises it step by step
 * to each harmonic's power, and adds every component's contribution to its own accumulator.
 * finish_component then turns each accumulator into a result. Silent components always get exact
 * zeros once the phase bounds are finite, even if the rotor cannot be built.
 */
#include <string>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "dsp/periodic/taylor.hpp"

namespace dsp::periodic::taylor {
namespace {

using base::finite;

// Entries at or beyond count are treated as zero, so components of different lengths can share one
// harmonic loop.
bool has_coefficient(const TaylorComponent& c, std::size_t i) {
  return !c.silent && i < c.count && (c.coefficients[i].re != 0.0 || c.coefficients[i].im != 0.0);
}

TaylorCoefficients zeros_of(const Interval& zero) {
  TaylorCoefficients r;
  r.present = true;
  r.orders.fill(zero);
  return r;
}

}  // namespace

std::optional<TaylorCoefficients> silent_or_none(const TaylorComponent& component, const Interval& zero) {
  if (component.silent) return zeros_of(zero);
  return std::nullopt;
}

// One non-finite order withholds the whole component, while the other components keep their
// results. An index outside N is an invariant failure.
template <std::size_t N>
TaylorCoefficients finish_component(const std::array<const TaylorComponent*, N>& components,
                                    const Interval& zero, const std::array<Accumulator, N>& accumulators,
                                    std::size_t index) {
  if (index >= N) {
    base::invariant_failure("component index " + std::to_string(index) + " out of range for " +
                            std::to_string(N) + " components");
  }
  if (components[index]->silent) return zeros_of(zero);
  TaylorCoefficients r;
  for (const Interval& v : accumulators[index]) {
    if (!v.is_finite()) return r;
  }
  r.present = true;
  r.orders = accumulators[index];
  return r;
}

// The rotor takes its scales from the first audible component and the rows come from the longest
// one, so the components passed together must agree on both. Results follow the order of the
// input.
template <std::size_t N>
std::array<TaylorCoefficients, N> prepare_components(const std::array<const TaylorComponent*, N>& components,
                                                     double theta_lower, double theta_upper) {
  static constexpr Interval kZero{0.0, 0.0};
  std::array<TaylorCoefficients, N> results{};
  if (!finite(theta_lower) || !finite(theta_upper)) return results;

  const TaylorComponent* first = nullptr;
  const TaylorComponent* widest = nullptr;
  std::size_t harmonics = 0;
  for (const TaylorComponent* c : components) {
    if (c->silent) continue;
    if (!first) first = c;
    if (!widest || c->count >= widest->count) widest = c;
    harmonics = std::max(harmonics, c->count);
  }
  if (!first) {
    for (auto& r : results) r = zeros_of(kZero);
    return results;
  }
  const auto base = rotor_of_phase(first->scale_lo, first->scale_hi, {theta_lower, theta_upper});
  if (!base) {
    for (std::size_t j = 0; j < N; ++j) {
      const auto s = silent_or_none(*components[j], kZero);
      if (s) results[j] = *s;
    }
    return results;
  }

  std::array<Accumulator, N> acc{};
  RotorBall power = *base;
  for (std::size_t i = 0; i < harmonics; ++i) {
    // This must happen before empty harmonics are skipped, since the next power builds on this
    // one. Index i uses base^(i + 1), so i = 2 needs the cube.
    if (i > 0) power = rotor_product(power, *base);
    bool any = false;
    for (const TaylorComponent* c : components) any = any || has_coefficient(*c, i);
    if (!any) continue;
    if (i >= widest->rows.size()) base::invariant_failure("Taylor rows shorter than the coefficients");
    const TaylorRow& row = widest->rows[i];
    const ComplexInterval q = rotor_to_intervals(power);
    for (std::size_t j = 0; j < N; ++j) {
      if (!has_coefficient(*components[j], i)) continue;
      const ComplexPoint c = components[j]->coefficients[i];
      const ComplexInterval z = point_times_complex_interval(c.re, c.im, q);
      Accumulator& a = acc[j];
      Interval even = Interval::scale(z.re, 2.0);
      // Order 0 receives 2 Re z and order 1 receives -2 Im z * row[0], the leading terms of the
      // cosine and sine parts.
      Interval odd = Interval::neg_or_widen(Interval::mul_or_zero(Interval::scale(z.im, 2.0), row[0]));
      a[0] = Interval::add_or_identity(a[0], even);
      a[1] = Interval::add_or_identity(a[1], odd);
      for (std::size_t n = 2; n <= 24; ++n) {
        // Even and odd orders form separate chains. Each step multiplies the value from two orders
        // back by -row[n - 1], so order 4 is order 2 times -row[3], and the signs alternate as in
        // the cosine and sine series.
        Interval& chain = n % 2 == 0 ? even : odd;
        chain = Interval::neg_or_widen(Interval::mul_or_zero(chain, row[n - 1]));
        a[n] = Interval::add_or_identity(a[n], chain);
      }
    }
  }
  for (std::size_t j = 0; j < N; ++j) results[j] = finish_component<N>(components, kZero, acc, j);
  return results;
}

// The template bodies live in this source file, so other files can link only against the sizes
// instantiated here, 1 to 4.
#define DSP_TAYLOR_INSTANCE(N)                                                                     \
  template std::array<TaylorCoefficients, N> prepare_components<N>(                                \
      const std::array<const TaylorComponent*, N>&, double, double);                               \
  template TaylorCoefficients finish_component<N>(const std::array<const TaylorComponent*, N>&,    \
                                                  const Interval&, const std::array<Accumulator, N>&, \
                                                  std::size_t);
DSP_TAYLOR_INSTANCE(1)
DSP_TAYLOR_INSTANCE(2)
DSP_TAYLOR_INSTANCE(3)
DSP_TAYLOR_INSTANCE(4)
#undef DSP_TAYLOR_INSTANCE

}  // namespace dsp::periodic::taylor
