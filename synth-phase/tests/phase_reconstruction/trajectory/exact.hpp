#pragma once
// Exact rational references for the trajectory and integration tests.
#include <gmpxx.h>

#include <array>
#include <vector>

#include "dsp/enclosure/interval.hpp"

namespace synth_test {

inline bool contains(dsp::Interval a, const mpq_class& v) {
  return a.is_finite() && mpq_class(a.lower) <= v && v <= mpq_class(a.upper);
}

// Coefficients of t^0 .. t^19 of L_k(t) with nodes t_j = j - 9.5.
inline std::array<std::array<mpq_class, 20>, 20> exact_midpoint_basis() {
  std::array<std::array<mpq_class, 20>, 20> out;
  for (int k = 0; k < 20; ++k) {
    std::vector<mpq_class> poly{mpq_class(1)};
    mpq_class den(1);
    const mpq_class tk(2 * k - 19, 2);
    for (int j = 0; j < 20; ++j) {
      if (j == k) continue;
      const mpq_class tj(2 * j - 19, 2);
      std::vector<mpq_class> next(poly.size() + 1, mpq_class(0));
      for (std::size_t i = 0; i < poly.size(); ++i) {
        next[i + 1] += poly[i];
        next[i] -= poly[i] * tj;
      }
      poly = next;
      den *= tk - tj;
    }
    for (int p = 0; p < 20; ++p) out[k][p] = poly[p] / den;
  }
  return out;
}

// p(x) for rational coefficients.
inline mpq_class evaluate(const std::vector<mpq_class>& c, const mpq_class& x) {
  mpq_class r(0);
  for (std::size_t k = c.size(); k-- > 0;) r = r * x + c[k];
  return r;
}

}  // namespace synth_test
