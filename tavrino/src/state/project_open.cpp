/*
 * Reads a project file and decodes it into a document, or returns an error text. A read error
 * passes through unchanged, while a decode error gets an opening phrase chosen from the bytes.
 */
#include "app/state/project_open.hpp"

#include "engine/project_file/project_file.hpp"
#include "engine/project_file/values.hpp"

namespace app::project_open {
namespace {

bool only_white_space(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A project whose schema is above the one this build writes.
bool from_a_newer_version(std::string_view bytes) {
  const auto schema = engine::project_file::read_header(bytes);
  return schema && *schema > engine::domain::kProjectSchema;
}

} // namespace

std::string failure_text(std::string_view bytes, std::string_view reason) {
  // Blank is tested first, so zero bytes or only spaces and line breaks give kEmpty without
  // reading a header. Bytes with no readable header count as not newer and fall through to
  // kDamaged.
  const std::string_view words = only_white_space(bytes)        ? kEmpty
                                 : from_a_newer_version(bytes) ? kNewer
                                                                : kDamaged;
  return std::string(words) + " " + std::string(reason);
}

std::expected<engine::domain::Document, std::string> load(const std::filesystem::path& path) {
  auto bytes = engine::project_file::read_project_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto document = engine::project_file::decode(*bytes);
  if (!document) return std::unexpected(failure_text(*bytes, document.error()));
  return document;
}

} // namespace app::project_open
