#pragma once
// Pieces of the 160-bit reference moments of one slice: Horner evaluation of
// a control polynomial, the 24-point Gauss-Legendre rule, the map of a
// quadrature node into the slice, and the degree-7 Bernstein accumulation.
#include <mpfr.h>

#include <array>
#include <cstdint>
#include <vector>

#include "synth_test/wavetable_fixture.hpp"

namespace synth_test {

// Whether the finite interval A holds V.
inline bool contains(dsp::Interval a, const Mp& v) {
  return a.is_finite() && mpfr_cmp_d(v.v, a.lower) >= 0 && mpfr_cmp_d(v.v, a.upper) <= 0;
}

// out = sum_k c[k] x^k.
inline void polynomial(mpfr_t out, const std::vector<double>& c, const mpfr_t x) {
  mpfr_set_zero(out, 1);
  for (std::size_t k = c.size(); k-- > 0;) {
    mpfr_mul(out, out, x, MPFR_RNDN);
    mpfr_add_d(out, out, c[k], MPFR_RNDN);
  }
}

struct Quadrature {
  std::vector<Mp> nodes, weights;
};

// The 24-point Gauss-Legendre rule on [-1, 1], computed once.
inline const Quadrature& gauss_legendre_24() {
  static const Quadrature rule = [] {
    Quadrature q;
    gauss_legendre(24, q.nodes, q.weights);
    return q;
  }();
  return rule;
}

// For a node on [-1, 1]: y = node * half + mid inside the slice, and x, the
// point of the 32-slice block from -1/2 to 1/2 it stands for.
inline void slice_point(mpfr_t y, mpfr_t x, const Mp& node, const Mp& half, const Mp& mid, std::uint64_t slice) {
  mpfr_mul(y, node.v, half.v, MPFR_RNDN);
  mpfr_add(y, y, mid.v, MPFR_RNDN);
  mpfr_add_d(x, y, static_cast<double>(slice), MPFR_RNDN);
  mpfr_div_ui(x, x, 32, MPFR_RNDN);
  mpfr_sub_d(x, x, 0.5, MPFR_RNDN);
}

// out[i] += f * C(7, i) y^i (1 - y)^(7 - i) for i = 0..7.
inline void add_bernstein7(std::array<Mp, 8>& out, const mpfr_t f, const mpfr_t y) {
  static const unsigned choose[8] = {1, 7, 21, 35, 35, 21, 7, 1};
  Mp one_minus, bern, term;
  mpfr_ui_sub(one_minus.v, 1, y, MPFR_RNDN);
  for (unsigned i = 0; i < 8; ++i) {
    mpfr_pow_ui(bern.v, y, i, MPFR_RNDN);
    mpfr_pow_ui(term.v, one_minus.v, 7 - i, MPFR_RNDN);
    mpfr_mul(bern.v, bern.v, term.v, MPFR_RNDN);
    mpfr_mul_ui(bern.v, bern.v, choose[i], MPFR_RNDN);
    mpfr_mul(term.v, f, bern.v, MPFR_RNDN);
    mpfr_add(out[i].v, out[i].v, term.v, MPFR_RNDN);
  }
}

}  // namespace synth_test
