/*
 * Pins down the project's JSON text in both directions: documents are encoded and compared with
 * literal text or with a second writer, and texts are read back and compared with documents or
 * with exact error messages. The refusal tests edit one fragment of the hand-written default text,
 * so its line layout is shared by the tests that use it. read_document checks form and types,
 * while decode_document also refuses values out of range.
 */
#include <gtest/gtest.h>

#include <string>

#include "../preferences/temp_folder.hpp"
#include "engine/project_file/format.hpp"
#include "engine/project_file/project_file.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "fixtures.hpp"

namespace {

namespace pf = engine::project_file;
using project_file_test::Document;
using project_file_test::rich_document;

// Lays out an array of six equal values as the writer does, one per line. The indent is that of
// the line holding the opening bracket; values go two spaces deeper and the closing bracket
// returns to it. With "false" and two spaces, each value line is four spaces and false, and the
// whole array takes eight lines.
std::string six(std::string_view value, std::string_view indent) {
  std::string out = "[\n";
  for (int i = 0; i < 6; ++i) {
    out += indent;
    out += "  ";
    out += value;
    out += i < 5 ? ",\n" : "\n";
  }
  out += indent;
  out += "]";
  return out;
}

std::string default_text() {
  return "{\n"
         "  \"schema\": 3,\n"
         "  \"key\": {\n"
         "    \"tonic\": \"C\",\n"
         "    \"mode\": \"Major\"\n"
         "  },\n"
         "  \"tuning\": \"E Standard\",\n"
         "  \"custom_tuning\": null,\n"
         "  \"capo\": 0,\n"
         "  \"bpm\": 96,\n"
         "  \"draft\": {\n"
         "    \"chord\": \"C\",\n"
         "    \"frets\": null\n"
         "  },\n"
         "  \"draft_intent\": {\n"
         "    \"fixed\": " + six("null", "    ") + ",\n"
         "    \"top\": null,\n"
         "    \"top_midi\": null,\n"
         "    \"bass\": null,\n"
         "    \"omitted_intervals\": [],\n"
         "    \"material\": [],\n"
         "    \"min_strings\": 3,\n"
         "    \"allow_inner_mutes\": false,\n"
         "    \"keep_shape\": false,\n"
         "    \"author_fingering\": false\n"
         "  },\n"
         "  \"draft_performance\": " + six("\"repluck\"", "  ") + ",\n"
         "  \"wrap_ties\": " + six("false", "  ") + ",\n"
         "  \"library\": [],\n"
         "  \"steps\": [],\n"
         "  \"cursor\": null\n"
         "}";
}

using project_file_test::replaced;

TEST(ProjectFormat, DefaultDocumentHasTheExactTextAndReadsBackEqual) {
  auto text = pf::encode(Document{});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, default_text());
  auto back = pf::decode(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, Document{});
  // Encoding what was read must give the same bytes again, so loading and saving an unchanged
  // project does not alter its text.
  EXPECT_EQ(pf::encode(*back), text);
}

