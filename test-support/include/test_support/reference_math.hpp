#pragma once
// Elementary functions for the inputs and references of tests whose results
// are recorded bit for bit: the exact value rounded to the nearest binary64
// (by a multiple-precision library), so that a recorded pattern is the same
// on every processor. The platform's math library picks its variants by
// processor, and those differ in the last bit.
namespace test_support {

double nearest_sin(double x);

}  // namespace test_support
