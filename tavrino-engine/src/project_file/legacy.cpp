/*
 * Reads documents in schemas 1 and 2 and returns them in the current form. Each schema has its own
 * field tables and step reader, while parts that match the current layout go through the shared
 * read functions. Both migrations fill a default Document directly and set its schema number last.
 * They do not validate the result; decode_document does that after picking one of them by the
 * schema number in the header.
 */
#include "engine/project_file/format.hpp"
#include "engine/project_file/project_file.hpp"
#include "layout_readers.hpp"
#include "read_util.hpp"

namespace engine::project_file {

namespace {

using json::Rule;

// Differs from kShapeFields in having no authored_fingering.
constexpr json::FieldDef kLegacyShapeFields[] = {{"chord", Rule::Optional}, {"frets", Rule::Optional}};
constexpr json::RecordDef kLegacyShapeRecord{"LegacyShape", kLegacyShapeFields};
constexpr json::FieldDef kStep1Fields[] = {{"shape"}, {"beats"}};
constexpr json::RecordDef kStep1Record{"LegacyStep", kStep1Fields};
// Compared with kDocument2Fields, this lacks custom_tuning, draft_intent and library.
constexpr json::FieldDef kDocument1Fields[] = {{"schema"}, {"key"},   {"tuning"}, {"capo"},
                                               {"bpm"},    {"draft"}, {"steps"},  {"cursor", Rule::Optional}};
constexpr json::RecordDef kDocument1Record{"LegacyDocument", kDocument1Fields};

// Adds an intent to the two fields of a schema 1 step, but still has no performance.
constexpr json::FieldDef kStep2Fields[] = {{"shape"}, {"beats"}, {"intent", Rule::Defaulted}};
constexpr json::RecordDef kStep2Record{"LegacyStep", kStep2Fields};
// draft_performance and wrap_ties are the two fields of the current layout that are not in this
// table.
constexpr json::FieldDef kDocument2Fields[] = {
    {"schema"}, {"key"},   {"tuning"}, {"custom_tuning", Rule::Optional}, {"capo"}, {"bpm"},
    {"draft"},  {"draft_intent", Rule::Defaulted}, {"library", Rule::Defaulted}, {"steps"}, {"cursor", Rule::Optional},
};
constexpr json::RecordDef kDocument2Record{"LegacyDocument", kDocument2Fields};

// A schema-1 shape: chord and frets, never an authored hand.
void read_legacy_shape(json::Node node, domain::Shape& out) {
  constexpr json::FieldIndex at(kLegacyShapeFields);
  // Starts with all three members unset instead of using a default Shape, so nothing that a fresh
  // Shape may contain can pass for data from the file.
  domain::Shape value{std::nullopt, std::nullopt, std::nullopt};
  auto rec = node.record(kLegacyShapeRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("chord"): f->value.read(value.chord); break;
    case at("frets"): detail::read_frets(f->value, value.frets); break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

void read_step1(json::Node node, domain::Step& out) {
  constexpr json::FieldIndex at(kStep1Fields);
  domain::Step value;
  auto rec = node.record(kStep1Record);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("shape"): read_legacy_shape(f->value, value.shape); break;
    case at("beats"): f->value.read(value.beats); break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

void read_step2(json::Node node, domain::Step& out) {
  constexpr json::FieldIndex at(kStep2Fields);
  domain::Step value;
  auto rec = node.record(kStep2Record);
  while (auto f = rec.next()) {
    switch (f->index) {
    // Uses the current shape reader, so a step in schema 2 may carry an authored fingering, which
    // one in schema 1 cannot.
    case at("shape"): read(f->value, value.shape); break;
    case at("beats"): f->value.read(value.beats); break;
    case at("intent"): read(f->value, value.intent); break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

} // namespace

// Fields that the old layouts lack keep the new document's defaults: no
// custom tuning, the default intent, six Repluck, six false return ties and
// an empty library; the steps built here have the default intent and six
// Repluck as well.
std::expected<domain::Document, std::string> migrate_schema1(std::string_view text) {
  constexpr json::FieldIndex at(kDocument1Fields);
  json::Reader reader(text);
  domain::Document document;
  // Drops whatever cursor a fresh Document starts with, so a file that gives none ends up without
  // one.
  document.cursor.reset();
  // Receives the old number so that a malformed one is still reported. The value is not used after
  // that, since document.schema gets the current number below.
  std::uint32_t schema = 0;
  auto rec = reader.root().record(kDocument1Record);
  while (auto f = rec.next()) {
    const json::Node v = f->value;
    switch (f->index) {
    case at("schema"): v.read(schema); break;
    case at("key"): read(v, document.key); break;
    case at("tuning"): v.read(document.tuning); break;
    case at("capo"): v.read(document.capo); break;
    case at("bpm"): v.read(document.bpm); break;
    case at("draft"): read_legacy_shape(v, document.draft); break;
    case at("steps"): detail::read_list(v, document.steps, read_step1); break;
    case at("cursor"): detail::read_cursor(v, document.cursor); break;
    }
  }
  // The fields were read straight into document, so after a failure it may be half filled. It is
  // dropped here and only the error text is returned.
  if (!reader.ok()) return std::unexpected(reader.error_text());
  // The document no longer has the layout it came from, and a later save writes the current one,
  // so the number has to change with it.
  document.schema = domain::kProjectSchema;
  return document;
}

std::expected<domain::Document, std::string> migrate_schema2(std::string_view text) {
  constexpr json::FieldIndex at(kDocument2Fields);
  json::Reader reader(text);
  domain::Document document;
  std::uint32_t schema = 0;
  auto rec = reader.root().record(kDocument2Record);
  while (auto f = rec.next()) {
    const json::Node v = f->value;
    switch (f->index) {
    case at("schema"): v.read(schema); break;
    case at("key"): read(v, document.key); break;
    case at("tuning"): v.read(document.tuning); break;
    case at("custom_tuning"): detail::read_pitches(v, document.custom_tuning); break;
    case at("capo"): v.read(document.capo); break;
    case at("bpm"): v.read(document.bpm); break;
    case at("draft"): read(v, document.draft); break;
    case at("draft_intent"): read(v, document.draft_intent); break;
    // Entries have the current SavedShape layout. The lambda picks one overload of read, which the
    // bare name could not do.
    case at("library"):
      detail::read_list(v, document.library, [](json::Node n, domain::SavedShape& entry) { read(n, entry); });
      break;
    case at("steps"): detail::read_list(v, document.steps, read_step2); break;
    case at("cursor"): detail::read_cursor(v, document.cursor); break;
    }
  }
  if (!reader.ok()) return std::unexpected(reader.error_text());
  document.schema = domain::kProjectSchema;
  return document;
}

} // namespace engine::project_file
