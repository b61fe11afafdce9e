/*
 * Encloses the coefficients, in powers of an offset s, of kBinomial7[k] * (c + s)^k * (1 - c -
 * s)^(7 - k) for c in [a, b], multiplying in one linear factor per pass.
 */
#include "dsp/gauss16/carrier.hpp"

#include "dsp/gauss16/rule.hpp"

namespace dsp::periodic {

using gauss16::kBinomial7;

// Terms above degree 8 are dropped, which loses nothing for the seven linear factors multiplied
// below.
Polynomial9 multiply_polynomials(const Polynomial9& p, const Polynomial9& f) noexcept {
  Polynomial9 out{};
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      out[i] = Interval::add_or_identity(out[i], Interval::mul_or_zero(p[j], f[i - j]));
    }
  }
  return out;
}

CarrierPolynomial enclose_carrier(std::size_t k, double a, double b) noexcept {
  CarrierPolynomial r;
  // The negated comparisons also reject NaN, and k is checked before it indexes kBinomial7.
  if (!(a - a == 0.0) || k > 7 || !(b - b == 0.0) || !(a >= 0.0) || !(b <= 1.0)) return r;
  Polynomial9 p{};
  p[0] = Interval::point(kBinomial7[k]);
  const Interval c{a, b};
  for (std::size_t m = 0; m < 7; ++m) {
    Polynomial9 f{};
    if (m < k) {
      f[0] = c;
      f[1] = {1.0, 1.0};
    } else {
      f[0] = Interval::sub({1.0, 1.0}, c);
      f[1] = {-1.0, -1.0};
    }
    p = multiply_polynomials(p, f);
  }
  r.present = true;
  r.coefficients = p;
  return r;
}

}  // namespace dsp::periodic
