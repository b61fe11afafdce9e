#pragma once
// All-pass of one crossover section: the reference the splitter and the
// multiband compressor's summed bands must match.
#include "filter/svf.hpp"

namespace fx::testing {

inline double all_pass(filter::TptSection& s, double x) {
  const double bp = s.a1 * s.state1 + s.a2 * (x - s.state2);
  const double lp = s.state2 + s.a2 * s.state1 + s.a3 * (x - s.state2);
  s.state1 = 2.0 * bp - s.state1;
  s.state2 = 2.0 * lp - s.state2;
  return x - 2.0 * s.k * bp;
}

}  // namespace fx::testing
