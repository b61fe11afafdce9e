/*
 * Checks both ways of producing JSON text: json::Writer, which appends to a caller's string in the
 * order of the calls, and json::Value, a tree that is parsed or built and then printed. The two
 * differ on non-finite numbers: the writer records an error, the tree prints null. Accepted output
 * is fed back to the reader or parser in places, so that writing and reading stay in step.
 */
#include "json/value.hpp"
#include "json/writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// One call sequence serves both layouts, so only the style can make the outputs differ. Each key
// is followed by one value, each begin has its end, and the writer adds the commas, colons and
// indentation.
void write_sample(json::Writer& w) {
  w.begin_object();
  w.key("schema");
  w.uint(3);
  w.key("name");
  w.string("Caf\xC3\xA9 \"1\"");
  w.key("custom");
  w.null();
  w.key("steps");
  w.begin_array();
  w.end_array();
  w.key("frets");
  w.begin_array();
  w.string("Mute");
  w.begin_object();
  w.key("Fret");
  w.uint(5);
  w.end_object();
  w.end_array();
  w.key("level");
  // A whole float must keep its fraction and print as `0.0`, unlike the integers above.
  w.number(0.0f);
  w.key("offset");
  w.sint(-2);
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.end_object();
}

// Two spaces per level, empty containers closed on the same line, and no newline at the end.
TEST(JsonWriter, PrettyLayout) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  write_sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"schema\": 3,\n"
            "  \"name\": \"Caf\xC3\xA9 \\\"1\\\"\",\n"
            "  \"custom\": null,\n"
            "  \"steps\": [],\n"
            "  \"frets\": [\n"
            "    \"Mute\",\n"
            "    {\n"
            "      \"Fret\": 5\n"
            "    }\n"
            "  ],\n"
            "  \"level\": 0.0,\n"
            "  \"offset\": -2,\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_FALSE(w.error());
}

TEST(JsonWriter, CompactLayout) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  write_sample(w);
  EXPECT_EQ(out, "{\"schema\":3,\"name\":\"Caf\xC3\xA9 \\\"1\\\"\",\"custom\":null,\"steps\":[],"
                 "\"frets\":[\"Mute\",{\"Fret\":5}],\"level\":0.0,\"offset\":-2,\"empty\":{}}");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  json::append_string(out, "a\"b\\c\b\f\n\r\t\x01\x1F\x7F/\xE2\x80\xA6");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7F/\xE2\x80\xA6\"");
  std::string bad;
  json::Writer w(bad);
  // Invalid UTF-8 leaves an empty string in the output, which is still well-formed, so only
  // error() tells the caller that the text was lost.
  w.string("\xFF");
  EXPECT_EQ(bad, "\"\"");
  EXPECT_TRUE(w.error());
}

// The switch to exponents depends on the type: 1e-6 is plain as float but not as double, and large
// values change between 1e12 and 1e13 for float, 1e15 and 1e16 for double.
TEST(JsonWriter, FloatText) {
  struct Case { double value; bool single; const char* text; };
  const Case cases[] = {
      {0.72, true, "0.72"},       {0.3, true, "0.3"},           {110.0, true, "110.0"},
      {0.0, true, "0.0"},         {-0.0, false, "-0.0"},        {1e-7, true, "1e-7"},
      {1e-6, true, "0.000001"},   {1e12, true, "1000000000000.0"}, {1e13, true, "1e+13"},
      {1.5e20, false, "1.5e+20"}, {1e15, false, "1000000000000000.0"}, {1e16, false, "1e+16"},
      {0.00001, false, "0.00001"}, {0.000001, false, "1e-6"},   {2.5e-308, false, "2.5e-308"},
      {0.015, false, "0.015"},    {48000.0, false, "48000.0"},
  };
  for (const auto& c : cases) {
    // The cast selects the float overload, which prints 0.72 without the extra digits that the
    // widened value would show.
    const std::string text = c.single ? json::number_text(static_cast<float>(c.value)) : json::number_text(c.value);
    EXPECT_EQ(text, c.text) << c.value;
  }
  EXPECT_EQ(json::number_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json::number_text(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWriter, NonFiniteFloatsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double value; bool single; bool refused; };
  const Case cases[] = {
      {inf, false, true}, {-inf, false, true}, {nan, false, true}, {inf, true, true}, {nan, true, true},
      {std::numeric_limits<double>::max(), false, false}, {std::numeric_limits<float>::max(), true, false},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out, json::Style::Compact);
    w.begin_array();
    if (c.single) w.number(static_cast<float>(c.value));
    else w.number(c.value);
    w.end_array();
    EXPECT_EQ(w.error().has_value(), c.refused) << c.value << " single " << c.single;
    // The largest finite values must also read back without a range error.
    if (!c.refused) {
      json::Reader r(out);
      EXPECT_TRUE(r.ok()) << out;
    }
  }
}

// Bytes decide the order: B is 0x42, a is 0x61, b is 0x62 and the accented key starts with 0xC3.
// 18446744073709551615 survives only as an integer, since a double would round it to 2^64.
TEST(JsonValue, KeysInByteOrderAndKindsKept) {
  const auto parsed = json::parse_value(R"({"b": 1, "a": [-1, 1.5, 18446744073709551615, {}], "B": null, "ab": "x", "\u00e9": true})");
  ASSERT_FALSE(parsed.error);
  EXPECT_EQ(json::to_compact(parsed.value),
            "{\"B\":null,\"a\":[-1,1.5,18446744073709551615,{}],\"ab\":\"x\",\"b\":1,\"\xC3\xA9\":true}");
  EXPECT_EQ(json::to_pretty(parsed.value),
            "{\n  \"B\": null,\n  \"a\": [\n    -1,\n    1.5,\n    18446744073709551615,\n    {}\n  ],\n"
            "  \"ab\": \"x\",\n  \"b\": 1,\n  \"\xC3\xA9\": true\n}");
  const auto again = json::parse_value(json::to_pretty(parsed.value));
  EXPECT_EQ(again.value, parsed.value);
  ASSERT_NE(parsed.value.find("b"), nullptr);
  EXPECT_TRUE(parsed.value.find("b")->is_uint());
}

// Unlike a skipping record, the tree refuses repeated keys at any depth.
TEST(JsonValue, DuplicateKeysAndSyntaxErrorsAreRefused) {
  EXPECT_EQ(json::parse_value(R"({"a": {"x": 1, "x": 2}})").error->text(), "duplicate field `x` at line 1 column 18");
  EXPECT_EQ(json::parse_value("[1,]").error->text(), "trailing comma at line 1 column 4");
}

TEST(JsonValue, BuiltValues) {
  json::Value v = json::Value::object();
  v["zeta"] = json::Value(std::int64_t{-3});
  v["alpha"] = json::Value::array();
  v["alpha"].push_back(json::Value(2.5));
  // The tree accepts infinity and prints it as null.
  v["alpha"].push_back(json::Value(std::numeric_limits<double>::infinity()));
  v["mid"] = json::Value(std::int64_t{4});
  // A signed 4 is stored as unsigned, the same kind that parsing a positive integer gives.
  EXPECT_TRUE(v["mid"].is_uint());
  EXPECT_EQ(json::to_compact(v), "{\"alpha\":[2.5,null],\"mid\":4,\"zeta\":-3}");
}

} // namespace
