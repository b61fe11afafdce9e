#pragma once
// Coefficients in s of the Bernstein basis polynomial B_k(c + s), valid for
// every c in an interval, and the truncated product of such polynomials.
#include <array>
#include <cstddef>

#include "dsp/enclosure/interval.hpp"

namespace dsp::periodic {

using Polynomial9 = std::array<Interval, 9>;

struct CarrierPolynomial {
  bool present = false;
  Polynomial9 coefficients{};  // degree 0 first; the last is always exact zero
};

CarrierPolynomial enclose_carrier(std::size_t k, double a, double b) noexcept;

// p * f truncated to degree 8, with the zero-aware products and sums.
Polynomial9 multiply_polynomials(const Polynomial9& p, const Polynomial9& f) noexcept;

}  // namespace dsp::periodic
