/*
 * Computes a sine with MPFR at a double's 53 bits of precision, rounded to nearest.
 */
#include "test_support/reference_math.hpp"

#include <mpfr.h>

namespace test_support {

double nearest_sin(double x) {
  mpfr_t v;
  mpfr_init2(v, 53);
  mpfr_set_d(v, x, MPFR_RNDN);
  mpfr_sin(v, v, MPFR_RNDN);
  const double out = mpfr_get_d(v, MPFR_RNDN);
  mpfr_clear(v);
  return out;
}

}  // namespace test_support
