/*
 * Saves and loads whole project documents as files, byte strings or JSON values. Output goes
 * through encode, which validates, serializes and then checks the size. Input goes through decode,
 * which checks the size first, then lets decode_document choose a reader by schema number and
 * validate the result. Failures come back as text in the std::expected.
 */
#include "engine/project_file/project_file.hpp"

#include "engine/project_file/format.hpp"

namespace engine::project_file {

std::expected<void, std::string> save(const std::filesystem::path& destination, const domain::Document& document) {
  auto bytes = encode(document);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Reached only after encoding has succeeded, so an invalid or oversized document does not touch
  // the destination.
  return write_atomic(destination, *bytes);
}

std::expected<std::string, std::string> encode(const domain::Document& document) {
  if (auto valid = document.validate(); !valid) {
    return std::unexpected(errors::truncate_message(display_text(valid.error())));
  }
  std::string out;
  json::Writer writer(out, json::Style::Pretty);
  serialize(writer, document);
  if (writer.error()) return std::unexpected(errors::truncate_message(*writer.error()));
  // The size is known only once the text exists. Exactly kProjectLimit bytes are still accepted,
  // here and in decode.
  if (out.size() > kProjectLimit) return std::unexpected(std::string(kExceedsLimit));
  return out;
}

std::expected<domain::Document, std::string> load(const std::filesystem::path& path) {
  auto bytes = read_project_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode(*bytes);
}

std::expected<domain::Document, std::string> decode(std::string_view bytes) {
  if (bytes.size() > kProjectLimit) return std::unexpected(std::string(kExceedsLimit));
  auto document = decode_document(bytes);
  if (!document) return std::unexpected(errors::truncate_message(std::move(document.error())));
  return document;
}

std::expected<domain::Document, std::string> decode_document(std::string_view bytes) {
  // The text is read twice: once for the schema number alone, then by the reader for that layout.
  auto schema = read_header(bytes);
  if (!schema) return std::unexpected(std::move(schema.error()));
  std::expected<domain::Document, std::string> document;
  switch (*schema) {
  case 3: document = read_document(bytes); break;
  case 2: document = migrate_schema2(bytes); break;
  case 1: document = migrate_schema1(bytes); break;
  default: return std::unexpected(std::string(kUnsupportedSchema) + std::to_string(*schema));
  }
  if (!document) return document;
  // Covers migrated documents as well as current ones.
  if (auto valid = document->validate(); !valid) return std::unexpected(display_text(valid.error()));
  return document;
}

std::expected<json::Value, std::string> encode_value(const domain::Document& document) {
  auto text = encode(document);
  if (!text) return std::unexpected(std::move(text.error()));
  // Parsing the encoded text, instead of calling serialize_value, gives a value that has passed
  // encode's checks.
  auto parsed = json::parse_value(*text);
  if (parsed.error) return std::unexpected(errors::truncate_message(parsed.error->text()));
  return std::move(parsed.value);
}

std::expected<domain::Document, std::string> decode_value(const json::Value& value) {
  return decode(json::to_compact(value));
}

} // namespace engine::project_file
