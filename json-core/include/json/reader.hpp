#pragma once
// The strict JSON reader. The whole text is parsed first (well-formed JSON,
// valid UTF-8, no lone surrogate escapes, at most 128 nested containers);
// record readers then walk the parsed values by hand. The first error is
// kept by the Reader and every later read becomes a no-op, so a record reader
// needs no error check after each step: it reads, and the caller looks at
// `Reader::error()` once at the end.
//
//   constexpr json::FieldIndex at(kOptionsFields);
//   json::Reader reader(text);
//   Options out = defaults;
//   auto rec = reader.root().record(kOptionsRecord);
//   while (auto m = rec.next()) {
//     switch (m->index) {
//     case at("first"): m->value.read(out.first); break;
//     case at("name"): m->value.read(out.name); break;
//     }
//   }
//   if (!reader.ok()) return reader.error_text();
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json {

inline constexpr std::size_t kMaxDepth = 128;

// Line counted from 1; column is the byte column (from 1) within the line.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Error {
  std::string message;
  Position position;
  // The message followed by " at line L column C".
  std::string text() const;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
// How a number was written: a non-negative integer, a negative integer, or
// with a fraction or exponent (or an integer beyond 64 bits; "-0" too).
enum class NumberForm : std::uint8_t { Unsigned, Negative, Float };

class Reader;
class Array;
class Object;
class Record;

// How a record treats a missing key. Required: missing-field error. Optional:
// a missing key reads as null. Defaulted: a missing key keeps the default.
// In the array form only Defaulted values may be left off at the end.
enum class Rule : std::uint8_t { Required, Optional, Defaulted };

struct FieldDef {
  std::string_view key;
  Rule rule = Rule::Required;
};

struct RecordDef {
  std::string_view name; // "Document" is described as "struct Document"
  std::span<const FieldDef> fields;
  bool skip_unknown = false; // unknown keys (and their values) are skipped
};

namespace detail {
// Called only when a key is not in a record's field table, which makes
// FieldIndex's lookup fail to compile.
inline void record_field_key_not_in_table() noexcept {}
} // namespace detail

// Names a record's fields by key for the `case` labels of its reader (see the
// example above). The index is looked up at compile time, so a field inserted
// in the table moves every later label with it, and a key the table lacks
// fails the build.
class FieldIndex {
public:
  consteval explicit FieldIndex(std::span<const FieldDef> fields) : fields_(fields) {}

  consteval std::size_t operator()(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    detail::record_field_key_not_in_table();
    return fields_.size();
  }

private:
  std::span<const FieldDef> fields_;
};

// A unit variant is a bare name (or {"Name": null}); a newtype variant is
// {"Name": value} only.
struct VariantDef {
  std::span<const std::string_view> names;
  std::span<const bool> has_payload; // empty: every variant is a unit variant
};

// One parsed value. A cheap handle into its Reader; reads report their first
// failure to the Reader and leave their output unchanged.
class Node {
public:
  Node() = default;

  bool valid() const noexcept { return reader_ != nullptr && index_ != kNone; }
  Kind kind() const noexcept;
  bool is_null() const noexcept { return valid() && kind() == Kind::Null; }
  Position position() const noexcept;
  NumberForm number_form() const noexcept;
  Reader* reader() const noexcept { return reader_; }

  void read(bool& out) const;
  void read(std::uint8_t& out) const;
  void read(std::uint16_t& out) const;
  void read(std::uint32_t& out) const;
  void read(std::uint64_t& out) const;
  void read(std::int8_t& out) const;
  void read(std::int16_t& out) const;
  void read(std::int32_t& out) const;
  void read(std::int64_t& out) const;
  void read(float& out) const;
  void read(double& out) const;
  void read(std::string& out) const;

  // null reads as nullopt; anything else as T.
  template <typename T>
  void read(std::optional<T>& out) const {
    if (!ok()) return;
    if (is_null()) {
      out.reset();
      return;
    }
    T value{};
    read(value);
    if (ok()) out = std::move(value);
  }

  // The index of a unit-only enumeration's name; names.size() after an error.
  std::size_t unit_variant(std::span<const std::string_view> names) const;
  // The variant's index and, for a newtype variant, its payload.
  std::size_t variant(const VariantDef& def, Node* payload) const;

  // A list of any length ("a sequence").
  Array elements() const;
  // An array of exactly `length` values ("an array of length N").
  Array fixed(std::size_t length) const;
  // Any object, members in text order (keys are not checked for repeats).
  Object members(std::string_view expectation) const;
  Record record(const RecordDef& def) const;

  // Report errors found by the caller at this value.
  void invalid_type(std::string_view expectation) const;
  void invalid_value(std::string_view expectation) const;
  void fail(std::string message) const;

  // The decoded text of a string value ("" otherwise).
  std::string_view string_view() const noexcept;
  // serde-like description of the value ("integer `3`", "map", ...).
  std::string describe() const;

private:
  friend class Reader;
  friend class Array;
  friend class Object;
  friend class Record;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  Node(Reader* reader, std::uint32_t index) : reader_(reader), index_(index) {}
  bool ok() const noexcept;
  template <typename I>
  void read_integer(I& out, const char* expectation) const;

  Reader* reader_ = nullptr;
  std::uint32_t index_ = kNone;
};

class Array {
public:
  // The next element; nullopt at the end (after the length check) or after an
  // error. Call it until it gives nullopt: the length is checked there.
  std::optional<Node> next();
  std::size_t count() const noexcept { return taken_; }

private:
  friend class Node;
  Reader* reader_ = nullptr;
  std::uint32_t array_ = Node::kNone;
  std::uint32_t cursor_ = Node::kNone;
  std::size_t taken_ = 0;
  std::size_t exact_ = 0;
  bool fixed_ = false;
};

struct Member {
  std::string_view key;
  Position key_position;
  Node value;
};

class Object {
public:
  std::optional<Member> next();

private:
  friend class Node;
  Reader* reader_ = nullptr;
  std::uint32_t cursor_ = Node::kNone;
};

struct Field {
  std::size_t index; // into RecordDef::fields
  Node value;
};

class Record {
public:
  // The next present field; nullopt at the end (after the missing-field or
  // length check) or after an error. Call it until it gives nullopt.
  std::optional<Field> next();
  bool array_form() const noexcept { return array_form_; }

private:
  friend class Node;
  static constexpr std::size_t kMaxFields = 64;
  Reader* reader_ = nullptr;
  const RecordDef* def_ = nullptr;
  std::uint32_t record_ = Node::kNone;
  std::uint32_t cursor_ = Node::kNone;
  std::size_t taken_ = 0;
  std::uint64_t seen_ = 0;
  bool array_form_ = false;
  bool done_ = false;
};

class Reader {
public:
  // Parses the whole text; a syntax error becomes the reader's error.
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Node root() noexcept;
  bool ok() const noexcept { return !error_.has_value(); }
  const std::optional<Error>& error() const noexcept { return error_; }
  // The error's full text ("" when there is none).
  std::string error_text() const;
  // Keeps the first error only.
  void fail(std::string message, Position position);

  struct NodeData;

private:
  friend class Node;
  friend class Array;
  friend class Object;
  friend class Record;
  class Parser;

  std::vector<NodeData> nodes_;
  std::string strings_; // decoded strings and keys
  std::string numbers_; // number tokens as written
  std::optional<Error> error_;
  bool parsed_ = false;
};

// Shared descriptions for messages, so that every reader words them alike.
std::string describe_record(std::string_view name);                 // "struct X"
std::string describe_record_array(std::string_view name, std::size_t n); // "struct X with N elements"
std::string one_of(std::span<const std::string_view> names);         // "`a` or `b`", "one of `a`, `b`, `c`"

} // namespace json
