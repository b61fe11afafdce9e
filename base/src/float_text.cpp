/*
 * Turns a float or double into plain decimal text without an exponent, using the fewest digits
 * that read back as the same value. The plain and debug functions share positional, which places
 * the decimal point itself; the debug ones then pass its result through with_point, so that 3
 * becomes 3.0.
 */
#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace base {
namespace {

template <typename F>
std::string positional(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Scientific shortest form gives the shortest round-trip digits and their exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  // For 0.00015 the digits are 15 and point is -3, so three zeros go between "0." and the digits.
  // 1500 has the digits 15 and point 4, so two zeros are appended. 12.5 has the digits 125 and
  // point 2, so it is split after 12.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string with_point(std::string text) {
  if (text == "NaN" || text == "inf" || text == "-inf") return text;
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

} // namespace

std::string float_text(double value) { return positional(value); }
std::string float_text(float value) { return positional(value); }
std::string float_debug_text(double value) { return with_point(positional(value)); }
std::string float_debug_text(float value) { return with_point(positional(value)); }

} // namespace base
