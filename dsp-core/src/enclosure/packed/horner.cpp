/*
 * Adds scaled intervals to an output span and advances Horner evaluation in place, element by
 * element. The dispatching functions take the AVX2 kernel on x86-64 when the caller asks for it,
 * and otherwise the portable loop. Coefficients are fed from the highest degree down: with acc at
 * 3, a step with coefficient 2 leaves 3x + 2.
 */
#include <algorithm>
#include <string>

#include "base/invariant.hpp"
#include "dsp/enclosure/packed.hpp"

namespace dsp::packed {
namespace {

void require_equal_lengths(std::size_t left, std::size_t right) {
  if (left != right) {
    base::invariant_failure("assertion `left == right` failed\n  left: " + std::to_string(left) +
                            "\n right: " + std::to_string(right));
  }
}

}  // namespace

void accumulate_scaled(bool use_avx2, Interval x, std::span<const Interval> input,
                       std::span<Interval> output) {
  require_equal_lengths(input.size(), output.size());
  if (x.is_exact_zero()) return;
#if defined(__x86_64__)
  if (use_avx2) return accumulate_scaled_avx2(x, input, output);
#else
  (void)use_avx2;
#endif
  accumulate_scaled_portable(x, input, output);
}

void accumulate_scaled_portable(Interval x, std::span<const Interval> input,
                                std::span<Interval> output) noexcept {
  if (x.is_exact_zero()) return;
  const std::size_t n = std::min(input.size(), output.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A zero input leaves output[i] untouched, so no outward-rounded sum widens it. For the same
    // reason a zero output[i] takes p as it is.
    if (input[i].is_exact_zero()) continue;
    const Interval p = Interval::mul(x, input[i]);
    output[i] = output[i].is_exact_zero() ? p : Interval::add(output[i], p);
  }
}

void evaluate_checked(bool use_avx2, Interval x, std::span<const Interval> coefficients,
                      std::span<Interval> acc) {
  require_equal_lengths(coefficients.size(), acc.size());
  horner_step(use_avx2, x, coefficients, acc);
}

// Compares no lengths, unlike evaluate_checked; the portable step covers the shorter span and
// leaves the rest of acc as it was.
void horner_step(bool use_avx2, Interval x, std::span<const Interval> coefficients,
                 std::span<Interval> acc) noexcept {
#if defined(__x86_64__)
  if (use_avx2) return horner_step_x86(x, coefficients, acc);
#else
  (void)use_avx2;
#endif
  horner_step_portable(x, coefficients, acc);
}

void horner_step_portable(Interval x, std::span<const Interval> coefficients,
                          std::span<Interval> acc) noexcept {
  const std::size_t n = std::min(coefficients.size(), acc.size());
  // At x = 0 the old accumulator drops out, so the coefficients are copied exactly, without
  // rounding.
  if (x.is_exact_zero()) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = coefficients[i];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Interval p = Interval::mul_or_zero(acc[i], x);
    acc[i] = Interval::add_or_identity(p, coefficients[i]);
  }
}

void horner_lanes_portable(std::span<const Interval> xs, std::span<const Interval> coefficients,
                           std::span<Interval> acc) {
  // Longer xs or coefficients are accepted and their tails ignored; shorter ones would be read
  // past their end below.
  if (xs.size() < acc.size() || coefficients.size() < acc.size()) {
    base::invariant_failure("per-lane Horner step needs xs and coefficients as long as acc");
  }
  for (std::size_t i = 0; i < acc.size(); ++i) {
    horner_step_portable(xs[i], coefficients.subspan(i, 1), acc.subspan(i, 1));
  }
}

}  // namespace dsp::packed
