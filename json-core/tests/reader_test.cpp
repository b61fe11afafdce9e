/*
 * Checks json::Reader by what a caller sees: the values it yields and the exact error text with
 * line and column. A test builds a reader over a text, walks from root() through records, arrays
 * or variants, and asks for error_text() last, where an empty text means that nothing failed. The
 * reader keeps the error itself, so the loops over next() carry no checks of their own. The tables
 * hold one input per row and print it when a comparison fails.
 */
#include "json/reader.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// No node is read here, so an error seen through this helper comes from the syntax of the text
// alone.
std::string parse_error(std::string_view text) {
  json::Reader reader(text);
  return reader.error_text();
}

TEST(JsonSyntax, ErrorsCarryLineAndColumn) {
  struct Case { std::string text; const char* error; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":[1,2", "EOF while parsing a list at line 1 column 9"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Arrays and objects are held to the same limit: 128 open levels pass, and the 129th opening
// bracket is refused where it stands.
TEST(JsonSyntax, NestingLimitIs128) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(ok), "");
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Each level adds the 5 bytes `{"a":`, so the 129th brace is at column 128 * 5 + 1 = 641.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  // The innermost key gets a value and the braces all close, which leaves the depth as the one
  // thing wrong with this text.
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonSyntax, DecodesEscapesAndUtf8) {
  json::Reader reader("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xE2\x80\xA6\"");
  ASSERT_TRUE(reader.ok()) << reader.error_text();
  std::string s;
  reader.root().read(s);
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA6");
}

// A small record in the style of the persistence readers.
struct Sample {
  std::uint32_t schema = 0;
  std::string name;
  // One byte wide, so the tests can push 256, 300 and -1 past its range.
  std::uint8_t capo = 0;
  // Stays empty when the key is left out.
  std::optional<std::string> tuning;
  std::vector<std::uint16_t> library;
};

// The order of this table matters: it gives the positions of the array form and the order of names
// in the unknown-field text. Leaving out a Required field is an error, while Optional and
// Defaulted ones may be absent.
constexpr json::FieldDef kSampleFields[] = {
    {"schema", json::Rule::Required},  {"name", json::Rule::Required},
    {"capo", json::Rule::Required},    {"tuning", json::Rule::Optional},
    {"library", json::Rule::Defaulted},
};
// The name given here shows up in messages such as "expected struct Sample".
constexpr json::RecordDef kSample{"Sample", kSampleFields};

// Returns the error text, empty on success. `out` is filled as fields arrive and its library is
// appended to, not cleared, so pass a fresh Sample and use it only when the returned text is
// empty.
std::string read_sample(std::string_view text, Sample& out) {
  // Must be constexpr, because at("...") serves as a case label and so has to be a constant.
  constexpr json::FieldIndex at(kSampleFields);
  json::Reader reader(text);
  auto rec = reader.root().record(kSample);
  // Fields come in text order for an object and in table order for an array; the switch on the
  // index handles both forms alike.
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("schema"): f->value.read(out.schema); break;
    case at("name"): f->value.read(out.name); break;
    case at("capo"): f->value.read(out.capo); break;
    case at("tuning"): f->value.read(out.tuning); break;
    case at("library"): {
      auto items = f->value.elements();
      while (auto e = items.next()) {
        std::uint16_t v = 0;
        e->read(v);
        out.library.push_back(v);
      }
      break;
    }
    }
  }
  // Has to be asked after the loop: a missing field, for example, is known only once the closing
  // brace is reached.
  return reader.error_text();
}

std::string sample_error(std::string_view text) {
  Sample s;
  return read_sample(text, s);
}

// Object keys may come in any order. The array form goes by position, and trailing fields that are
// not Required may be left off: four items fill everything up to tuning and leave library empty.
TEST(JsonRecord, ReadsObjectAndArrayForms) {
  Sample a;
  // An ASSERT, since the fields mean nothing if the read failed.
  ASSERT_EQ(read_sample(R"({"capo": 3, "name": "x", "schema": 1, "library": [1, 65535]})", a), "");
  EXPECT_EQ(a.schema, 1u);
  EXPECT_EQ(a.name, "x");
  EXPECT_EQ(a.capo, 3);
  EXPECT_FALSE(a.tuning.has_value());
  EXPECT_EQ(a.library, (std::vector<std::uint16_t>{1, 65535}));

  Sample b;
  ASSERT_EQ(read_sample(R"([2, "y", 0, "Drop D"])", b), "");
  EXPECT_EQ(b.schema, 2u);
  EXPECT_EQ(b.tuning, "Drop D");
  EXPECT_TRUE(b.library.empty());
}

