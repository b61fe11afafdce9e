/*
 * Turns JSON text into a flat vector of nodes and lets callers walk the tree through small
 * handles. The constructor runs the parser once: values become nodes linked by index, while
 * decoded strings and number tokens go into two shared buffers. Handles and iterators point back
 * to the Reader, so it must outlive them. Parse and read errors share one slot that keeps the
 * first; once it is filled, value reads and iterators stop. Length and missing-field checks run
 * when an iterator reaches its end, so callers loop until nullopt.
 */
#include "json/reader.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <system_error>
#include <type_traits>

#include "base/invariant.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace json {

namespace {
// Marks "no node" in the index links and is also the parser's failure result, so it must never be
// a real index; the size limit in run() ensures that.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
using NumberClass = NumberForm;

// The strto*_l fallbacks need this because the plain functions follow the process locale, where
// the decimal point may be a comma. It is created on first use and kept for the life of the
// process.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

void append_decimal(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
} // namespace

// One parsed value. Links are indexes rather than pointers because the vector moves its elements
// as it grows. An object member has no node of its own: its key is stored on the node of its
// value.
struct Reader::NodeData {
  Kind kind = Kind::Null;
  NumberClass number = NumberClass::Unsigned;
  bool boolean = false;
  Position position;     // the token (a container's opening bracket)
  Position end;          // a container's closing bracket
  Position key_position; // the member's key, inside an object
  std::uint32_t first_child = kNone;
  std::uint32_t next_sibling = kNone;
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
  std::uint32_t text_offset = 0; // decoded string in strings_, number token in numbers_
  std::uint32_t text_length = 0;
  // The number form selects the member in use: u for Unsigned, i for Negative, d for Float. Other
  // kinds leave it zero.
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
  } value{};
};

std::string Error::text() const {
  std::string out = message;
  out += " at line ";
  append_decimal(out, position.line);
  out += " column ";
  append_decimal(out, position.column);
  return out;
}

std::string describe_record(std::string_view name) {
  std::string out = "struct ";
  out += name;
  return out;
}

std::string describe_record_array(std::string_view name, std::size_t n) {
  std::string out = describe_record(name);
  out += " with ";
  append_decimal(out, n);
  out += n == 1 ? " element" : " elements";
  return out;
}

// An empty list gives an empty text, so callers here word that case themselves before asking.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else if (names.size() > 2) {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

class Reader::Parser {
public:
  Parser(Reader& reader, std::string_view text) : r_(reader), t_(text) {}

  void run() {
    // Indexes and offsets are 32 bits wide. A node takes at least one byte of text and decoding
    // never lengthens a string, so limiting the text size keeps them all below kNone.
    if (t_.size() >= kNone) {
      r_.fail("input too large", {1, 0});
      return;
    }
    if (!skip_ws_before_token("EOF while parsing a value")) return;
    // The returned index is not needed: the outermost value is created first and is therefore node
    // 0, which root() relies on.
    parse_value(0);
    if (!r_.ok()) return;
    skip_ws();
    // One value is allowed per text: "1 2" fails at column 3.
    if (!eof()) fail_here("trailing characters");
  }

private:
  bool eof() const noexcept { return pos_ >= t_.size(); }
  // Does not check the end; callers must have ruled out eof() first.
  char peek() const noexcept { return t_[pos_]; }

