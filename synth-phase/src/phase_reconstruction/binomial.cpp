/*
 * Looks up binomial coefficients in a Pascal's triangle built at compile time and multiplies
 * intervals by them.
 */
#include "synth/phase_reconstruction/binomial.hpp"

#include <array>
#include <cstdio>

#include "base/invariant.hpp"

namespace synth::binomial {
namespace {

using Table = std::array<std::array<std::uint64_t, kSize>, kSize>;

constexpr Table make_table() {
  Table t{};
  for (std::uint64_t n = 0; n < kSize; ++n) {
    t[n][0] = 1;
    for (std::uint64_t k = 1; k <= n; ++k) t[n][k] = t[n - 1][k - 1] + (k < n ? t[n - 1][k] : 0);
  }
  return t;
}

constexpr Table kTable = make_table();
static_assert(kTable[19][9] == 92378);

}  // namespace

// Indices at or above kSize are reported through base::invariant_failure_abort; within range, a k
// above n reads an entry left at zero, as for n 3, k 5.
std::uint64_t coefficient(std::uint64_t n, std::uint64_t k) noexcept {
  if (n >= kSize || k >= kSize) {
    char text[96];
    std::snprintf(text, sizeof text, "binomial index out of range: n %llu, k %llu (limit 19)",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(k));
    base::invariant_failure_abort(text);
  }
  return kTable[n][k];
}

dsp::Interval scale(dsp::Interval x, std::uint64_t n, std::uint64_t k) noexcept {
  // The conversion is exact: entries up to row 19 peak at 92378, far below 2^53.
  const double c = static_cast<double>(coefficient(n, k));
  return dsp::Interval::mul_or_zero(x, dsp::Interval::point(c));
}

}  // namespace synth::binomial
