/*
 * Checks how single project values turn into JSON text and back: string states, keys, fingerings
 * and the schema header. The read calls leave their error in the json::Reader, so the tests ask
 * the reader for ok or error_text, while read_header returns the number or the message itself.
 * Columns in the expected texts count from 1 and mark where the reader stopped, so they move when
 * an input changes length.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/project_file/values.hpp"

namespace {

namespace pf = engine::project_file;

std::string written(fret::StringFret value) {
  std::string out;
  json::Writer w(out);
  pf::serialize(w, value);
  return out;
}

template <typename T>
std::string read_error(std::string_view text, T value = {}) {
  json::Reader reader(text);
  pf::read(reader.root(), value);
  return reader.error_text();
}

TEST(ProjectValues, StringStatesWriteByNameAndFretsAsAThreeLineObject) {
  EXPECT_EQ(written(fret::StringFret::mute()), "\"Mute\"");
  EXPECT_EQ(written(fret::StringFret::open()), "\"Open\"");
  EXPECT_EQ(written(fret::StringFret::at(5)), "{\n  \"Fret\": 5\n}");
  EXPECT_EQ(json::to_compact(pf::serialize_value(fret::StringFret::at(12))), "{\"Fret\":12}");
}

TEST(ProjectValues, StringStatesReadInEveryAcceptedForm) {
  struct Case {
    std::string_view text;
    fret::StringFret expected;
  };
  // Mute is accepted as a bare name and as an object holding null; Fret needs the object, since it
  // carries a number.
  const Case cases[] = {
      {"\"Mute\"", fret::StringFret::mute()},
      {"{\"Mute\": null}", fret::StringFret::mute()},
      {"\"Open\"", fret::StringFret::open()},
      {"{\"Fret\": 24}", fret::StringFret::at(24)},
  };
  for (const auto& c : cases) {
    json::Reader reader(c.text);
    // Starts from fret 9, which no case expects, so a read that leaves the value untouched fails.
    fret::StringFret value = fret::StringFret::at(9);
    pf::read(reader.root(), value);
    EXPECT_TRUE(reader.ok()) << c.text << ": " << reader.error_text();
    EXPECT_EQ(value, c.expected) << c.text;
  }
}

TEST(ProjectValues, RefusedEnumeratedValuesGiveTheReaderTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Names must match in case. A bare "Fret" is a known name without its number, hence a different
  // message from "mute"; 300 fails because a u8 ends at 255.
  const Case cases[] = {
      {"\"Fret\"", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {"null", "expected value at line 1 column 4"},
      {"3", "expected value at line 1 column 1"},
      {"\"mute\"", "unknown variant `mute`, expected one of `Mute`, `Open`, `Fret` at line 1 column 6"},
      {"{\"Fret\": 300}", "invalid value: integer `300`, expected u8 at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<fret::StringFret>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<harmony::KeyMode>("\"minor\""),
            "unknown variant `minor`, expected one of `Major`, `NaturalMinor`, `Dorian`, `Mixolydian` at line 1 column 7");
  EXPECT_EQ(read_error<harmony::PitchClass>("\"Db\""),
            "unknown variant `Db`, expected one of `C`, `Cs`, `D`, `Ds`, `E`, `F`, `Fs`, `G`, `Gs`, `A`, `As`, `B` at "
            "line 1 column 4");
  EXPECT_EQ(read_error<fret::Finger>("\"Index\""),
            "unknown variant `Index`, expected one of `unknown`, `thumb`, `index`, `middle`, `ring`, `little` at line 1 "
            "column 7");
}

TEST(ProjectValues, TonalKeySkipsUnknownKeysButNotRepeats) {
  // Keys need not come in a fixed order, and unknown ones are skipped with their nested contents,
  // unlike in the project document, where an unknown field is an error.
  json::Reader reader(R"({"extra": [1, {"a": 2}], "mode": "Dorian", "tonic": "Fs"})");
  harmony::TonalKey key;
  pf::read(reader.root(), key);
  ASSERT_TRUE(reader.ok()) << reader.error_text();
  EXPECT_EQ(key, (harmony::TonalKey{harmony::PitchClass::Fs, harmony::KeyMode::Dorian}));

  // Column 39 is the end of the second "tonic" key: the repeat is refused before its value is
  // read.
  EXPECT_EQ(read_error<harmony::TonalKey>(R"({"tonic": "C", "mode": "Major", "tonic": "D"})"),
            "duplicate field `tonic` at line 1 column 39");
  EXPECT_EQ(read_error<harmony::TonalKey>(R"({"tonic": "C"})"), "missing field `mode` at line 1 column 14");
}

TEST(ProjectValues, AuthoredFingeringDefaultsAndArrayForm) {
  // The array form gives fields by position: first the six fingers, then the barres, and [3, 6, 1,
  // "index"] fills one barre the same way.
  json::Reader reader(R"([["thumb", "index", "middle", "ring", "little", "unknown"], [[3, 6, 1, "index"]]])");
  fret::AuthoredFingering hand;
  pf::read(reader.root(), hand);
  ASSERT_TRUE(reader.ok()) << reader.error_text();
  EXPECT_EQ(hand.fingers[0], fret::Finger::Thumb);
  ASSERT_EQ(hand.barres.size(), 1u);
  EXPECT_EQ(hand.barres[0], (fret::AuthoredBarre{3, 6, 1, fret::Finger::Index}));

  json::Reader empty("{}");
  fret::AuthoredFingering defaults;
  pf::read(empty.root(), defaults);
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(defaults, fret::AuthoredFingering{});

  // The array form of a barre does not fill in defaults: with three of four elements it is refused
  // at the closing bracket, column 9.
  EXPECT_EQ(read_error<fret::AuthoredBarre>("[3, 6, 1]"),
            "invalid length 3, expected struct AuthoredBarre with 4 elements at line 1 column 9");
  EXPECT_EQ(read_error<fret::AuthoredFingering>(R"({"fingers": ["thumb"]})"),
            "invalid length 1, expected an array of length 6 at line 1 column 21");
}

TEST(ProjectValues, HeaderReadsTheSchemaAndSkipsTheRest) {
  EXPECT_EQ(pf::read_header(R"({"steps": [1, {"x": null}], "schema": 7, "other": "x"})"), 7u);
  EXPECT_EQ(pf::read_header("[2]"), 2u);
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Skipped fields are still parsed, so the trailing comma inside x is an error even though the
  // schema was already found.
  const Case cases[] = {
      {R"({"tuning": "E Standard"})", "missing field `schema` at line 1 column 24"},
      {R"({"schema": 3, "schema": 3})", "duplicate field `schema` at line 1 column 22"},
      {R"({"schema": 3, "x": [1,]})", "trailing comma at line 1 column 23"},
      {R"({"schema": -3})", "invalid value: integer `-3`, expected u32 at line 1 column 13"},
      {R"({"schema": 3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 14"},
      {"\xEF\xBB\xBF{\"schema\": 3}", "expected value at line 1 column 1"},
      {"{\"schema\": 3}\n x", "trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) {
    auto header = pf::read_header(c.text);
    ASSERT_FALSE(header.has_value()) << c.text;
    EXPECT_EQ(header.error(), c.error) << c.text;
  }
  // The brackets are balanced, so the depth of 129 is the reason for the refusal. The first 24
  // characters are the message without its position.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(pf::read_header(deep).error().substr(0, 24), "recursion limit exceeded");
}

} // namespace