  // The position of the next unread byte. Both offsets are counted from 0, hence the + 1; last()
  // leaves it out and so names the byte before.
  Position here() const noexcept {
    return {line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)};
  }
  // The position of the last byte consumed.
  Position last() const noexcept {
    return {line_, static_cast<std::uint32_t>(pos_ - line_start_)};
  }
  void fail_here(const char* message) { r_.fail(message, here()); }
  void fail_at_end(const char* message) { r_.fail(message, last()); }
  // Skips white space before a token the text may not end without; at the end
  // fails with `message` and returns false.
  bool skip_ws_before_token(const char* message) {
    skip_ws();
    if (!eof()) return true;
    fail_at_end(message);
    return false;
  }

  void skip_ws() noexcept {
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      // Raw line breaks are refused inside strings, so this is the one place where lines are
      // counted. A '\r' is plain white space, which makes "\r\n" a single line break.
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Returns an index because push_back may move the nodes; a reference to a node must not be held
  // across a call that adds another.
  std::uint32_t new_node(Kind kind, Position position) {
    NodeData node;
    node.kind = kind;
    node.position = position;
    r_.nodes_.push_back(node);
    return static_cast<std::uint32_t>(r_.nodes_.size() - 1);
  }

  // `depth` is the number of containers already open, so 128 nested brackets pass and the next one
  // fails. The caller must have made sure that a byte is left to peek at.
  std::uint32_t parse_value(std::size_t depth) {
    switch (peek()) {
    case '{': return parse_object(depth + 1);
    case '[': return parse_array(depth + 1);
    case '"': {
      // Taken before decoding, since parse_string() appends to the shared buffer; the growth
      // afterwards is the length.
      const std::uint32_t offset = static_cast<std::uint32_t>(r_.strings_.size());
      if (!parse_string()) return kNone;
      const std::uint32_t n = new_node(Kind::String, last());
      r_.nodes_[n].text_offset = offset;
      r_.nodes_[n].text_length = static_cast<std::uint32_t>(r_.strings_.size() - offset);
      return n;
    }
    case 't': return parse_literal("true", Kind::Bool, true);
    case 'f': return parse_literal("false", Kind::Bool, false);
    case 'n': return parse_literal("null", Kind::Null, false);
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
      fail_here("expected value");
      return kNone;
    }
  }

  // Compares byte by byte so that the error lands on the first wrong one: "trux" fails at column
  // 4, while "tru" reports the end of the text. What follows the word is left to the caller.
  std::uint32_t parse_literal(std::string_view word, Kind kind, bool value) {
    for (const char c : word) {
      if (eof()) {
        fail_at_end("EOF while parsing a value");
        return kNone;
      }
      if (peek() != c) {
        fail_here("expected ident");
        return kNone;
      }
      ++pos_;
    }
    // Scalars are recorded once consumed, so their position is the last byte of the token: `true`
    // at the start of a text sits at column 4.
    const std::uint32_t n = new_node(kind, last());
    r_.nodes_[n].boolean = value;
    return n;
  }

  static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand first, because the conversion functions are laxer: they would
  // take "01" or "1.". The conversion then works on a token already known to be well formed.
  std::uint32_t parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (eof()) {
      fail_at_end("EOF while parsing a value");
      return kNone;
    }
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone before any fraction or exponent, so "01" fails at column
      // 2.
      if (!eof() && is_digit(peek())) {
        fail_here("invalid number");
        return kNone;
      }
    } else if (is_digit(peek())) {
      while (!eof() && is_digit(peek())) ++pos_;
    } else {
      fail_here("invalid number");
      return kNone;
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      ++pos_;
      is_float = true;
      if (eof()) {
        fail_at_end("EOF while parsing a value");
        return kNone;
      }
      if (!is_digit(peek())) {
        fail_here("invalid number");
        return kNone;
      }
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      is_float = true;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof()) {
        fail_at_end("EOF while parsing a value");
        return kNone;
      }
      if (!is_digit(peek())) {
        fail_here("invalid number");
        return kNone;
      }
      while (!eof() && is_digit(peek())) ++pos_;
    }
    const std::string_view token = t_.substr(start, pos_ - start);
    const std::uint32_t n = new_node(Kind::Number, last());
    // This reference stays good because no further node is added before the function returns.
    NodeData& node = r_.nodes_[n];
    node.text_offset = static_cast<std::uint32_t>(r_.numbers_.size());
    node.text_length = static_cast<std::uint32_t>(token.size());
    // The Reader does not keep the input text, and read(float&) needs the original digits later,
    // so the token is copied.
    r_.numbers_.append(token);

    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto digits = token.substr(negative ? 1 : 0);
      const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // Fails when the digits exceed 64 bits: 18446744073709551616 skips both integer forms and
      // ends up as a float.
      if (res.ec == std::errc{}) {
        if (!negative) {
          node.number = NumberClass::Unsigned;
          node.value.u = magnitude;
          return n;
        }
        // "-0" has no integer form; it reads as the float -0.0.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          node.number = NumberClass::Negative;
          // Negates in unsigned arithmetic, since the magnitude 2^63 does not fit a signed integer
          // before negation. For "-3", ~3 + 1 is 2^64 - 3, which converts to -3.
          node.value.i = static_cast<std::int64_t>(~magnitude + 1);
          return n;
        }
      }
      // Integers beyond 64 bits fall back to floating point.
    }
    double d = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    // from_chars reports values too large and too small alike and leaves d untouched. strtod_l
    // tells them apart: 1e400 becomes infinity and is refused below, 1e-400 becomes zero and is
    // kept. It needs a terminated string, hence the copy.
    if (res.ec != std::errc{}) {
      const std::string copy(token);
      d = strtod_l(copy.c_str(), nullptr, c_locale());
    }
    if (std::isinf(d)) {
      // The node already exists by now, but the recorded error keeps parsed_ false, so root()
      // never leads to it.
      r_.fail("number out of range", last());
      return kNone;
    }
    r_.nodes_[n].number = NumberClass::Float;
    r_.nodes_[n].value.d = d;
    return n;
  }

  int hex_digit(char c) const noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u"; false after reporting an error.
  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) {
        fail_at_end("EOF while parsing a string");
        return false;
      }
      const int h = hex_digit(peek());
      if (h < 0) {
        fail_here("invalid escape");
        return false;
      }
      // Each digit shifts the value by four bits: "00e9" gives 0xE9. Four digits stay within
      // 0xFFFF, so characters beyond that need two escapes.
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Decodes a string (the opening quote at pos_) onto r_.strings_.
  bool parse_string() {
    // The caller has checked the opening quote. On failure a partly decoded string stays in the
    // buffer, where no finished node refers to it.
    ++pos_;
    std::string& out = r_.strings_;
    while (true) {
      // Plain ASCII is copied as one run; the loop stops at bytes that end the string, start an
      // escape, are forbidden or need UTF-8 checking.
      const std::size_t run = pos_;
      while (pos_ < t_.size()) {
        const auto b = static_cast<unsigned char>(t_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      out.append(t_.data() + run, pos_ - run);
      if (eof()) {
        fail_at_end("EOF while parsing a string");
        return false;
      }
      const auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) {
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (b >= 0x80) {
        std::size_t next = pos_;
        // Works on a copy of the position so that a malformed sequence is reported at its first
        // byte. A valid one is copied unchanged.
        if (!base::utf8::decode_next(t_, next)) {
          fail_here("invalid unicode code point");
          return false;
        }
        out.append(t_.data() + pos_, next - pos_);
        pos_ = next;
        continue;
      }
      ++pos_; // backslash
      if (eof()) {
        fail_at_end("EOF while parsing a string");
        return false;
      }
      const char e = peek();
      // The escape letter is consumed before it is judged, so errors in the switch use last() to
      // point at it.
      ++pos_;
      switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        // Must be tested before the leading half: a trailing surrogate cannot begin a pair, and on
        // its own it has no UTF-8 form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          r_.fail("lone trailing surrogate in hex escape", last());
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u') {
            r_.fail("lone leading surrogate in hex escape", last());
            return false;
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            r_.fail("lone leading surrogate in hex escape", last());
            return false;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        base::utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        r_.fail("invalid escape", last());
        return false;
      }
    }
  }

  std::uint32_t parse_object(std::size_t depth) {
    if (depth > kMaxDepth) {
      fail_here("recursion limit exceeded");
      return kNone;
    }
    // The node is created before its children, so that a parent's index is lower than theirs and
    // the outermost container becomes node 0.
    const std::uint32_t n = new_node(Kind::Object, here());
    ++pos_;
    if (!skip_ws_before_token("EOF while parsing an object")) return kNone;
    std::uint32_t prev = kNone;
    if (peek() != '}') {
      while (true) {
        if (peek() != '"') {
          // An empty object never enters this loop, so a '}' here can only follow a comma.
          fail_here(peek() == '}' ? "trailing comma" : "key must be a string");
          return kNone;
        }
        const std::uint32_t key_offset = static_cast<std::uint32_t>(r_.strings_.size());
        if (!parse_string()) return kNone;
        const std::uint32_t key_length = static_cast<std::uint32_t>(r_.strings_.size() - key_offset);
        // The key's position is its closing quote, and errors about unknown, repeated or misnamed
        // members point there.
        const Position key_position = last();
        if (!skip_ws_before_token("EOF while parsing an object")) return kNone;
        if (peek() != ':') {
          fail_here("expected `:`");
          return kNone;
        }
        ++pos_;
        if (!skip_ws_before_token("EOF while parsing a value")) return kNone;
        const std::uint32_t child = parse_value(depth);
        if (child == kNone) return kNone;
        // Taken only after parse_value(), which may have grown the vector. Repeated keys are not
        // looked for here; that is left to the code that walks the members.
        NodeData& c = r_.nodes_[child];
        c.key_offset = key_offset;
        c.key_length = key_length;
        c.key_position = key_position;
        // `prev` remembers the last child, so appending to the sibling chain needs no walk and
        // keeps text order.
        if (prev == kNone) r_.nodes_[n].first_child = child;
        else r_.nodes_[prev].next_sibling = child;
        prev = child;
        if (!skip_ws_before_token("EOF while parsing an object")) return kNone;
        if (peek() == ',') {
          ++pos_;
          if (!skip_ws_before_token("EOF while parsing an object")) return kNone;
          continue;
        }
        if (peek() == '}') break;
        fail_here("expected `,` or `}`");
        return kNone;
      }
    }
    r_.nodes_[n].end = here();
    ++pos_;
    return n;
  }

  // Works like parse_object() without keys: children are chained in text order, and the node's end
  // is set once the closing bracket is found.
  std::uint32_t parse_array(std::size_t depth) {
    if (depth > kMaxDepth) {
      fail_here("recursion limit exceeded");
      return kNone;
    }
    const std::uint32_t n = new_node(Kind::Array, here());
    ++pos_;
    if (!skip_ws_before_token("EOF while parsing a list")) return kNone;
    std::uint32_t prev = kNone;
    if (peek() != ']') {
      while (true) {
        const std::uint32_t child = parse_value(depth);
        if (child == kNone) return kNone;
        if (prev == kNone) r_.nodes_[n].first_child = child;
        else r_.nodes_[prev].next_sibling = child;
        prev = child;
        if (!skip_ws_before_token("EOF while parsing a list")) return kNone;
        if (peek() == ',') {
          ++pos_;
          if (!skip_ws_before_token("EOF while parsing a list")) return kNone;
          // Tested here because parse_value() would report the bracket as "expected value"
          // instead. "[1,]" fails at column 4.
          if (peek() == ']') {
            fail_here("trailing comma");
            return kNone;
          }
          continue;
        }
        if (peek() == ']') break;
        fail_here("expected `,` or `]`");
        return kNone;
      }
    }
    r_.nodes_[n].end = here();
    ++pos_;
    return n;
  }

  Reader& r_;
  std::string_view t_;
  std::size_t pos_ = 0;
  // Offset of the current line's first byte; columns are found by subtracting it, so they count
  // bytes, not characters.
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
};