// A wrong scalar is reported at its last byte: `300` fills columns 36 to 38, so the error is at
// 38. A wrong container is reported at its opening bracket, a bad key at its closing quote, and a
// missing field at the closing brace. Floats are shown by value and not as written, which is why
// `3e0` appears as `3.0`.
TEST(JsonRecord, ErrorTexts) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {R"({"schema": 1, "name": "x", "capo": 0, "comment": 1})",
       "unknown field `comment`, expected one of `schema`, `name`, `capo`, `tuning`, `library` at line 1 column 47"},
      {R"({"schema": 1, "name": "x"})", "missing field `capo` at line 1 column 26"},
      {R"({"schema": 1, "name": "x", "capo": 1, "capo": 2})", "duplicate field `capo` at line 1 column 44"},
      {R"({"schema": 1, "name": "x", "capo": 300})", "invalid value: integer `300`, expected u8 at line 1 column 38"},
      {R"({"schema": 1, "name": "x", "capo": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 37"},
      {R"({"schema": 1, "name": "x", "capo": 3.0})", "invalid type: floating point `3.0`, expected u8 at line 1 column 38"},
      {R"({"schema": 1, "name": "x", "capo": 3e0})", "invalid type: floating point `3.0`, expected u8 at line 1 column 38"},
      {R"({"schema": 1, "name": "x", "capo": "3"})", "invalid type: string \"3\", expected u8 at line 1 column 38"},
      {R"({"schema": 1, "name": "x", "capo": null})", "invalid type: null, expected u8 at line 1 column 39"},
      {R"({"schema": 1, "name": true, "capo": 0})", "invalid type: boolean `true`, expected a string at line 1 column 26"},
      {R"({"schema": 1, "name": "x", "capo": 0, "library": {}})",
       "invalid type: map, expected a sequence at line 1 column 50"},
      {R"({"schema": 1, "name": "x", "capo": 0, "library": [70000]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 55"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"([1, "x"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 8"},
      {R"([1, "x", 0, null, [], 9])", "trailing characters at line 1 column 23"},
      // Syntax errors in a part that is never read still refuse the text.
      {R"({"schema": 1, "name": "x", "capo": 0, "library": [1 2]})", "expected `,` or `]` at line 1 column 53"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.text), c.error) << c.text;
}

// Besides the bad capo, the first text also lacks schema and name, yet the unknown key at column 4
// is met first and hides the rest.
TEST(JsonRecord, FirstErrorInTextOrderWins) {
  // The unknown key comes before the bad value and is the one reported.
  EXPECT_EQ(sample_error(R"({"x": 1, "capo": 300})"),
            "unknown field `x`, expected one of `schema`, `name`, `capo`, `tuning`, `library` at line 1 column 4");
  EXPECT_EQ(sample_error("{\n  \"schema\": 1,\n  \"name\": \"x\",\n  \"capo\": 256\n}"),
            "invalid value: integer `256`, expected u8 at line 4 column 13");
}

// With just two names the text joins them with "or" instead of listing them after "one of".
TEST(JsonRecord, TwoKeyListsAndSkippedUnknownKeys) {
  static constexpr json::FieldDef fields[] = {{"tonic"}, {"mode"}};
  static constexpr json::RecordDef strict{"Key", fields};
  // The third value makes the reader skip unknown keys. Repeated known keys are still refused.
  static constexpr json::RecordDef lenient{"Key", fields, true};
  auto run = [](const json::RecordDef& def, std::string_view text) {
    json::Reader reader(text);
    auto rec = reader.root().record(def);
    while (auto f = rec.next()) {
      std::string s;
      f->value.read(s);
    }
    return reader.error_text();
  };
  EXPECT_EQ(run(strict, R"({"tonic": "C", "x": 1})"), "unknown field `x`, expected `tonic` or `mode` at line 1 column 18");
  EXPECT_EQ(run(lenient, R"({"tonic": "C", "x": [1, {"y": 2}], "mode": "Major"})"), "");
  EXPECT_EQ(run(lenient, R"({"tonic": "C", "tonic": "D", "mode": "Major"})"), "duplicate field `tonic` at line 1 column 22");
  // Skipping a value does not excuse its syntax: the comma before `]` inside the unknown `x` is
  // still an error.
  EXPECT_EQ(run(lenient, R"({"tonic": "C", "x": [1,], "mode": "Major"})"), "trailing comma at line 1 column 24");
}

