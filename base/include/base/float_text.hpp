#pragma once
// Float text: the shortest digits that read back to the same value, written in
// plain positional notation (never an exponent), and a debug form that keeps a
// trailing ".0" on whole numbers. Non-finite values print "NaN", "inf", "-inf".
#include <string>

namespace base {

std::string float_text(double value);
std::string float_text(float value);
std::string float_debug_text(double value);
std::string float_debug_text(float value);

} // namespace base