Reader::Reader(std::string_view text) {
  Parser parser(*this, text);
  parser.run();
  // Fixed once parsing ends. A later read error clears ok() but not this flag, so root() still
  // gives a valid node whose reads do nothing.
  parsed_ = ok() && !nodes_.empty();
}

// Defined here because destroying the node vector needs the complete NodeData, which the header
// only declares.
Reader::~Reader() = default;

Node Reader::root() noexcept { return parsed_ ? Node(this, 0) : Node(this, Node::kNone); }

std::string Reader::error_text() const { return error_ ? error_->text() : std::string(); }

void Reader::fail(std::string message, Position position) {
  // Later errors are dropped, since they often merely follow from the first.
  if (!error_) error_ = Error{std::move(message), position};
}

// ---------------------------------------------------------------------------
// Values

bool Node::ok() const noexcept { return reader_ != nullptr && reader_->ok() && index_ != kNone; }

// Null is also the answer for an invalid node, so is_null() checks valid() as well.
Kind Node::kind() const noexcept { return valid() ? reader_->nodes_[index_].kind : Kind::Null; }

// Meaningful for numbers only; nodes of other kinds keep the default, Unsigned.
NumberForm Node::number_form() const noexcept {
  return valid() ? reader_->nodes_[index_].number : NumberForm::Unsigned;
}

