/*
 * Builds one-line diagnostic text. Numbers become strings first, then Fields appends them as
 * name-value pairs to one growing string whose brace is closed only in the copy that finish
 * returns. A flag shared by these calls records whether a brace is open.
 */
#include "synth/diagnostic.hpp"

#include <charconv>
#include <cmath>

namespace synth::diagnostic {

std::string float_form(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  char buf[64];
  // Zero is excluded because it would pass the < 1e-4 test; 1e16 prints as "1e16", 0.0001 stays
  // fixed.
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    // Shortest digits as d.ddde±x, printed without '+' or leading exponent zeros.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string out(sci.substr(0, e));
    out += 'e';
    // to_chars writes a sign and at least two exponent digits, so 1e-05 becomes "1e-5".
    std::string_view exponent = sci.substr(e + 1);
    if (exponent.front() == '-') {
      out += '-';
      exponent.remove_prefix(1);
    } else if (exponent.front() == '+') {
      exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
    return out;
  }
  // The range left here keeps the shortest fixed form well within 64 characters.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, static_cast<std::size_t>(res.ptr - buf));
  // Whole values stay recognisable as floating point: 3 gives "3.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

Fields& Fields::field(std::string_view name, std::uint64_t value) {
  return field_text(name, std::to_string(value));
}

Fields& Fields::field(std::string_view name, double value) { return field_text(name, float_form(value)); }

Fields& Fields::field_text(std::string_view name, std::string_view value) {
  text_ += any_ ? ", " : " { ";
  any_ = true;
  text_ += name;
  text_ += ": ";
  text_ += value;
  return *this;
}

// Without fields, no braces appear.
std::string Fields::finish() const { return any_ ? text_ + " }" : text_; }

std::string wrapped(std::string_view name, std::string_view inner) {
  std::string out(name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

}  // namespace synth::diagnostic
