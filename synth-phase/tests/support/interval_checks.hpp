#pragma once
// Plain containment of a value or an interval in an interval.
#include "dsp/enclosure/interval.hpp"

namespace synth_test {

inline bool contains(dsp::Interval a, double v) { return a.lower <= v && v <= a.upper; }
inline bool contains(dsp::Interval a, dsp::Interval b) { return a.lower <= b.lower && b.upper <= a.upper; }

}  // namespace synth_test