Position Node::position() const noexcept { return valid() ? reader_->nodes_[index_].position : Position{}; }

std::string_view Node::string_view() const noexcept {
  if (!valid() || kind() != Kind::String) return {};
  const auto& n = reader_->nodes_[index_];
  // The view points into the Reader's buffer, which no longer changes after parsing, so it lasts
  // as long as the Reader.
  return std::string_view(reader_->strings_).substr(n.text_offset, n.text_length);
}

namespace {
void append_debug_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\u{";
        if (c >= 0x10) out += hex[c >> 4];
        out += hex[c & 0xF];
        out += '}';
      } else {
        out += ch;
      }
    }
  }
  out += '"';
}
} // namespace

std::string Node::describe() const {
  if (!valid()) return "null";
  const auto& n = reader_->nodes_[index_];
  std::string out;
  switch (n.kind) {
  case Kind::Null: return "null";
  case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
  case Kind::Number:
    if (n.number == NumberClass::Float) {
      out = "floating point `";
      out += number_text(n.value.d);
    } else {
      out = "integer `";
      if (n.number == NumberClass::Negative) {
        out += '-';
        // Undoes the parser's negation in unsigned arithmetic, so the smallest 64-bit integer
        // prints correctly too.
        append_decimal(out, ~static_cast<std::uint64_t>(n.value.i) + 1);
      } else {
        append_decimal(out, n.value.u);
      }
    }
    out += '`';
    return out;
  case Kind::String:
    out = "string ";
    append_debug_string(out, string_view());
    return out;
  case Kind::Array: return "sequence";
  case Kind::Object: return "map";
  }
  return out;
}

