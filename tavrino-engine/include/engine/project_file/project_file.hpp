#pragma once
// Saving and opening `.tavrino` projects. Every operation gives its result or
// one English failure text that the caller shows as it is.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"
#include "engine/project_file/errors.hpp"
#include "engine/project_file/file.hpp"
#include "json/value.hpp"

namespace engine::project_file {

// Validates, encodes and atomically replaces `destination`; a refused
// document writes nothing.
std::expected<void, std::string> save(const std::filesystem::path& destination, const domain::Document& document);

// The validated document as the pretty project text (no final line break),
// at most the project limit. Failure texts are clamped to 4096 bytes.
std::expected<std::string, std::string> encode(const domain::Document& document);

// Reads the file at `path` (at most 2 MiB, regular files only, a final link
// followed) and gives the validated schema-3 document.
std::expected<domain::Document, std::string> load(const std::filesystem::path& path);

// The size check, then `decode_document` with its failure text clamped.
std::expected<domain::Document, std::string> decode(std::string_view bytes);

// The schema dispatch (3 read as is, 2 and 1 migrated), then validation.
std::expected<domain::Document, std::string> decode_document(std::string_view bytes);

// Older layouts read strictly and migrated; the result is not validated.
std::expected<domain::Document, std::string> migrate_schema1(std::string_view text);
std::expected<domain::Document, std::string> migrate_schema2(std::string_view text);

// The document inside a recovery snapshot: `encode` parsed into a generic
// value (every object's members in ascending key order), and back through
// its compact text and `decode`.
std::expected<json::Value, std::string> encode_value(const domain::Document& document);
std::expected<domain::Document, std::string> decode_value(const json::Value& value);

} // namespace engine::project_file
