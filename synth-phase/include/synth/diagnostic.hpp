#pragma once
// The developer form of a value, as invariant messages and nested error texts
// print it: `Name { field: value, other: value }`, `Name(inner)` for a
// variant holding one value, and the bare name for a unit variant.
#include <cstdint>
#include <string>
#include <string_view>

namespace synth::diagnostic {

// A binary64 in its shortest round-trip digits, always with a fractional part
// ("48000.0"), and in exponent form ("1e16", "1.5e-5") when its magnitude is
// at least 1e16 or below 1e-4 and not zero.
std::string float_form(double value);

class Fields {
 public:
  explicit Fields(std::string_view name) : text_(name) {}

  Fields& field(std::string_view name, std::uint64_t value);
  Fields& field(std::string_view name, double value);
  // A value already in its diagnostic form (a nested record or a name).
  Fields& field_text(std::string_view name, std::string_view value);

  std::string finish() const;

 private:
  std::string text_;
  bool any_ = false;
};

// "Name(inner)"
std::string wrapped(std::string_view name, std::string_view inner);

}  // namespace synth::diagnostic