void Node::fail(std::string message) const {
  if (reader_ != nullptr) reader_->fail(std::move(message), position());
}

// For a value of the wrong kind; invalid_value() is for the right kind with an unacceptable
// content, such as 300 for a u8.
void Node::invalid_type(std::string_view expectation) const {
  std::string m = "invalid type: ";
  m += describe();
  m += ", expected ";
  m += expectation;
  fail(std::move(m));
}

void Node::invalid_value(std::string_view expectation) const {
  std::string m = "invalid value: ";
  m += describe();
  m += ", expected ";
  m += expectation;
  fail(std::move(m));
}

void Node::read(bool& out) const {
  if (!ok()) return;
  if (kind() != Kind::Bool) return invalid_type("a boolean");
  out = reader_->nodes_[index_].boolean;
}

template <typename I>
void Node::read_integer(I& out, const char* expectation) const {
  if (!ok()) return;
  const auto& n = reader_->nodes_[index_];
  // The written form decides: 3.0 and 1e2 are refused although their values are whole.
  if (n.kind != Kind::Number || n.number == NumberClass::Float) return invalid_type(expectation);
  if (n.number == NumberClass::Unsigned) {
    if (n.value.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(expectation);
    out = static_cast<I>(n.value.u);
    return;
  }
  if constexpr (std::is_unsigned_v<I>) {
    // The Negative form never holds zero, so no unsigned type can take it.
    return invalid_value(expectation);
  } else {
    if (n.value.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return invalid_value(expectation);
    out = static_cast<I>(n.value.i);
  }
}

void Node::read(std::uint8_t& out) const { read_integer(out, "u8"); }
void Node::read(std::uint16_t& out) const { read_integer(out, "u16"); }
void Node::read(std::uint32_t& out) const { read_integer(out, "u32"); }
void Node::read(std::uint64_t& out) const { read_integer(out, "u64"); }
void Node::read(std::int8_t& out) const { read_integer(out, "i8"); }
void Node::read(std::int16_t& out) const { read_integer(out, "i16"); }
void Node::read(std::int32_t& out) const { read_integer(out, "i32"); }
void Node::read(std::int64_t& out) const { read_integer(out, "i64"); }

void Node::read(float& out) const {
  if (!ok()) return;
  const auto& n = reader_->nodes_[index_];
  if (n.kind != Kind::Number) return invalid_type("f32");
  // Straight from the decimal text, so that the nearest single-precision value
  // is found without rounding twice.
  const std::string_view token = std::string_view(reader_->numbers_).substr(n.text_offset, n.text_length);
  float f = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), f);
  if (res.ec != std::errc{}) {
    const std::string copy(token);
    f = strtof_l(copy.c_str(), nullptr, c_locale());
  }
  // A finite decimal beyond the single-precision range is refused as the
  // reader refuses one beyond double precision.
  if (std::isinf(f)) return fail("number out of range");
  out = f;
}

