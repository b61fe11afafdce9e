#pragma once
// A generic JSON value. Objects keep their members in ascending byte order of
// their keys, so a written value never follows the order it was built in.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {

class Value {
public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Type : std::uint8_t { Null, Bool, Uint, Sint, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : type_(Type::Bool) { scalar_.b = v; }
  Value(std::uint64_t v) : type_(Type::Uint) { scalar_.u = v; }
  Value(std::uint32_t v) : Value(std::uint64_t{v}) {}
  // Negative integers are kept as signed; others as unsigned.
  Value(std::int64_t v);
  Value(std::int32_t v) : Value(std::int64_t{v}) {}
  Value(double v) : type_(Type::Double) { scalar_.d = v; }
  Value(float v) : Value(static_cast<double>(v)) {}
  Value(std::string v) : type_(Type::String), string_(std::move(v)) {}
  Value(std::string_view v) : Value(std::string(v)) {}
  Value(const char* v) : Value(std::string(v)) {}
  Value(Array v) : type_(Type::Array), array_(std::move(v)) {}
  Value(Object v) : type_(Type::Object), object_(std::move(v)) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  bool is_uint() const noexcept { return type_ == Type::Uint; }
  bool is_sint() const noexcept { return type_ == Type::Sint; }
  bool is_double() const noexcept { return type_ == Type::Double; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }

  // Accessors; each gives its kind's empty value on a value of another kind.
  bool as_bool() const noexcept { return is_bool() && scalar_.b; }
  std::uint64_t as_uint() const noexcept { return is_uint() ? scalar_.u : 0; }
  std::int64_t as_sint() const noexcept { return is_sint() ? scalar_.i : 0; }
  double as_double() const noexcept { return is_double() ? scalar_.d : 0.0; }
  const std::string& as_string() const noexcept { return string_; }
  const Array& as_array() const noexcept { return array_; }
  const Object& as_object() const noexcept { return object_; }

  // Object member access; a null value becomes an empty object first.
  Value& operator[](std::string_view key);
  // The member, or nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  // Appends to an array; a null value becomes an empty array first.
  void push_back(Value v);

  friend bool operator==(const Value& a, const Value& b);

private:
  Type type_ = Type::Null;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } scalar_{};
  std::string string_;
  Array array_;
  Object object_;
};

// Builds a generic value from a parsed node; a key given twice in one object
// is a duplicate-field error reported to the node's reader.
Value to_value(Node node);
// Parses a whole text into a value; the error has the reader's text.
struct ParsedValue {
  Value value;
  std::optional<Error> error;
};
ParsedValue parse_value(std::string_view text);

void write(Writer& writer, const Value& value);
// Texts of a value; these have no error channel, so a non-finite double
// comes out as null. Writers that save files use a Writer and its error().
std::string to_pretty(const Value& value);
std::string to_compact(const Value& value);

} // namespace json
