/*
 * Builds an 8 by 8 table of degree-7 B-spline taps as exact integers over 5040 (7!), then stores
 * each entry both as a rounded double and as an interval quotient. The integers come from an
 * alternating sum and must pass a sign, symmetry and column-sum check, which aborts on a mismatch,
 * before they are turned into floating-point taps.
 */
#include "synth/phase_reconstruction/prefilter/kernel.hpp"

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "dsp/spectral_proof/trig.hpp"

namespace synth {

namespace prefilter_kernel {
namespace {

std::int64_t power(std::int64_t base, int exponent) noexcept {
  std::int64_t p = 1;
  for (int e = 0; e < exponent; ++e) p *= base;
  return p;  // 0^0 = 1
}

std::int64_t binomial(std::int64_t n, std::int64_t k) noexcept {
  std::int64_t c = 1;
  // After step i, c is the binomial of n - k + i over i, so multiplying first keeps each division
  // exact: binomial(8, 3) goes 6, 21, 56.
  for (std::int64_t i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

}  // namespace

void check_numerators(const KernelNumerators& m) noexcept {
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t j = 0; j < 8; ++j) {
      const std::int64_t* numerator = &m[r][j];
      if (!(*numerator >= 0)) base::invariant_failure_abort("assertion failed: *numerator >= 0");
      if (*numerator != m[7 - r][7 - j])
        base::invariant_failure_abort("assertion failed: `(left == right)`: kernel numerator is not centrosymmetric");
    }
  }
  for (std::size_t j = 0; j < 8; ++j) {
    std::int64_t sum = 0;
    for (std::size_t r = 0; r < 8; ++r) sum += m[r][j];
    // This makes the eight exact taps of a column add up to 1.
    if (sum != 5040) base::invariant_failure_abort("assertion failed: `(left == right)`: kernel column sum is not 5040");
  }
}

KernelNumerators bspline_numerators() noexcept {
  KernelNumerators m{};
  for (int r = 0; r < 8; ++r) {
    for (int j = 0; j < 8; ++j) {
      std::int64_t sum = 0;
      for (int l = 0; l <= r; ++l) {
        // At l = r and j = 0 the last factor is power(0, 0), which has to count as 1: m[1][0] =
        // 2^7 - 8 = 120.
        const std::int64_t term = binomial(8, l) * power(r + 1 - l, 7 - j) * power(r - l, j);
        sum += (l % 2 == 0) ? term : -term;
      }
      m[r][j] = sum;
    }
  }
  check_numerators(m);
  return m;
}

}  // namespace prefilter_kernel

namespace kernel_numerator {

dsp::Interval to_interval(const std::int64_t*& cursor) noexcept {
  // Advances the caller's cursor, so a row must be read in column order.
  const std::int64_t n = *cursor++;
  if (n == 0) return dsp::Interval::zero();
  return dsp::Interval::div(dsp::Interval::point(static_cast<double>(n)), dsp::Interval::point(5040.0));
}

}  // namespace kernel_numerator

PrefilterKernel PrefilterKernel::prepare() noexcept {
  (void)dsp::spectral_proof::pi_enclosure();
  const KernelNumerators m = prefilter_kernel::bspline_numerators();
  PrefilterKernel k;
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) k.point_taps[r][j] = static_cast<double>(m[r][j]) / 5040.0;
  for (std::size_t r = 0; r < 8; ++r) {
    const std::int64_t* cursor = m[r].data();
    for (std::size_t j = 0; j < 8; ++j) k.interval_taps[r][j] = kernel_numerator::to_interval(cursor);
  }
  k.avx2 = base::cpu_features().avx2;
  return k;
}

}  // namespace synth