TEST(ProjectFormat, EveryValueKindRoundTripsToEqualDocumentAndIdenticalBytes) {
  const Document doc = rich_document();
  auto text = pf::encode(doc);
  ASSERT_TRUE(text.has_value()) << text.error();
  auto back = pf::decode(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(pf::encode(*back), text);

  // Frets span three lines, the name keeps its non-ASCII character as UTF-8
  // and escapes only the quotation marks; a shape without a hand has no key.
  EXPECT_NE(text->find("\"frets\": [\n          \"Mute\",\n          {\n            \"Fret\": 3\n          },"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\"name\": \"Caf\xC3\xA9 \\\"open\\\" C\","), std::string::npos);
  EXPECT_NE(text->find("\"authored_fingering\": {"), std::string::npos);
  EXPECT_NE(text->find("\"chord\": \"G\",\n        \"frets\": ["), std::string::npos);
  // The G shape has no authored hand, and its key is left out. This differs from frets and cursor,
  // which are written as null when empty.
  EXPECT_EQ(text->find("\"authored_fingering\": null"), std::string::npos);
  // The cursor is the last member, so the closing brace of the document follows it directly.
  EXPECT_NE(text->find("\"cursor\": 1\n}"), std::string::npos);
  EXPECT_NE(text->find("\"custom_tuning\": [\n    40,\n    45,"), std::string::npos);
}

// The document has two writers: the streaming one that saves a project and
// the value one that the acceptance suite writes out as an artefact. They
// give the same members; the value keeps its keys in byte order, so the two
// texts differ only in the order of the keys.
TEST(ProjectFormat, BothWritersGiveTheSameMembersAndReadBackEqual) {
  // A tie across the return, so that a writer which drops or misplaces the
  // return ties cannot read back equal to the defaults.
  const auto tied = rich_document().with_return_action(3, true);
  ASSERT_TRUE(tied.has_value());
  // Refers into the result above, which has to outlive each use of doc.
  const Document& doc = *tied;
  const auto text = pf::encode(doc);
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto parsed = json::parse_value(*text);
  ASSERT_FALSE(parsed.error.has_value());
  // Compared as parsed values, so the order in which the streaming writer puts its keys does not
  // matter.
  EXPECT_EQ(pf::serialize_value(doc), parsed.value);

  engine_test::TempFolder dir;
  const auto artefact = dir / "document.json";
  auto written = engine::acceptance::artifacts::write_json_artifact(artefact, pf::serialize_value(doc));
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::string value_text = engine_test::read_file(artefact);
  // Ten bytes reach just past the first key: brace, newline, two spaces, "bpm" in quotes and the
  // colon. In byte order bpm comes before capo, whereas the streaming text starts with schema.
  EXPECT_EQ(value_text.substr(0, 10), "{\n  \"bpm\":");
  EXPECT_EQ(engine::acceptance::receipt_text(parsed.value), value_text);

  // The reader must take the keys in either order, since the two texts hold the same members
  // arranged differently.
  for (const std::string_view written_text : {std::string_view(*text), std::string_view(value_text)}) {
    auto back = pf::decode(written_text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, doc) << written_text;
  }

  // Unlike serialize_value, encode_value returns a result that can hold an error, so it is checked
  // before use.
  auto value = pf::encode_value(doc);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, parsed.value);
  const std::string compact = json::to_compact(*value);
  EXPECT_EQ(compact.substr(0, 16), "{\"bpm\":120,\"capo");
  auto back = pf::decode_value(*value);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, doc);
}

TEST(ProjectFormat, MissingDefaultedKeysReadAsTheirDefaults) {
  const std::string text = R"({"schema": 3, "key": {"tonic": "C", "mode": "Major"}, "tuning": "E Standard",
    "capo": 0, "bpm": 96, "draft": {"chord": "C"}, "steps": [{"shape": {"chord": "C"}, "beats": 4}]})";
  auto doc = pf::read_document(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  Document expected;
  expected.draft.frets.reset();
  // The new step keeps its default beats, so the comparison with the text's 4 holds just as long
  // as 4 is the default. Its intent and performance, absent from the text, are covered by the same
  // comparison.
  expected.steps.resize(1);
  expected.steps[0].shape.chord = "C";
  EXPECT_EQ(*doc, expected);

  // The array form takes the values by position; the writer never uses it.
  auto arrays = pf::read_document(R"([3, ["C", "Major"], "E Standard", null, 0, 96, ["C", null], [],
    ["tie", "repluck", "repluck", "repluck", "repluck", "repluck"], [true, false, false, false, false, false], [],
    [[["G", null], 2]], null])");
  ASSERT_TRUE(arrays.has_value()) << arrays.error();
  ASSERT_EQ(arrays->steps.size(), 1u);
  EXPECT_EQ(arrays->steps[0].beats, 2);
  // The step's array stops after shape and beats, so the intent takes its default, as the empty
  // array does for the draft's intent. Leaving out trailing values works just where they have
  // defaults: a key given as ["C"] is refused below for its length.
  EXPECT_EQ(arrays->steps[0].intent, engine::domain::VoicingIntent{});
  EXPECT_EQ(arrays->draft_performance[0], engine::domain::StringAction::Tie);
  EXPECT_TRUE(arrays->wrap_ties[0]);
}