// A short array is reported at its closing bracket, column 32, where the count is known. A long
// one is reported at the last byte of the seventh element, column 44.
TEST(JsonArrays, FixedLength) {
  auto run = [](std::string_view text) {
    json::Reader reader(text);
    auto a = reader.root().fixed(6);
    while (auto e = a.next()) {
      bool b = false;
      e->read(b);
    }
    return reader.error_text();
  };
  EXPECT_EQ(run("[true, false, true, false, true, false]"), "");
  EXPECT_EQ(run("[true, false, true, false, true]"), "invalid length 5, expected an array of length 6 at line 1 column 32");
  EXPECT_EQ(run("[true, false, true, false, true, false, true]"), "trailing characters at line 1 column 44");
  EXPECT_EQ(run("{}"), "invalid type: map, expected an array of length 6 at line 1 column 1");
}

// The pairs sit on both sides of a limit: the last value that fits and the first that does not.
TEST(JsonIntegers, WidthsAreChecked) {
  auto u8 = [](std::string_view t) { json::Reader r(t); std::uint8_t v = 0; r.root().read(v); return r.ok(); };
  auto u16 = [](std::string_view t) { json::Reader r(t); std::uint16_t v = 0; r.root().read(v); return r.ok(); };
  auto u32 = [](std::string_view t) { json::Reader r(t); std::uint32_t v = 0; r.root().read(v); return r.ok(); };
  auto u64 = [](std::string_view t) { json::Reader r(t); std::uint64_t v = 0; r.root().read(v); return r.ok(); };
  auto i8 = [](std::string_view t) { json::Reader r(t); std::int8_t v = 0; r.root().read(v); return r.ok(); };
  auto i64 = [](std::string_view t) { json::Reader r(t); std::int64_t v = 0; r.root().read(v); return r.ok(); };
  EXPECT_TRUE(u8("255"));
  EXPECT_FALSE(u8("256"));
  EXPECT_TRUE(u16("65535"));
  EXPECT_FALSE(u16("65536"));
  EXPECT_TRUE(u32("4294967295"));
  EXPECT_FALSE(u32("4294967296"));
  EXPECT_TRUE(u64("18446744073709551615"));
  EXPECT_FALSE(u64("18446744073709551616"));
  // The minus sign alone rules out an unsigned target, even though the value is zero.
  EXPECT_FALSE(u64("-0"));
  EXPECT_TRUE(i8("-128"));
  EXPECT_FALSE(i8("-129"));
  EXPECT_FALSE(i8("128"));
  EXPECT_TRUE(i64("-9223372036854775808"));
  EXPECT_FALSE(i64("-9223372036854775809"));
  EXPECT_FALSE(i64("9223372036854775808"));

  // 2^64 is one more than the largest u64, so the number is kept as a double and the message calls
  // it a floating point value.
  json::Reader big("18446744073709551616");
  std::uint64_t v = 0;
  big.root().read(v);
  EXPECT_EQ(big.error_text(), "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20");
}