void Node::read(double& out) const {
  if (!ok()) return;
  const auto& n = reader_->nodes_[index_];
  if (n.kind != Kind::Number) return invalid_type("f64");
  switch (n.number) {
  // Integers above 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  case NumberClass::Unsigned: out = static_cast<double>(n.value.u); break;
  case NumberClass::Negative: out = static_cast<double>(n.value.i); break;
  case NumberClass::Float: out = n.value.d; break;
  }
}

void Node::read(std::string& out) const {
  if (!ok()) return;
  if (kind() != Kind::String) return invalid_type("a string");
  out.assign(string_view());
}

std::size_t Node::unit_variant(std::span<const std::string_view> names) const {
  // With no payload flags given, each name counts as a unit variant, so a null payload pointer is
  // enough.
  return variant(VariantDef{names, {}}, nullptr);
}

// Accepts a bare string or an object with a single member whose key is the name. The size of the
// name table doubles as the failure result, so callers compare against it before using the index.
std::size_t Node::variant(const VariantDef& def, Node* payload) const {
  const std::size_t none = def.names.size();
  if (!ok()) return none;
  auto find = [&](std::string_view name, Position at) -> std::size_t {
    for (std::size_t i = 0; i < def.names.size(); ++i) {
      if (def.names[i] == name) return i;
    }
    std::string m = "unknown variant `";
    m += name;
    m += '`';
    if (def.names.empty()) {
      m += ", there are no variants";
    } else {
      m += ", expected ";
      m += one_of(def.names);
    }
    reader_->fail(std::move(m), at);
    return none;
  };
  // Names beyond the end of the flag list count as unit variants.
  auto newtype = [&](std::size_t i) { return i < def.has_payload.size() && def.has_payload[i]; };
  const auto& n = reader_->nodes_[index_];
  if (n.kind == Kind::String) {
    const std::size_t i = find(string_view(), n.position);
    if (i == none) return none;
    if (newtype(i)) {
      fail("invalid type: unit variant, expected newtype variant");
      return none;
    }
    return i;
  }
  if (n.kind != Kind::Object) {
    fail("expected value");
    return none;
  }
  if (n.first_child == kNone) {
    // An empty object names no variant; the error points at its closing bracket.
    reader_->fail("expected value", n.end);
    return none;
  }
  const auto& member = reader_->nodes_[n.first_child];
  const std::string_view key = std::string_view(reader_->strings_).substr(member.key_offset, member.key_length);
  const std::size_t i = find(key, member.key_position);
  if (i == none) return none;
  const Node value(reader_, n.first_child);
  if (newtype(i)) {
    if (payload != nullptr) *payload = value;
  } else if (value.kind() != Kind::Null) {
    value.invalid_type("unit");
    return none;
  }
  // A second member would make the choice ambiguous, so it is refused at its key, after the first
  // member has been checked.
  if (member.next_sibling != kNone) {
    reader_->fail("expected value", reader_->nodes_[member.next_sibling].key_position);
    return none;
  }
  return i;
}