TEST(ProjectFormat, ReaderRefusalsNameTheKeyOrValueAndThePlace) {
  const std::string base = default_text();
  struct Case {
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {replaced(base, "\"schema\": 3,", "\"schema\": 3, \"comment\": \"hi\","),
       "unknown field `comment`, expected one of `schema`, `key`, `tuning`, `custom_tuning`, `capo`, `bpm`, `draft`, "
       "`draft_intent`, `draft_performance`, `wrap_ties`, `library`, `steps`, `cursor` at line 2 column 24"},
      {replaced(base, "\"capo\": 0", "\"capo\": 300"), "invalid value: integer `300`, expected u8 at line 9 column 13"},
      {replaced(base, "\"capo\": 0", "\"capo\": -1"), "invalid value: integer `-1`, expected u8 at line 9 column 12"},
      {replaced(base, "\"capo\": 0", "\"capo\": 3.0"),
       "invalid type: floating point `3.0`, expected u8 at line 9 column 13"},
      {replaced(base, "\"bpm\": 96,", "\"bpm\": 96, \"capo\": 1,"), "duplicate field `capo` at line 10 column 19"},
      {replaced(base, "\"tuning\": \"E Standard\",\n", ""), "missing field `tuning` at line 52 column 1"},
      {replaced(base, "\"tuning\": \"E Standard\"", "\"tuning\": null"),
       "invalid type: null, expected a string at line 7 column 16"},
      {replaced(base, "\"mode\": \"Major\"", "\"mode\": \"minor\""),
       "unknown variant `minor`, expected one of `Major`, `NaturalMinor`, `Dorian`, `Mixolydian` at line 5 column 19"},
      {replaced(base, "\"frets\": null", "\"frets\": [\"Mute\", \"Open\", \"Open\", \"Open\", \"Open\"]"),
       "invalid length 5, expected an array of length 6 at line 13 column 53"},
      {replaced(base, "\"frets\": null",
                "\"frets\": [\"Mute\", \"Open\", \"Open\", \"Open\", \"Open\", \"Open\", \"Open\"]"),
       "trailing characters at line 13 column 68"},
      {replaced(base, "\"repluck\"", "\"Tie\""),
       "unknown variant `Tie`, expected one of `repluck`, `tie`, `choke` at line 35 column 9"},
      {replaced(base, "\"wrap_ties\": [", "\"wrap_ties\": [null, "),
       "invalid type: null, expected a boolean at line 42 column 20"},
      {replaced(base, "\"draft\": {", "\"draft\": {\"authored\": 1, "),
       "unknown field `authored`, expected one of `chord`, `frets`, `authored_fingering` at line 11 column 22"},
      {replaced(base, "\"library\": []",
                R"("library": [{"id": 1, "name": "x", "shape": {"chord": "C"}, "tuning": "E Standard", "capo": 0}])"),
       "missing field `intent` at line 50 column 96"},
      {replaced(base, "\"steps\": []", "\"steps\": {}"), "invalid type: map, expected a sequence at line 51 column 12"},
      {replaced(base, "\"cursor\": null", "\"cursor\": 18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 52 column 32"},
      {replaced(base, "\"key\": {", "\"key\": [\"C\"], \"unused\": {"),
       "invalid length 1, expected struct TonalKey with 2 elements at line 3 column 14"},
      {"[3]", "invalid length 1, expected struct Document with 13 elements at line 1 column 3"},
      {"3", "invalid type: integer `3`, expected struct Document at line 1 column 1"},
  };
  // The whole message is compared, so rewording an error or changing how columns are counted fails
  // here.
  for (const auto& c : cases) {
    auto doc = pf::read_document(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }

  std::string deep = replaced(base, "\"steps\": []", "\"steps\": " + std::string(129, '[') + std::string(129, ']'));
  auto refused = pf::read_document(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("recursion limit exceeded at line 51")) << refused.error();
}

// A capo of 13 fits a u8, so read_document accepts it and keeps the number, unlike 300 above,
// which does not fit the type. The range check comes with decode_document, so a caller of
// read_document alone can receive a document that validation would refuse.
TEST(ProjectFormat, RangeChecksAreLeftToValidation) {
  auto doc = pf::read_document(replaced(default_text(), "\"capo\": 0", "\"capo\": 13"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->capo, 13);
  auto decoded = pf::decode_document(replaced(default_text(), "\"capo\": 0", "\"capo\": 13"));
  EXPECT_EQ(decoded.error(), "Invalid capo or tempo");
}

} // namespace