// The decimal text must round straight to float, as strtof does; going through double first could
// round twice. 16777217 is 2^24 + 1, which a float cannot hold, and 1e-45 lies in the subnormal
// range.
TEST(JsonFloats, SinglePrecisionFromTheDecimalText) {
  const char* texts[] = {"0.72", "0.3", "0.18", "0.02", "1.0000001", "-36.5", "3", "16777217", "1e-45"};
  for (const char* t : texts) {
    json::Reader r(t);
    // None of the texts is -1, so a read that leaves the variable untouched fails the comparison.
    float f = -1;
    r.root().read(f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(f, std::strtof(t, nullptr)) << t;
  }
  json::Reader s("\"1\"");
  float f = 0;
  s.root().read(f);
  EXPECT_EQ(s.error_text(), "invalid type: string \"1\", expected f32 at line 1 column 3");
}

// The same text can be fine for one type and too large for the other: 1e39 is refused as float and
// accepted as double. The long integer is 2^128, just past the float range. 1e-50 is too small for
// a float but is not an error.
TEST(JsonFloats, FiniteDecimalsBeyondTheTypeAreOutOfRange) {
  struct Case { const char* text; bool single; const char* error; };
  const Case cases[] = {
      {"{\n  \"release_ms\": 1e39\n}", true, "number out of range at line 2 column 20"},
      {"[-3.5e38]", true, "number out of range at line 1 column 8"},
      {"[340282366920938463463374607431768211456]", true, "number out of range at line 1 column 40"},
      {"[1e38]", true, ""},
      {"[3.4028235e38]", true, ""},
      {"[1e-50]", true, ""},
      {"[1e39]", false, ""},
      {"[1.7976931348623157e308]", false, ""},
      {"[1.8e308]", false, "number out of range at line 1 column 8"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    json::Node node = r.root();
    // Takes the first child of the outer object or array, so that the columns are tested for a
    // number inside a container.
    if (node.kind() == json::Kind::Object) {
      auto members = node.members("a map");
      if (auto m = members.next()) node = m->value;
    } else if (node.kind() == json::Kind::Array) {
      auto elements = node.elements();
      if (auto e = elements.next()) node = *e;
    }
    float f = 0;
    double d = 0;
    if (c.single) {
      node.read(f);
    } else {
      node.read(d);
    }
    EXPECT_EQ(r.error_text(), c.error) << c.text;
    if (r.ok()) {
      // Catches an overflow that was accepted as infinity; widening the float to double keeps an
      // infinity infinite.
      EXPECT_TRUE(std::isfinite(c.single ? f : d)) << c.text;
    }
  }
}

// The two arrays run in parallel: entry i of the second tells whether name i carries a payload.
// The position is also the index that variant() returns, so both must change together.
constexpr std::string_view kStateNames[] = {"Mute", "Open", "Fret"};
constexpr bool kStatePayload[] = {false, false, true};
constexpr json::VariantDef kState{kStateNames, kStatePayload};

// A variant without payload may be a bare string or an object holding null; one with payload needs
// the object form with exactly one key. The index and fret columns are compared only in rows
// without an error.
TEST(JsonVariants, UnitAndNewtypeForms) {
  struct Case { const char* text; std::size_t index; int fret; const char* error; };
  const Case cases[] = {
      {R"("Mute")", 0, -1, ""},
      {R"({"Mute": null})", 0, -1, ""},
      {R"({"Open": null})", 1, -1, ""},
      {R"({"Fret": 5})", 2, 5, ""},
      {R"("Fret")", 3, -1, "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"("mute")", 3, -1, "unknown variant `mute`, expected one of `Mute`, `Open`, `Fret` at line 1 column 6"},
      {R"({"Open": 1})", 3, -1, "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"Fret": null})", 2, -1, "invalid type: null, expected u8 at line 1 column 13"},
      {R"({"Fret": 5, "Open": null})", 3, -1, "expected value at line 1 column 18"},
      {R"({})", 3, -1, "expected value at line 1 column 2"},
      {R"(5)", 3, -1, "expected value at line 1 column 1"},
      {R"(null)", 3, -1, "expected value at line 1 column 4"},
      {R"(["Mute"])", 3, -1, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    json::Node payload;
    std::size_t index = r.root().variant(kState, &payload);
    // -1 stands for no fret, a value that a u8 payload cannot produce.
    int fret = -1;
    // Only index 2, Fret, has a payload to read. In `{"Fret": null}` variant() itself succeeds and
    // this read sets the error.
    if (r.ok() && index == 2) {
      std::uint8_t f = 0;
      payload.read(f);
      if (r.ok()) fret = f;
    }
    EXPECT_EQ(r.error_text(), c.error) << c.text;
    if (r.ok()) {
      EXPECT_EQ(index, c.index) << c.text;
      EXPECT_EQ(fret, c.fret) << c.text;
    }
  }
}

TEST(JsonVariants, UnitOnlyEnumerations) {
  static constexpr std::string_view names[] = {"System", "English"};
  json::Reader r(R"("Chinese")");
  // An unknown name gives the number of names, here 2, which is one past the last valid index.
  EXPECT_EQ(r.root().unit_variant(names), 2u);
  EXPECT_EQ(r.error_text(), "unknown variant `Chinese`, expected `System` or `English` at line 1 column 9");
}

} // namespace