Array Node::elements() const {
  Array a;
  a.reader_ = reader_;
  if (!ok()) return a;
  // On failure array_ stays kNone, so the first next() call ends the loop at once.
  if (kind() != Kind::Array) {
    invalid_type("a sequence");
    return a;
  }
  a.array_ = index_;
  a.cursor_ = reader_->nodes_[index_].first_child;
  return a;
}

Array Node::fixed(std::size_t length) const {
  Array a;
  a.reader_ = reader_;
  // Records the wanted length only; next() compares it while the elements are handed out.
  a.fixed_ = true;
  a.exact_ = length;
  if (!ok()) return a;
  if (kind() != Kind::Array) {
    std::string e = "an array of length ";
    append_decimal(e, length);
    invalid_type(e);
    return a;
  }
  a.array_ = index_;
  a.cursor_ = reader_->nodes_[index_].first_child;
  return a;
}

std::optional<Node> Array::next() {
  if (reader_ == nullptr || !reader_->ok() || array_ == kNone) return std::nullopt;
  // Tested before the end of the list, so that a surplus element is noticed: for [1,2,3] with
  // length 2, the third call fails at the 3.
  if (fixed_ && taken_ == exact_) {
    if (cursor_ != kNone) reader_->fail("trailing characters", reader_->nodes_[cursor_].position);
    array_ = kNone;
    return std::nullopt;
  }
  if (cursor_ == kNone) {
    if (fixed_ && taken_ < exact_) {
      std::string m = "invalid length ";
      append_decimal(m, taken_);
      m += ", expected an array of length ";
      append_decimal(m, exact_);
      // A short list has no offending element, so the error points at the closing bracket.
      reader_->fail(std::move(m), reader_->nodes_[array_].end);
    }
    // Marks the array as finished, so further calls return nullopt without repeating the check.
    array_ = kNone;
    return std::nullopt;
  }
  const Node node(reader_, cursor_);
  cursor_ = reader_->nodes_[cursor_].next_sibling;
  ++taken_;
  return node;
}

Object Node::members(std::string_view expectation) const {
  Object o;
  o.reader_ = reader_;
  if (!ok()) return o;
  if (kind() != Kind::Object) {
    invalid_type(expectation);
    return o;
  }
  // An empty object leaves the cursor at kNone, just as a failure does; only the Reader's error
  // tells them apart.
  o.cursor_ = reader_->nodes_[index_].first_child;
  return o;
}

std::optional<Member> Object::next() {
  if (reader_ == nullptr || !reader_->ok() || cursor_ == kNone) return std::nullopt;
  const auto& n = reader_->nodes_[cursor_];
  Member m{std::string_view(reader_->strings_).substr(n.key_offset, n.key_length), n.key_position,
           Node(reader_, cursor_)};
  cursor_ = n.next_sibling;
  return m;
}

