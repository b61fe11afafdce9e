#include "engine/project_file/format.hpp"
#include "engine/project_file/project_file.hpp"
#include "layout_readers.hpp"
#include "read_util.hpp"

namespace engine::project_file {

namespace {

using json::Rule;

constexpr json::FieldDef kLegacyShapeFields[] = {{"chord", Rule::Optional}, {"frets", Rule::Optional}};
constexpr json::RecordDef kLegacyShapeRecord{"LegacyShape", kLegacyShapeFields};
constexpr json::FieldDef kStep1Fields[] = {{"shape"}, {"beats"}};
constexpr json::RecordDef kStep1Record{"LegacyStep", kStep1Fields};
constexpr json::FieldDef kDocument1Fields[] = {{"schema"}, {"key"},   {"tuning"}, {"capo"},
                                               {"bpm"},    {"draft"}, {"steps"},  {"cursor", Rule::Optional}};
constexpr json::RecordDef kDocument1Record{"LegacyDocument", kDocument1Fields};

constexpr json::FieldDef kStep2Fields[] = {{"shape"}, {"beats"}, {"intent", Rule::Defaulted}};
constexpr json::RecordDef kStep2Record{"LegacyStep", kStep2Fields};
constexpr json::FieldDef kDocument2Fields[] = {
    {"schema"}, {"key"},   {"tuning"}, {"custom_tuning", Rule::Optional}, {"capo"}, {"bpm"},
    {"draft"},  {"draft_intent", Rule::Defaulted}, {"library", Rule::Defaulted}, {"steps"}, {"cursor", Rule::Optional},
};
constexpr json::RecordDef kDocument2Record{"LegacyDocument", kDocument2Fields};

// A schema-1 shape: chord and frets, never an authored hand.
void read_legacy_shape(json::Node node, domain::Shape& out) {
  domain::Shape value{std::nullopt, std::nullopt, std::nullopt};
  auto rec = node.record(kLegacyShapeRecord);
  while (auto f = rec.next()) {
    if (f->index == 0) {
      f->value.read(value.chord);
    } else {
      detail::read_frets(f->value, value.frets);
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

void read_step1(json::Node node, domain::Step& out) {
  domain::Step value;
  auto rec = node.record(kStep1Record);
  while (auto f = rec.next()) {
    if (f->index == 0) read_legacy_shape(f->value, value.shape);
    else f->value.read(value.beats);
  }
  if (node.reader()->ok()) out = std::move(value);
}

void read_step2(json::Node node, domain::Step& out) {
  domain::Step value;
  auto rec = node.record(kStep2Record);
  while (auto f = rec.next()) {
    switch (f->index) {
    case 0: read(f->value, value.shape); break;
    case 1: f->value.read(value.beats); break;
    case 2: read(f->value, value.intent); break;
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
  json::Reader reader(text);
  domain::Document document;
  document.cursor.reset();
  std::uint32_t schema = 0;
  auto rec = reader.root().record(kDocument1Record);
  while (auto f = rec.next()) {
    const json::Node v = f->value;
    switch (f->index) {
    case 0: v.read(schema); break;
    case 1: read(v, document.key); break;
    case 2: v.read(document.tuning); break;
    case 3: v.read(document.capo); break;
    case 4: v.read(document.bpm); break;
    case 5: read_legacy_shape(v, document.draft); break;
    case 6: detail::read_list(v, document.steps, read_step1); break;
    case 7: detail::read_cursor(v, document.cursor); break;
    }
  }
  if (!reader.ok()) return std::unexpected(reader.error_text());
  document.schema = domain::kProjectSchema;
  return document;
}

std::expected<domain::Document, std::string> migrate_schema2(std::string_view text) {
  json::Reader reader(text);
  domain::Document document;
  std::uint32_t schema = 0;
  auto rec = reader.root().record(kDocument2Record);
  while (auto f = rec.next()) {
    const json::Node v = f->value;
    switch (f->index) {
    case 0: v.read(schema); break;
    case 1: read(v, document.key); break;
    case 2: v.read(document.tuning); break;
    case 3: detail::read_pitches(v, document.custom_tuning); break;
    case 4: v.read(document.capo); break;
    case 5: v.read(document.bpm); break;
    case 6: read(v, document.draft); break;
    case 7: read(v, document.draft_intent); break;
    case 8:
      detail::read_list(v, document.library, [](json::Node n, domain::SavedShape& entry) { read(n, entry); });
      break;
    case 9: detail::read_list(v, document.steps, read_step2); break;
    case 10: detail::read_cursor(v, document.cursor); break;
    }
  }
  if (!reader.ok()) return std::unexpected(reader.error_text());
  document.schema = domain::kProjectSchema;
  return document;
}

} // namespace engine::project_file
