/*
 * Negates a finite, ordered interval by swapping its ends: [1, 3] becomes [-3, -1].
 */
#include "dsp/enclosure/interval.hpp"

#include "base/invariant.hpp"

namespace dsp {

Interval Interval::neg_checked(Interval a) {
  if (!a.is_finite() || !(a.lower <= a.upper)) {
    base::invariant_failure("interval negation needs finite ordered ends");
  }
  return {-a.upper, -a.lower};
}

}  // namespace dsp