Record Node::record(const RecordDef& def) const {
  Record r;
  r.reader_ = reader_;
  // Only the address is kept, so the definition must outlive the Record.
  r.def_ = &def;
  // seen_ holds one bit per field in 64 bits, and a shift by 64 or more would be undefined.
  if (def.fields.size() > Record::kMaxFields) base::invariant_failure("a record has at most 64 fields");
  if (!ok()) {
    r.done_ = true;
    return r;
  }
  const auto& n = reader_->nodes_[index_];
  if (n.kind != Kind::Object && n.kind != Kind::Array) {
    invalid_type(describe_record(def.name));
    r.done_ = true;
    return r;
  }
  r.record_ = index_;
  r.cursor_ = n.first_child;
  r.array_form_ = n.kind == Kind::Array;
  return r;
}

// Yields fields in text order for an object and in table order for an array, where the element's
// place is its field index. The caller's switch sees the same indexes either way.
std::optional<Field> Record::next() {
  if (done_ || reader_ == nullptr || !reader_->ok()) return std::nullopt;
  const auto& fields = def_->fields;
  if (array_form_) {
    if (cursor_ != kNone && taken_ == fields.size()) {
      reader_->fail("trailing characters", reader_->nodes_[cursor_].position);
      done_ = true;
      return std::nullopt;
    }
    if (cursor_ == kNone) {
      std::size_t needed = 0;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Ends as one past the last field that is not Defaulted. With the rules Required,
        // Optional, Defaulted it is 2, so a one-element array is too short and a two-element one
        // is accepted.
        if (fields[i].rule != Rule::Defaulted) needed = i + 1;
      }
      if (taken_ < needed) {
        std::string m = "invalid length ";
        append_decimal(m, taken_);
        m += ", expected ";
        m += describe_record_array(def_->name, fields.size());
        reader_->fail(std::move(m), reader_->nodes_[record_].end);
      }
      done_ = true;
      return std::nullopt;
    }
    const Node node(reader_, cursor_);
    cursor_ = reader_->nodes_[cursor_].next_sibling;
    // The count before the increment is the index of this element's field.
    return Field{taken_++, node};
  }
  while (cursor_ != kNone) {
    const auto& n = reader_->nodes_[cursor_];
    const std::string_view key = std::string_view(reader_->strings_).substr(n.key_offset, n.key_length);
    const std::uint32_t at = cursor_;
    // Advanced before the key is judged, so that both skipping an unknown key and the next call go
    // on from the following member.
    cursor_ = n.next_sibling;
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      // Skipping the one node skips its whole value, since children are reached only through it.
      // Skipped keys are not tracked, so they may repeat.
      if (def_->skip_unknown) continue;
      std::string m = "unknown field `";
      m += key;
      m += '`';
      if (fields.empty()) {
        m += ", there are no fields";
      } else {
        std::vector<std::string_view> keys;
        keys.reserve(fields.size());
        for (const auto& f : fields) keys.push_back(f.key);
        m += ", expected ";
        m += one_of(keys);
      }
      reader_->fail(std::move(m), n.key_position);
      done_ = true;
      return std::nullopt;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // The first occurrence has already been handed out by now, so the caller may hold its value
    // when the error appears.
    if (seen_ & bit) {
      std::string m = "duplicate field `";
      m += key;
      m += '`';
      reader_->fail(std::move(m), n.key_position);
      done_ = true;
      return std::nullopt;
    }
    seen_ |= bit;
    return Field{index, Node(reader_, at)};
  }
  // Reached once the members run out. The first absent Required field in table order is reported,
  // at the object's closing bracket; absent fields with other rules are simply not handed out.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].rule == Rule::Required && !(seen_ & (std::uint64_t{1} << i))) {
      std::string m = "missing field `";
      m += fields[i].key;
      m += '`';
      reader_->fail(std::move(m), reader_->nodes_[record_].end);
      break;
    }
  }
  done_ = true;
  return std::nullopt;
}

} // namespace json
