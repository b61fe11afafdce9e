/*
 * Builds JSON text by appending to a string, placing commas, line breaks and indentation as values
 * arrive. Each open container has an entry in counts_ holding the number of members written so
 * far, and after_key_ marks that a key is waiting for its value. Value methods go through
 * before_value first, while key does its own separator work and then sets the flag. Misplaced keys
 * and unbalanced closes are invariant failures, whereas unwritable data records the first error
 * and writing continues with a substitute.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/float_text.hpp"
#include "base/invariant.hpp"
#include "base/utf8.hpp"

namespace json {

namespace {

// Prints in scientific form first, only to learn the decimal exponent, then chooses the layout.
// Exponents from min_exp to max_exp inclusive go to float_debug_text; others keep the mantissa and
// get a rebuilt exponent. With the double limits, 1.5e-7 first prints as "1.5e-07"; -7 is below
// -5, so the result is "1.5e-7", without the padding zero that to_chars adds.
template <typename F>
std::string float_text(F value, int min_exp, int max_exp) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (value == 0 || (exponent >= min_exp && exponent <= max_exp)) return base::float_debug_text(value);
  std::string out(sci.substr(0, e_pos));
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  char digits[8];
  const auto r = std::to_chars(digits, digits + sizeof digits, exponent < 0 ? -exponent : exponent);
  out.append(digits, r.ptr);
  return out;
}

} // namespace

std::string number_text(double value) { return float_text(value, -5, 15); }
std::string number_text(float value) { return float_text(value, -6, 12); }

void append_string(std::string& out, std::string_view value) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The unsigned cast keeps UTF-8 bytes of 0x80 and above from comparing as negative, which
    // would escape them as control characters.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    // Flushes the unescaped bytes since the last escape in one append; run then restarts just past
    // the current byte.
    out.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out.append(value.data() + run, value.size() - run);
  out += '"';
}

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

void Writer::before_value() {
  // A value following a key is already separated and indented by key(), and its member was counted
  // there, so only the flag is cleared.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container, hence no comma or indentation.
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(counts_.size());
}

void Writer::key(std::string_view name) {
  if (counts_.empty() || after_key_) base::invariant_failure("a JSON key belongs inside an object, before its value");
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(counts_.size());
  if (!base::utf8::is_valid(name)) {
    // The first error is kept; an empty key stands in so the output stays well formed.
    if (!error_) error_ = "invalid UTF-8 in a JSON key";
    append_string(out_, "");
  } else {
    append_string(out_, name);
  }
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  // Pushed after before_value, so the bracket counts as a member of the parent rather than of
  // itself.
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  if (counts_.empty() || after_key_) base::invariant_failure("unbalanced JSON container");
  const bool had_members = counts_.back() > 0;
  counts_.pop_back();
  // Indents at the parent's depth because the entry is already popped. An empty container skips
  // this and stays as [] or {} in pretty style too.
  if (had_members && style_ == Style::Pretty) newline_indent(counts_.size());
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::uint(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::sint(std::int64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

namespace {
constexpr const char* kNonFinite = "a non-finite float (NaN or infinity) cannot be written as JSON";
}

void Writer::number(double value) {
  before_value();
  // number_text turns the non-finite value into null, so the text still parses while the error
  // records the loss.
  if (!std::isfinite(value) && !error_) error_ = kNonFinite;
  out_ += number_text(value);
}

void Writer::number(float value) {
  before_value();
  if (!std::isfinite(value) && !error_) error_ = kNonFinite;
  out_ += number_text(value);
}

void Writer::string(std::string_view value) {
  before_value();
  if (!base::utf8::is_valid(value)) {
    if (!error_) error_ = "invalid UTF-8 in a JSON string";
    out_ += "\"\"";
    return;
  }
  append_string(out_, value);
}

} // namespace json
