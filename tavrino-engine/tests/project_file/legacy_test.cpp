/*
 * Checks that projects saved in the two older layouts, schema 1 and schema 2, open as current
 * schema 3 documents. The seed files come from the fuzz corpus, and further inputs are made in
 * memory by replacing pieces of their text. Calls to migrate_schema1 and migrate_schema2 show the
 * bare conversion, while load and decode also apply today's validation, so a text can migrate and
 * still be refused. The replacements and the line numbers in the expected errors depend on the
 * exact layout of the seeds, so reformatting a seed breaks tests here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../preferences/temp_folder.hpp"
#include "engine/project_file/project_file.hpp"
#include "fixtures.hpp"

namespace {

namespace pf = engine::project_file;
using project_file_test::Document;
using project_file_test::Shape;
using project_file_test::Step;
using project_file_test::StringAction;

const std::filesystem::path kSeeds = std::filesystem::path(TAVRINO_SOURCE_DIR) / "tavrino-engine/fuzz/corpus/decode_document";

std::string seed(std::string_view name) { return engine_test::read_file(kSeeds / name); }

using project_file_test::replaced;

// Neither old layout has a field for performance or wrap ties, so after migration the draft, the
// steps and the six tie flags must hold what a default-constructed value holds.
void expect_default_performance(const Document& doc) {
  const engine::domain::Performance repluck{};
  EXPECT_EQ(doc.draft_performance, repluck);
  for (const auto& step : doc.steps) EXPECT_EQ(step.performance, repluck);
  EXPECT_EQ(doc.wrap_ties, (std::array<bool, 6>{}));
}

TEST(LegacyProjects, SchemaOneMigratesFieldByField) {
  auto doc = pf::load(kSeeds / "schema1.tavrino");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // Starts from a default Document, so a field not set below must come out of the migration with
  // its default. The first step sets no beats for that reason: the seed's 4 is the default too.
  Document expected;
  expected.key = {harmony::PitchClass::G, harmony::KeyMode::Major};
  expected.bpm = 100;
  expected.draft = Shape{std::string("G"), project_file_test::g_major(), std::nullopt};
  expected.steps.resize(3);
  expected.steps[0].shape = expected.draft;
  expected.steps[1].shape = Shape{std::string("C"), project_file_test::c_major(), std::nullopt};
  expected.steps[1].beats = 2;
  // A step with a chord symbol and no frets keeps its frets empty; migration does not work out a
  // fingering from the name.
  expected.steps[2].shape = Shape{std::string("D"), std::nullopt, std::nullopt};
  expected.steps[2].beats = 1;
  expected.cursor = 0;
  EXPECT_EQ(*doc, expected);
  EXPECT_EQ(doc->schema, 3u);
  expect_default_performance(*doc);

  auto sketch = pf::migrate_schema1(replaced(seed("schema1.tavrino"), "\"cursor\": 0", "\"cursor\": null"));
  ASSERT_TRUE(sketch.has_value()) << sketch.error();
  EXPECT_FALSE(sketch->cursor.has_value());
  // A draft without chord or frets stays that way (validation then asks for notes).
  auto empty = pf::migrate_schema1(
      replaced(seed("schema1.tavrino"), R"("draft": {
    "chord": "G",
    "frets": [{"Fret": 3}, {"Fret": 2}, "Open", "Open", "Open", {"Fret": 3}]
  })", R"("draft": {})"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->draft, (Shape{std::nullopt, std::nullopt, std::nullopt}));

  // The comma before the key goes too, since a trailing comma is not valid JSON. A missing cursor
  // reads like a null one, whereas a missing bpm is an error in OldLayoutsAreReadStrictly.
  auto no_cursor = pf::migrate_schema1(replaced(seed("schema1.tavrino"), ",\n  \"cursor\": 0", ""));
  ASSERT_TRUE(no_cursor.has_value()) << no_cursor.error();
  EXPECT_FALSE(no_cursor->cursor.has_value());
}

TEST(LegacyProjects, SchemaTwoKeepsItsRecordsAndFillsThePerformanceDefaults) {
  auto doc = pf::load(kSeeds / "schema2.tavrino");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->schema, 3u);
  EXPECT_EQ(doc->custom_tuning, (fret::OpenPitches{38, 45, 50, 55, 59, 64}));
  EXPECT_EQ(doc->bpm, 84);
  ASSERT_TRUE(doc->draft.authored_fingering.has_value());
  EXPECT_EQ(doc->draft.authored_fingering->fingers[2], fret::Finger::Middle);
  EXPECT_EQ(doc->draft_intent.min_strings, 4);
  ASSERT_EQ(doc->library.size(), 1u);
  EXPECT_EQ(doc->library[0].id, 7u);
  EXPECT_EQ(doc->library[0].name, "Am open");
  ASSERT_EQ(doc->steps.size(), 2u);
  EXPECT_EQ(doc->steps[0].shape, doc->draft);
  EXPECT_EQ(doc->steps[0].intent.min_strings, 4);
  EXPECT_EQ(doc->steps[1].intent, engine::domain::VoicingIntent{});
  EXPECT_EQ(doc->cursor, 0u);
  expect_default_performance(*doc);

  // Without library and draft intent: an empty library and the default intent.
  std::string bare = seed("schema2.tavrino");
  bare = replaced(bare, "\"draft_intent\": {\n    \"min_strings\": 4\n  },", "");
  // Cuts from the library key up to the steps key, which takes the library's closing comma along
  // and leaves valid JSON.
  bare = replaced(bare, bare.substr(bare.find("\"library\""), bare.find("\"steps\"") - bare.find("\"library\"")), "");
  // A step's intent may be an empty object but not absent, unlike draft_intent; without it the
  // reader reports a missing field.
  bare = replaced(bare, "\"intent\": {\n        \"min_strings\": 4\n      }", "\"intent\": {}");
  auto plain = pf::migrate_schema2(bare);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->library.empty());
  EXPECT_TRUE(plain->draft_intent.is_default());

  // A migrated project saves as schema 3 and reads back equal.
  auto text = pf::encode(*doc);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->starts_with("{\n  \"schema\": 3,"));
  EXPECT_EQ(pf::decode(*text), doc);
}

// Fields of a later layout are refused in an earlier one: custom_tuning is unknown to schema 1
// although schema 2 has it, and wrap_ties is unknown to schema 2. The inserted unknown fields stay
// on an existing line, so the reported line numbers still match the seed, and the expected texts
// stop before the column.
TEST(LegacyProjects, OldLayoutsAreReadStrictly) {
  const std::string one = seed("schema1.tavrino");
  const std::string two = seed("schema2.tavrino");
  struct Case {
    std::string text;
    std::string_view error_start;
  };
  const Case cases[] = {
      {replaced(one, "\"capo\": 0,", "\"capo\": 0, \"custom_tuning\": null,"),
       "unknown field `custom_tuning`, expected one of `schema`, `key`, `tuning`, `capo`, `bpm`, `draft`, `steps`, "
       "`cursor` at line 8"},
      {replaced(one, "\"chord\": \"D\"", "\"chord\": \"D\", \"authored_fingering\": null"),
       "unknown field `authored_fingering`, expected `chord` or `frets` at line 31"},
      {replaced(one, "\"Open\", \"Open\", \"Open\", {\"Fret\": 3}]\n      },", "\"Open\", \"Open\", {\"Fret\": 3}]\n      },"),
       "invalid length 5, expected an array of length 6 at line 18"},
      {replaced(one, "\"beats\": 4", "\"beats\": 4, \"intent\": {}"),
       "unknown field `intent`, expected `shape` or `beats` at line 20"},
      {replaced(one, "\"bpm\": 100,\n", ""), "missing field `bpm`"},
      {replaced(two, "\"bpm\": 84,", "\"bpm\": 84, \"wrap_ties\": [],"),
       "unknown field `wrap_ties`, expected one of `schema`, `key`, `tuning`, `custom_tuning`, `capo`, `bpm`, `draft`, "
       "`draft_intent`, `library`, `steps`, `cursor` at line 10"},
      {replaced(two, "\"beats\": 4,", "\"beats\": 4, \"performance\": [],"),
       "unknown field `performance`, expected one of `shape`, `beats`, `intent` at line 46"},
      {replaced(two, "\"intent\": {},", ""), "missing field `intent` at line 34"},
      {replaced(two, "\"capo\": 0,\n  \"bpm\"", "\"capo\": 0,\n  \"capo\": 1,\n  \"bpm\""), "duplicate field `capo`"},
  };
  for (const auto& c : cases) {
    auto doc = pf::decode(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_TRUE(doc.error().starts_with(c.error_start)) << doc.error();
  }
}

TEST(LegacyProjects, MigratedDocumentsMeetTheCurrentLimits) {
  std::string library = "[";
  // 257 entries is one more than the limit. Their ids are distinct, and at about 200 bytes apiece
  // the list stays near 50 KB, so neither a repeated id nor the 2 MiB limit can be what decode
  // refuses.
  for (int i = 1; i <= 257; ++i) {
    if (i > 1) library += ",";
    library += R"({"id": )" + std::to_string(i) +
               R"(, "name": "Am", "shape": {"chord": "Am", "frets": ["Mute", "Open", {"Fret": 2}, {"Fret": 2}, )"
               R"({"Fret": 1}, "Open"]}, "intent": {}, "tuning": "E Standard", "custom_tuning": null, "capo": 0})";
  }
  library += "]";
  std::string text = seed("schema2.tavrino");
  const auto from = text.find("\"library\": [");
  const auto to = text.find("\"steps\"");
  text.replace(from, to - from, "\"library\": " + library + ",\n  ");
  auto migrated = pf::migrate_schema2(text);
  ASSERT_TRUE(migrated.has_value()) << migrated.error();
  EXPECT_EQ(migrated->library.size(), 257u);
  EXPECT_EQ(pf::decode(text).error(), "Personal shape library exceeds 256 entries");

  // The tempo shows the same split: 20 passes the migration and fails the validation in decode.
  const std::string slow = replaced(seed("schema1.tavrino"), "\"bpm\": 100", "\"bpm\": 20");
  ASSERT_TRUE(pf::migrate_schema1(slow).has_value());
  EXPECT_EQ(pf::decode(slow).error(), "Invalid capo or tempo");
}

} // namespace
