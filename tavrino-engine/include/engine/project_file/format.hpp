#pragma once
// The project-file form of the document records: pretty writers, builders of
// the same keys and values as a generic (key-sorted) JSON value, and the
// strict readers. Writers put the keys in declaration order and leave out only
// an absent authored hand; readers refuse unknown and repeated keys and also
// take a record written as an array of its values in key order.
#include <expected>
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"
#include "engine/project_file/values.hpp"
#include "engine/settings/settings.hpp"

namespace engine::project_file {

extern const std::array<std::string_view, 3> kStringActionNames;

void serialize(json::Writer& w, domain::StringAction value);
void serialize(json::Writer& w, const domain::VoicingIntent& value);
void serialize(json::Writer& w, const domain::Shape& value);
void serialize(json::Writer& w, const domain::Step& value);
void serialize(json::Writer& w, const domain::SavedShape& value);
void serialize(json::Writer& w, const domain::Document& value);

json::Value serialize_value(domain::StringAction value);
json::Value serialize_value(const domain::VoicingIntent& value);
json::Value serialize_value(const domain::Shape& value);
json::Value serialize_value(const domain::Step& value);
json::Value serialize_value(const domain::SavedShape& value);
json::Value serialize_value(const domain::Document& value);
// The eight sound values under the preferences file's keys, each widened to a
// double (null when not finite).
json::Value serialize_value(const SoundSettings& value);

void read(json::Node node, domain::StringAction& out);
void read(json::Node node, domain::VoicingIntent& out);
void read(json::Node node, domain::Shape& out);
void read(json::Node node, domain::Step& out);
void read(json::Node node, domain::SavedShape& out);
void read(json::Node node, domain::Document& out);

// The whole text read as a schema-3 document, not validated; the reader's
// error text on failure.
std::expected<domain::Document, std::string> read_document(std::string_view text);

} // namespace engine::project_file
