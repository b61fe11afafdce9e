#pragma once
#include "dsp/enclosure/interval.hpp"

namespace dsp {

// A complex value known as a real-part and an imaginary-part enclosure.
struct ComplexInterval {
  Interval re;
  Interval im;
};

}  // namespace dsp
