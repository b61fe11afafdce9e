#pragma once
// JSON writers with exact layouts.
//
// Pretty: two spaces per level, every member or element on its own line,
// `"key": value`, "," at the end of every line but a container's last, the
// closing bracket on its own line at the indentation of the line that opened
// it, "[]" and "{}" for empty containers, and no line break at the end.
// Compact: no white space at all.
//
// Strings are written as UTF-8 with escapes only for the quotation mark, the
// backslash and U+0000 to U+001F (\b \t \n \f \r, else \u00xx in lower-case
// hex). Floats are the shortest digits that read back to the same value;
// integral values keep ".0". A non-finite float has no JSON form: it is
// written as null and recorded as the writer's error, so callers that check
// error() never keep text their reader would refuse.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
public:
  explicit Writer(std::string& out, Style style = Style::Pretty) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Names the member whose value comes next.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);
  void sint(std::int64_t value);
  // A non-finite value is written as null and recorded as the error.
  void number(double value);
  void number(float value);
  // A string that is not valid UTF-8 is written as "" and recorded as the
  // writer's error, so that a writer never produces text its reader refuses.
  void string(std::string_view value);

  const std::optional<std::string>& error() const noexcept { return error_; }

private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t level);

  std::string& out_;
  Style style_;
  std::vector<std::uint32_t> counts_; // members written so far, per open container
  bool after_key_ = false;
  std::optional<std::string> error_;
};

// The float texts the writer uses. Shortest round-trip digits; plain notation
// with a trailing ".0" on integral values while the decimal exponent of the
// first digit lies in -5..15 (double) or -6..12 (float), else "1.5e+20",
// "1e-7". Non-finite values give "null".
std::string number_text(double value);
std::string number_text(float value);

// Appends `value` as a JSON string literal.
void append_string(std::string& out, std::string_view value);

} // namespace json
