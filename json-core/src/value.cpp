/*
 * Converts parsed JSON nodes into an owned Value tree and writes such trees back out as text.
 * parse_value runs a Reader over the text, to_value recurses from its root node, and the Reader's
 * error state, shared by the whole recursion, decides at the end whether the tree is kept. In the
 * other direction, write walks a Value recursively and drives a Writer, which to_pretty and
 * to_compact set up with their own output string.
 */
#include "json/value.hpp"

namespace json {

// Sign picks the representation, so equal integers built here get the same tag: 5 is stored as
// Uint and -5 as Sint. operator== relies on this, since it compares tags first.
Value::Value(std::int64_t v) {
  if (v < 0) {
    type_ = Type::Sint;
    scalar_.i = v;
  } else {
    type_ = Type::Uint;
    scalar_.u = static_cast<std::uint64_t>(v);
  }
}

Value& Value::operator[](std::string_view key) {
  // A null value becomes an object on first use, even if the caller only meant to read; an absent
  // key is then inserted with a default Value. Use find for a lookup that must not modify.
  if (is_null()) type_ = Type::Object;
  auto it = object_.find(key);
  if (it == object_.end()) it = object_.emplace(std::string(key), Value()).first;
  return it->second;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &it->second;
}

void Value::push_back(Value v) {
  if (is_null()) type_ = Type::Array;
  array_.push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  // No numeric conversion happens across tags, so Uint 1 and Double 1.0 are unequal.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
  case Value::Type::Null: return true;
  case Value::Type::Bool: return a.scalar_.b == b.scalar_.b;
  case Value::Type::Uint: return a.scalar_.u == b.scalar_.u;
  case Value::Type::Sint: return a.scalar_.i == b.scalar_.i;
  case Value::Type::Double: return a.scalar_.d == b.scalar_.d;
  case Value::Type::String: return a.string_ == b.string_;
  case Value::Type::Array: return a.array_ == b.array_;
  case Value::Type::Object: return a.object_ == b.object_;
  }
  return false;
}

Value to_value(Node node) {
  Reader* reader = node.reader();
  // Once the reader has failed, remaining conversions collapse to null here.
  if (reader == nullptr || !reader->ok() || !node.valid()) return Value();
  switch (node.kind()) {
  case Kind::Null: return Value();
  case Kind::Bool: {
    bool b = false;
    node.read(b);
    return Value(b);
  }
  case Kind::Number: {
    if (node.number_form() == NumberForm::Negative) {
      std::int64_t i = 0;
      node.read(i);
      return Value(i);
    }
    if (node.number_form() == NumberForm::Unsigned) {
      std::uint64_t u = 0;
      node.read(u);
      return Value(u);
    }
    double x = 0;
    node.read(x);
    return Value(x);
  }
  case Kind::String: return Value(node.string_view());
  case Kind::Array: {
    Value::Array items;
    auto elements = node.elements();
    while (auto e = elements.next()) items.push_back(to_value(*e));
    return Value(std::move(items));
  }
  case Kind::Object: {
    Value::Object members;
    auto object = node.members("a map");
    while (auto m = object.next()) {
      // Checked before the second value is converted, so for {"a":1,"a":2} the error is placed at
      // the second "a" and the 2 is never converted.
      if (members.find(m->key) != members.end()) {
        std::string text = "duplicate field `";
        text += m->key;
        text += '`';
        reader->fail(std::move(text), m->key_position);
        return Value();
      }
      members.emplace(std::string(m->key), to_value(m->value));
    }
    return Value(std::move(members));
  }
  }
  return Value();
}

ParsedValue parse_value(std::string_view text) {
  Reader reader(text);
  // The conversion has to finish before ok() is tested, because to_value reports duplicate keys
  // through the reader.
  ParsedValue out{to_value(reader.root()), std::nullopt};
  if (!reader.ok()) {
    // A failure deep in the input leaves a partly filled tree, which is replaced by null so that
    // callers see either a full value or an error.
    out.value = Value();
    out.error = reader.error();
  }
  return out;
}

void write(Writer& w, const Value& v) {
  if (v.is_null()) w.null();
  else if (v.is_bool()) w.boolean(v.as_bool());
  else if (v.is_uint()) w.uint(v.as_uint());
  else if (v.is_sint()) w.sint(v.as_sint());
  else if (v.is_double()) w.number(v.as_double());
  else if (v.is_string()) w.string(v.as_string());
  else if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v.as_array()) write(w, e);
    w.end_array();
  } else {
    w.begin_object();
    for (const auto& [k, e] : v.as_object()) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  }
}

std::string to_pretty(const Value& value) {
  std::string out;
  Writer w(out, Style::Pretty);
  write(w, value);
  return out;
}

std::string to_compact(const Value& value) {
  std::string out;
  Writer w(out, Style::Compact);
  write(w, value);
  return out;
}

} // namespace json
