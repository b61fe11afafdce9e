/*
 * Converts project documents to and from JSON text under the same rules both ways: the value is an
 * object, its schema is 1 to 3, and the text is no longer than kProjectLimit.
 */
#include "engine/infra/recovery/document.hpp"

#include "base/utf8.hpp"

namespace engine::recovery {

namespace {

constexpr std::string_view kTooLarge = "Project exceeds the 2 MiB limit";

std::expected<void, std::string> check_schema(const Document& document) {
  const json::Value* schema = document.find("schema");
  if (schema == nullptr) return std::unexpected(std::string("missing field `schema`"));
  // A whole number outside the range is quoted in the message, so 4 gives "Unsupported project
  // schema 4"; a value of another type, such as a string, gives "?".
  if (!schema->is_uint() || schema->as_uint() < 1 || schema->as_uint() > 3) {
    std::string text = "Unsupported project schema ";
    text += schema->is_uint() ? std::to_string(schema->as_uint()) : std::string("?");
    return std::unexpected(std::move(text));
  }
  return {};
}

} // namespace

std::expected<std::string, std::string> encode_document(const Document& document) {
  if (!document.is_object()) return std::unexpected(std::string("A project document must be an object"));
  if (auto ok = check_schema(document); !ok) return std::unexpected(std::move(ok.error()));
  std::string text = json::to_pretty(document);
  // Measured on the indented text, so whitespace counts towards the limit too.
  if (text.size() > kProjectLimit) return std::unexpected(std::string(kTooLarge));
  return text;
}

std::expected<Document, std::string> decode_document(std::string_view text) {
  // Checked before parsing, so oversized input is refused without building a value from it.
  if (text.size() > kProjectLimit) return std::unexpected(std::string(kTooLarge));
  auto parsed = json::parse_value(text);
  if (parsed.error) return std::unexpected(base::utf8::clamp_with_ellipsis(parsed.error->text(), 4096));
  if (!parsed.value.is_object()) return std::unexpected(std::string("A project document must be an object"));
  if (auto ok = check_schema(parsed.value); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(parsed.value);
}

} // namespace engine::recovery
